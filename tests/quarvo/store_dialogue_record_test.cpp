// Chat transcripts written to real files: the block layout, the file names,
// the project directory, failures that are only logged, and "/save".

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "quarvo/chat_command_handlers/dialogue_store_action.hpp"
#include "quarvo/console.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/store_dialogue_record.hpp"

namespace quarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Messages = std::vector<json>;

// Each test starts a live session first, so the chat state that "/save" reads exists before
// anything is written.
class TranscriptTest : public test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ctx_ = &start_session();
  }
  // Transcripts always land in the .quarvo folder of the fixture's project directory, and every
  // path assertion below is built from here.
  fs::path transcripts() const { return project_ / ".quarvo"; }
  // The exact confirmation text for a file `name` in that folder, with its leading newline and the
  // absolute project path, as the handler prints it.
  std::string saved_line(const std::string& name) const {
    return "\nChat transcript saved to: " + project_.string() + "/.quarvo/" + name;
  }
  // Runs "/save", then the loop until something is printed or logged (at most 10 s).
  void save(std::optional<std::string> filename, const ConsoleCapture& console) {
    // The values reach the coroutine as parameters, so they are kept in its frame for the whole
    // run rather than read from the closure.
    aio::run([](std::optional<std::string> name, const ConsoleCapture* out, TranscriptTest* test) -> aio::Task<void> {
      chat_command_handlers::dialogue_store_action(std::move(name));
      // The handler returns before the file is written, so this polls every 20 ms, 500 times at
      // most (10 s), and stops at the first printed line or log record.
      for (int i = 0; i < 500 && out->lines().empty() && test->records().empty(); ++i) {
        co_await aio::sleep(std::chrono::milliseconds(20));
      }
    }(std::move(filename), &console, this));
  }

  // Set in SetUp from start_session(); tests use it to seed the visible and hidden histories.
  LiveContext* ctx_ = nullptr;
};

TEST_F(TranscriptTest, BlocksFollowTheHeadingTableAndKeepContentAsHeld) {
  struct Case {
    const char* what;
    Messages messages;
    std::string file;
  };
  // Each message becomes "### <heading>\n" + content + "\n", and blocks are joined with one more
  // "\n". For example, "4" from the assistant gives "### Quarvo\n4\n". A missing, null or empty
  // role gives "Message". Roles match without regard to case, so "ASSISTANT" and "Quarvo" both
  // give "Quarvo". Content "...\r\n\n" followed by "\n" and the separator gives "\r\n\n\n\n", and
  // an empty list still writes an empty file.
  const Case cases[] = {
      {"empty list", {}, ""},
      {"question and reply",
       {{{"role", "user"}, {"content", "What is 2+2?\nQuickly."}}, {{"role", "assistant"}, {"content", "4"}}},
       "### User\nWhat is 2+2?\nQuickly.\n\n### Quarvo\n4\n"},
      {"role table",
       {{{"content", "a"}},
        {{"role", nullptr}, {"content", "b"}},
        {{"role", ""}, {"content", "c"}},
        {{"role", "ASSISTANT"}, {"content", "d"}},
        {{"role", "Quarvo"}, {"content", "e"}},
        {{"role", "tool"}, {"content", "f"}},
        {{"role", "sYSTEM"}, {"content", "g"}}},
       "### Message\na\n\n### Message\nb\n\n### Message\nc\n\n### Quarvo\nd\n\n### Quarvo\ne\n\n### Tool\nf\n\n"
       "### System\ng\n"},
      {"absent, null and empty content, extra keys ignored",
       {{{"role", "user"}}, {{"role", "user"}, {"content", nullptr}}, {{"role", "user"}, {"content", ""}, {"x", 1}}},
       "### User\n\n\n### User\n\n\n### User\n\n"},
      {"content kept byte for byte",
       {{{"role", "user"}, {"content", "  ends with a line feed\r\n\n"}}, {{"role", "assistant"}, {"content", "é"}}},
       "### User\n  ends with a line feed\r\n\n\n\n### Quarvo\né\n"},
  };
  // Every case writes the same name, so each run replaces t.md; the assertions therefore only see
  // the current case.
  for (const Case& c : cases) {
    auto file = transcripts() / "t.md";
    aio::run(store_dialogue_record(c.messages, "t"));
    ASSERT_TRUE(fs::exists(file)) << c.what;
    EXPECT_EQ(read(file), c.file) << c.what;
    // Even the empty list ends with the green confirmation as the last console line.
    ASSERT_FALSE(lines().empty()) << c.what;
    EXPECT_EQ(lines().back(), (ConsoleCapture::Line{saved_line("t.md"), "green"})) << c.what;
  }
}

TEST_F(TranscriptTest, FileNamesGetMdOnlyWithoutAnExtension) {
  const Messages one = {{{"role", "user"}, {"content", "hi"}}};
  struct Case {
    std::string given;
    std::string written;
  };
  // ".md" is added in some cases and not others. "notes.txt", "chat.log" and "notes." are kept as
  // given, while ".notes", "..." and "-x" get the suffix.
  for (const Case& c :
       {Case{"notes", "notes.md"}, Case{"notes.txt", "notes.txt"}, Case{"notes.", "notes."},
        Case{".notes", ".notes.md"}, Case{"chat.log", "chat.log"}, Case{"...", "....md"}, Case{"-x", "-x.md"}}) {
    aio::run(store_dialogue_record(one, c.given));
    EXPECT_EQ(read(transcripts() / c.written), "### User\nhi\n") << c.given;
    EXPECT_EQ(lines().back().text, saved_line(c.written)) << c.given;
  }
  // An existing file is replaced.
  aio::run(store_dialogue_record({{{"role", "assistant"}, {"content", "new"}}}, "notes"));
  EXPECT_EQ(read(transcripts() / "notes.md"), "### Quarvo\nnew\n");

  // Without a name (none or empty): chat_transcript_ and the local time.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // The folder is cleared so that exactly one file, the new one, is there to be found.
    fs::remove_all(transcripts());
    aio::run(store_dialogue_record(one, none));
    std::vector<fs::path> files{fs::directory_iterator(transcripts()), fs::directory_iterator()};
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // The fallback name is "chat_transcript_" followed by year-month-day, an underscore and
    // hour-minute-second, each part zero-padded.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(chat_transcript_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.md)")))
        << name;
    EXPECT_EQ(lines().back().text, saved_line(name));
  }
}

TEST_F(TranscriptTest, FailuresAreLoggedOnlyAndPrintNothing) {
  struct Case {
    const char* what;
    Messages messages;
    bool plain_file_in_the_way;
  };
  // The cases cover a plain file sitting where the .quarvo folder must be created, a message that
  // is a bare string, and a numeric role.
  const Case cases[] = {
      {"a plain file holds the project directory's name", {{{"role", "user"}, {"content", "x"}}}, true},
      {"a message that is not a map", {json("text")}, false},
      {"a role that is not text", {{{"role", 3}, {"content", "x"}}}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(transcripts());
    // Writing a file at the folder's own path means the directory cannot be created.
    if (c.plain_file_in_the_way) write(transcripts(), "not a folder");
    // The count is taken per case so that exactly one new error record can be checked.
    const auto before = records().size();
    // A failure must not escape as an exception; it only appears as a record starting with
    // "error|".
    EXPECT_NO_THROW(aio::run(store_dialogue_record(c.messages, "t"))) << c.what;
    EXPECT_TRUE(lines().empty()) << c.what;
    ASSERT_EQ(records().size(), before + 1) << c.what;
    EXPECT_TRUE(records().back().starts_with("error|Failed to save chat transcript")) << records().back();
    // No partial t.md may be left behind after a failure.
    EXPECT_FALSE(fs::exists(transcripts() / "t.md")) << c.what;
  }
}

TEST_F(TranscriptTest, SaveChecksTheNameFirstThenTheHistory) {
  // Invalid names are refused, also with an empty history.
  for (const char* name : {".", "..", "a/b", "../x", "é", "a b", "x\ty", "n*"}) {
    ConsoleCapture console;
    save(name, console);
    EXPECT_EQ(console.lines(), (std::vector<ConsoleCapture::Line>{
                                   {"\nInvalid filename. Use only letters, numbers, '_', '-' and '.'.", "red"}}))
        << name;
  }
  // Valid names (or none) with an empty history write nothing.
  for (std::optional<std::string> name :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("notes")}) {
    ConsoleCapture console;
    save(name, console);
    EXPECT_EQ(console.lines(), (std::vector<ConsoleCapture::Line>{{"\nNo chat history to save.", "yellow"}}));
  }
  // No check above created the .quarvo folder, not even an empty one.
  EXPECT_FALSE(fs::exists(transcripts()));
}

TEST_F(TranscriptTest, SaveWritesASnapshotOfTheVisibleHistory) {
  // Only visible_dialogue_memory is written; the system message in dialogue_memory must not appear
  // in the file.
  ctx_->chat.visible_dialogue_memory = {{{"role", "user"}, {"content", "hello"}},
                                        {{"role", "assistant"}, {"content", "hi there"}}};
  ctx_->chat.dialogue_memory = {{{"role", "system"}, {"content", "not shown"}}};
  // Messages added after "/save" returned, before the writer ran, are not in the file.
  ConsoleCapture console;
  // The history is changed right after the handler returns and before the first await, so the
  // writer, which runs later, can only see a copy taken at the time of the call.
  aio::run([](ChatState* chat, const ConsoleCapture* out) -> aio::Task<void> {
    chat_command_handlers::dialogue_store_action("Notes");
    chat->visible_dialogue_memory.push_back({{"role", "user"}, {"content", "later"}});
    chat->visible_dialogue_memory[0]["content"] = "changed";
    for (int i = 0; i < 500 && out->lines().empty(); ++i) co_await aio::sleep(std::chrono::milliseconds(20));
  }(&ctx_->chat, &console));
  // The file still holds "hello" rather than "changed" and lacks "later", which shows the copy was
  // taken when "/save" ran.
  EXPECT_EQ(read(transcripts() / "Notes.md"), "### User\nhello\n\n### Quarvo\nhi there\n");
  EXPECT_EQ(console.lines(), (std::vector<ConsoleCapture::Line>{{saved_line("Notes.md"), "green"}}));
}

}  // namespace
}  // namespace quarvo
