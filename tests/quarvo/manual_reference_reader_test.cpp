// The command reference loader: the README's command reference section parsed
// into command texts, and the start-up download over real HTTP on 127.0.0.1.

#include "quarvo/manual_reference_reader.hpp"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/aio/aio.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace {

namespace mrr = quarvo::manual_reference_reader;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies the ordered map into pairs in iteration order, so comparisons check order as well as
// content.
Entries entries(const quarvo::OrderedMap<std::string>& map) {
  Entries out;
  for (const auto& [key, text] : map) out.emplace_back(key, text);
  return out;
}

TEST(CommandReferenceParse, SectionBoundsHeadingsAndLineBreaks) {
  struct Case {
    const char* name;
    std::string readme;
    std::optional<Entries> want;  // none: no section found
  };
  // The heading match ignores letter case but not spacing and needs exactly two hash signs. Text
  // before the first command heading is dropped. A body keeps its inner blank lines and
  // indentation but loses its trailing line break. A hyphen rule or a bare level-2 heading ends
  // the section, while a titled one stays text. A command heading must be "### /name" alone. CR is
  // removed. A heading with no following line adds nothing, and a blank-only body gives "". A
  // repeated key keeps its first position and takes the later text.
  const Case cases[] = {
      {"a lower-case section heading; a hyphen rule ends the section",
       "# Quarvo\n\n## command reference\nintro dropped\n### /goal\nRuns a goal.\n\n  indented\n### /help\nHelp.\n"
       "---\n### /late\nnot in the section\n",
       Entries{{"/goal", "Runs a goal.\n\n  indented"}, {"/help", "Help."}}},
      {"two spaces between the words", "##  Command  Reference\n### /goal\nx\n", std::nullopt},
      {"three hash signs", "### Command Reference\n### /goal\nx\n", std::nullopt},
      {"a titled level-2 heading does not end the section; a bare one does",
       "## Command Reference\n### /a\none\n## Other\n### /b\ntwo\n##   \n### /c\nthree\n",
       Entries{{"/a", "one\n## Other"}, {"/b", "two"}}},
      {"headings with arguments, four hash signs or indentation are text",
       "## Command Reference\n### /goal [continue]\n### /goal\nbody\n#### /sub\n  ### /indented\n###/tight\n",
       Entries{{"/goal", "body\n#### /sub\n  ### /indented\n###/tight"}}},
      {"CRLF line breaks, blank-only and empty sections, a repeated key",
       "## Command Reference\r\n### /Epic\r\nfirst\r\nsecond\r\n### /blank\r\n\r\n  \r\n### /none\r\n### /Epic\r\n"
       "later\r\n### /Epic\r\n",
       Entries{{"/Epic", "later"}, {"/blank", ""}}},
      {"a section with no command heading", "## Command Reference\nonly prose\n", Entries{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = mrr::parse_command_reference(c.readme);
    // A section with no command heading gives an empty map, which differs from nullopt for a
    // README with no section.
    ASSERT_EQ(parsed.has_value(), c.want.has_value());
    if (parsed) EXPECT_EQ(entries(*parsed), *c.want);
  }
}

const std::string README = "# Quarvo\n## Command Reference\n### /goal\nSet a **goal**.\n";

class ManualReferenceReaderTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    // /missing.md has no route, so the server answers it with 404.
    server_.Get("/README.md",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(README, "text/markdown"); });
    server_.Get("/empty.md",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    server_.Get("/plain.md", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("# Quarvo\nno reference here\n", "text/markdown");
    });
    server_.Get("/prose.md", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("## Command Reference\nsoon\n", "text/markdown");
    });
    // bind_to_any_port picks a free port on the loopback address. Listening runs on its own thread
    // so that requests are served while the test blocks in aio::run.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    // stop makes listen_after_bind return, so the join cannot hang; both happen before the session
    // is torn down.
    server_.stop();
    thread_.join();
    SessionTest::TearDown();
  }
  // Reads the README from `path` of the local server, as the start-up download does.
  mrr::ReadmeSource from(std::string path) {
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // url is captured by value, so the callable stays valid after from returns.
    return [url]() { return quarvo::detail::http_get_text(url, 10); };
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ManualReferenceReaderTest, ADownloadedReferenceIsPublishedAndFailuresLeaveTheMapAlone) {
  auto published = aio::run(mrr::manual_reference_reader(from("/README.md")));
  const Entries want{{"/goal", "Set a **goal**."}};
  EXPECT_EQ(entries(published), want);
  // Besides returning the map, the reader publishes it into the shared state's command_ref.
  EXPECT_EQ(entries(quarvo::get_state().command_ref), want);

  struct Case {
    const char* path;
    const char* warning;
  };
  const Case unchanged[] = {
      {"/missing.md", "Failed to download README.md."},
      {"/empty.md", "Failed to download README.md."},
      {"/plain.md", "Could not find '## Command Reference' section in README."},
  };
  // A failed download, an empty body and a README with no section each return an empty map and log
  // a warning, and each leaves the previously published map in place.
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(aio::run(mrr::manual_reference_reader(from(c.path))).empty());
    EXPECT_TRUE(logged("warning", c.warning));
    EXPECT_EQ(entries(quarvo::get_state().command_ref), want);
  }

  // A section without commands replaces the map by an empty one.
  EXPECT_TRUE(aio::run(mrr::manual_reference_reader(from("/prose.md"))).empty());
  EXPECT_TRUE(logged("warning", "Command Reference section found, but no commands were parsed."));
  EXPECT_TRUE(quarvo::get_state().command_ref.empty());
}

}  // namespace
