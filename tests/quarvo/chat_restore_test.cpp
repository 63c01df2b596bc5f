// "/load": transcripts written by the transcript writer and by hand read back
// into both chat histories, and the names and files it refuses.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/chat_command_handlers.hpp"
#include "quarvo/chat_command_handlers/dialogue_restore_action.hpp"
#include "quarvo/dialogue_pipeline.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/store_dialogue_record.hpp"

namespace {

namespace cch = quarvo::chat_command_handlers;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Messages = std::vector<Json>;

// Builds one chat message as an ordered JSON object, role first and content second, the shape both
// histories are compared against.
Json msg(const std::string& role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }

// Every /load test runs on a started session whose project lists main.py and whose .quarvo folder
// already exists; dir_ is that folder, which is where transcripts are looked up.
class ChatRestoreTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    quarvo::get_project_state().project_files = {"main.py"};
    // Transcript names are resolved inside this folder, and the "escape" case shows that a file
    // whose target lies outside it is refused.
    dir_ = project_ / ".quarvo";
    fs::create_directories(dir_);
  }
  // The last console line as "style|text".
  std::string last_line() const {
    auto all = lines();
    // An empty console gives an empty string rather than calling back() on an empty vector, so a
    // test that printed nothing fails its comparison instead of crashing.
    return all.empty() ? std::string() : all.back().style + "|" + all.back().text;
  }
  fs::path dir_;
};

// A stored transcript that is loaded again replaces both histories. The visible history gets
// exactly the saved messages, and the model history gets those messages behind a newly built
// system message.
TEST_F(ChatRestoreTest, SavedTranscriptComesBackBehindAFreshSystemMessage) {
  Messages saved = {msg("assistant", "How can I help?"), msg("user", "What does main.py do?"),
                    msg("assistant", "It starts the app.\n\n### Notes\n- one"), msg("user", "Thanks")};
  // The transcript is stored under the bare name "talk". The success line names talk.md, so the
  // stored file carries the .md ending.
  aio::run(quarvo::store_dialogue_record(saved, "talk"));
  auto& chat = quarvo::get_chat_state();
  // Stale histories and a non-default thinking level are set first, so the checks below can show
  // that old messages are replaced rather than appended to, and that loading keeps the thinking
  // level.
  chat.dialogue_memory = {msg("system", "old"), msg("user", "old")};
  chat.visible_dialogue_memory = {msg("user", "old")};
  chat.thinking_level = quarvo::ThinkingLevel::MAX;

  aio::run(cch::dialogue_restore_action("talk"));

  // Four messages are reported: the saved ones only, with the rebuilt system message not counted.
  EXPECT_EQ(last_line(), "green|\nSuccessfully loaded 4 messages from talk.md.");
  EXPECT_EQ(chat.visible_dialogue_memory, saved);
  ASSERT_EQ(chat.dialogue_memory.size(), 5u);
  // The first model message equals a system message built now by the dialogue pipeline, so the
  // stale "old" system message is not carried over.
  EXPECT_EQ(chat.dialogue_memory[0], msg("system", aio::run(quarvo::dialogue_pipeline::build_chat_system_message())));
  // The reply that contains its own "### Notes" line comes back as one message, because only role
  // headings split a transcript (see the next test).
  EXPECT_EQ(Messages(chat.dialogue_memory.begin() + 1, chat.dialogue_memory.end()), saved);
  EXPECT_EQ(chat.thinking_level, quarvo::ThinkingLevel::MAX);
}

TEST_F(ChatRestoreTest, HandWrittenTranscriptIsParsedByItsHeadings) {
  // The hand-written file, named without an extension, mixes CRLF and lone CR line ends. Text
  // before the first heading is dropped. "### user" and "###   ASSISTANT  " are headings
  // regardless of case and padding, and "### Quarvo" means assistant. "### User notes", "###
  // Message", "### System" and the four-hash line stay inside the message body. Leading blank
  // lines of a body are removed, which gives 4 messages.
  write(dir_ / "notes",
        "preamble is dropped\r\n### user\r\nFirst question\r\n### User notes\r\n\r\n###   ASSISTANT  \r\nAn answer\r\n"
        "### Message\r\nkept inside\r\n### Quarvo\r\n   \r\n####   User\r\n### System\rmore\r### Quarvo\rLast");
  aio::run(cch::dialogue_restore_action("notes"));
  // The success line names "notes" itself, so a bare name that exists as a file is read without
  // adding .md.
  EXPECT_EQ(last_line(), "green|\nSuccessfully loaded 4 messages from notes.");
  Messages expected = {msg("user", "First question\n### User notes"),
                       msg("assistant", "An answer\n### Message\nkept inside"),
                       msg("assistant", "####   User\n### System\nmore"), msg("assistant", "Last")};
  EXPECT_EQ(quarvo::get_chat_state().visible_dialogue_memory, expected);
  // Parsing a string directly with plain "\n" endings gives the same rules: "### Tool" is not a
  // heading, and the whitespace-only first body line is dropped.
  EXPECT_EQ(cch::detail::_parse_transcript("### Quarvo\n  \n#### User\n### Tool\nx"),
            Messages{msg("assistant", "#### User\n### Tool\nx")});
}

// Each refused name or unusable file prints one line and leaves both histories exactly as they
// were.
TEST_F(ChatRestoreTest, RefusedNamesAndFilesLeaveTheHistoriesAlone) {
  // No three-hash heading appears here; "## User" has only two hashes.
  write(dir_ / "noheadings.md", "just text\n## User\n");
  write(dir_ / "latin1.md", "### User\ncaf\xe9\n");
  // Both sections hold only whitespace, so no message is produced and the file counts as
  // unparseable.
  write(dir_ / "empty.md", "### User\n \n### Quarvo\n\n");
  // Only notes.txt.md exists, so asking for "notes.txt" shows that .md is not added to a name that
  // already has an extension.
  write(dir_ / "notes.txt.md", "### User\nnever read\n");
  write(project_ / "secret.md", "### User\noutside\n");
  fs::create_directories(dir_ / "folder");
  // The link sits inside dir_ and passes the name checks, but it leads to a file outside dir_, so
  // reading it is refused.
  fs::create_symlink(project_ / "secret.md", dir_ / "escape.md");
  // The not-found message is the transcripts folder path with a trailing separator, followed by
  // the name as typed.
  const std::string missing = "red|\nFile not found: " + (dir_ / "").string();
  struct Case {
    std::optional<std::string> name;
    std::string line;
  };
  // A missing name and an empty name both give the usage line. ".." is refused with the
  // character-rule message even though each of its characters is allowed, and "folder" is reported
  // as not found because it names a directory.
  std::vector<Case> cases = {
      {std::nullopt, "yellow|\nUsage: /load <filename>"},
      {"", "yellow|\nUsage: /load <filename>"},
      {"../secret.md", "red|\nInvalid filename. Use only letters, numbers, '_', '-' and '.'."},
      {"..", "red|\nInvalid filename. Use only letters, numbers, '_', '-' and '.'."},
      {"/etc/passwd", "red|\nInvalid filename. Use only letters, numbers, '_', '-' and '.'."},
      {"notes.txt", missing + "notes.txt"},
      {"gone.", missing + "gone."},
      {"folder", missing + "folder"},
      {"noheadings", "red|\nFailed to parse any messages from the transcript."},
      {"empty", "red|\nFailed to parse any messages from the transcript."},
      {"latin1", "red|\nFailed to load chat transcript: the transcript is not valid UTF-8"},
      {"escape", "red|\nFailed to load chat transcript: the transcript lies outside " + dir_.string()},
  };
  auto& chat = quarvo::get_chat_state();
  const Messages model = {msg("system", "s"), msg("user", "kept")};
  const Messages visible = {msg("user", "kept")};
  for (const auto& c : cases) {
    // Both histories are reset before every case, so each comparison checks only what that one
    // call did.
    chat.dialogue_memory = model;
    chat.visible_dialogue_memory = visible;
    aio::run(cch::dialogue_restore_action(c.name));
    EXPECT_EQ(last_line(), c.line) << c.name.value_or("(none)");
    EXPECT_EQ(chat.dialogue_memory, model) << c.name.value_or("(none)");
    EXPECT_EQ(chat.visible_dialogue_memory, visible) << c.name.value_or("(none)");
  }
  // Besides the console line, the escape failure is logged as an error naming escape.md, the name
  // with .md added.
  EXPECT_TRUE(logged("error", "Error loading chat transcript from escape.md"));
}

// The load handler is kept in shared registration, so it is cleared first, filled by
// register_dialogue_restore_action, and cleared again at the end so later tests do not find it.
TEST_F(ChatRestoreTest, RegistersAsTheLoadHandler) {
  cch::register_load_handler({});
  cch::register_dialogue_restore_action();
  auto handler = cch::find_load_handler();
  ASSERT_TRUE(handler);
  // Calling the registered handler with no argument reaches the restore action, as the usage line
  // shows.
  aio::run((*handler)(std::nullopt));
  EXPECT_EQ(last_line(), "yellow|\nUsage: /load <filename>");
  cch::register_load_handler({});
}

}  // namespace
