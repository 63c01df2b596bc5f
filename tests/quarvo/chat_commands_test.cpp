// The chat-mode commands through the chat command router: the command table,
// the way each command's handler is called, "/end", "/help" and "/thinking".

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "platform/richtext/style.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/chat_command_handlers.hpp"
#include "quarvo/chat_command_handlers/dialogue_action_router.hpp"
#include "quarvo/chat_command_handlers/dialogue_finish_action.hpp"
#include "quarvo/chat_command_handlers/dialogue_guide_action.hpp"
#include "quarvo/console.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/recording_window.hpp"

namespace quarvo::chat_command_handlers {
namespace {

using StyledRun = std::pair<std::string, std::string>;  // text, style names

// One console entry: its runs (a plain line is one run).
struct Entry {
  // A styled entry has one run per span; console lines captured by the sink have exactly one run.
  std::vector<StyledRun> runs;
  // The runs joined without their styles, for tests that check only the wording.
  std::string text() const {
    std::string out;
    for (const auto& run : runs) out += run.first;
    return out;
  }
};

// A recording window that also keeps every console entry, plain or styled, in
// the order printed, with the style of each run.
class EntryWindow : public test_support::RecordingWindow {
 public:
  // Plain console output would bypass print(), so a console sink is installed that records each
  // line as a one-run entry; the sink it replaces is kept for the destructor.
  explicit EntryWindow(LiveContext& context) : RecordingWindow(context) {
    previous_ = set_console_sink(
        [this](const std::string& text, const std::string& style) { entries.push_back({{{text, style}}}); });
  }
  // Puts the previous sink back so console output after this window is gone goes where it went
  // before.
  ~EntryWindow() override { set_console_sink(std::move(previous_)); }
  // The runs take each span's own style; the `style` argument only goes to the base recorder.
  void print(const richtext::Text& text, std::string_view style = "default") override {
    RecordingWindow::print(text, style);
    Entry entry;
    for (const auto& span : text.spans()) entry.runs.push_back({span.text, style_name(span.style)});
    entries.push_back(entry);
  }
  // How many times the handlers switched input back to command mode.
  int command_inputs() const {
    return static_cast<int>(std::count(input_calls.begin(), input_calls.end(), "command input"));
  }

  std::vector<Entry> entries;

 private:
  // Compares against a fixed list of parsed styles, so any style outside these five, including a
  // combined one, is reported as "other".
  static std::string style_name(const richtext::Style& style) {
    for (const char* name : {"green", "white", "bold", "red", "yellow"}) {
      if (style == richtext::parse_style(name)) return name;
    }
    return "other";
  }
  ConsoleSink previous_;
};

// Records what the load handler was called with; it is a coroutine only so it can be registered as
// one.
aio::Task<void> record_load(std::vector<std::optional<std::string>>* loads, std::optional<std::string> filename) {
  loads->push_back(std::move(filename));
  co_return;
}

class ChatCommandsTest : public test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ctx_ = &start_session();
    window_ = std::make_unique<EntryWindow>(*ctx_);
  }
  void TearDown() override {
    // The registered load handler captures a test-local vector by reference, so it is cleared
    // before that vector is gone.
    register_load_handler({});
    window_.reset();
    SessionTest::TearDown();
  }
  // Dispatches inside a running loop and lets started tasks run before returning.
  bool dispatch(const std::string& line) {
    // The 20 ms sleep lets tasks the router started run before aio::run returns, since the end of
    // a loop's run cancels whatever is still pending.
    return aio::run([](std::string text) -> aio::Task<bool> {
      bool routed = dispatch_chat_command(text);
      co_await aio::sleep(std::chrono::milliseconds(20));
      co_return routed;
    }(line));
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : window_->entries) out.push_back(e.text());
    return out;
  }

  LiveContext* ctx_ = nullptr;
  std::unique_ptr<EntryWindow> window_;
};

// The helper list and the table keys must match each other as well as the expected order.
TEST_F(ChatCommandsTest, TableHoldsTheSevenCommandsInOrder) {
  const std::vector<std::string> want = {"/save", "/load", "/thinking", "/end", "/quit", "/exit", "/help"};
  EXPECT_EQ(chat_command_words(), want);
  std::vector<std::string> keys;
  for (const auto& [key, handler] : CHAT_COMMANDS()) keys.push_back(key);
  EXPECT_EQ(keys, want);
}

TEST_F(ChatCommandsTest, LinesThatAreNoChatCommandReturnFalseSilently) {
  // Blank lines, text without a slash, unknown commands, and a command word with extra letters are
  // all left for other code to handle.
  for (const char* line : {"", "   \t ", "hello", "/chat", "/init", "save", "/savex"}) {
    EXPECT_FALSE(dispatch(line)) << line;
  }
  EXPECT_TRUE(window_->entries.empty());
  EXPECT_TRUE(window_->input_calls.empty());
}

TEST_F(ChatCommandsTest, LoadStartsTheRegisteredHandlerWithTheFirstWordOnly) {
  std::vector<std::optional<std::string>> loads;
  register_load_handler(
      [&loads](std::optional<std::string> filename) { return record_load(&loads, std::move(filename)); });
  EXPECT_TRUE(dispatch("/load"));
  // The command word ignores case and surrounding blanks, and only the first word after it reaches
  // the handler.
  EXPECT_TRUE(dispatch("  /LOAD \t Notes.md  extra words "));
  EXPECT_EQ(loads, (std::vector<std::optional<std::string>>{std::nullopt, "Notes.md"}));

  // Started in the background: the router has returned before the handler runs.
  loads.clear();
  // Run as one task so the check can happen before the loop gets a chance to run the background
  // load.
  aio::run([](std::vector<std::optional<std::string>>* seen_loads) -> aio::Task<void> {
    EXPECT_TRUE(dispatch_chat_command("/load a"));
    EXPECT_TRUE(seen_loads->empty());
    co_await aio::sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(seen_loads->size(), 1u);
  }(&loads));

  // Without a registered handler nothing happens.
  register_load_handler({});
  EXPECT_FALSE(find_load_handler().has_value());
  // The line still counts as a chat command even when nothing handles it, and nothing is printed.
  EXPECT_TRUE(dispatch("/load a"));
  EXPECT_TRUE(window_->entries.empty());
}

TEST_F(ChatCommandsTest, SaveWithTwoWordsPrintsUsageAndKeepsTheNamesCase) {
  // More than one word is refused with a usage line, and no project folder is created.
  EXPECT_TRUE(dispatch("/save a b"));
  ASSERT_EQ(window_->entries.size(), 1u);
  EXPECT_EQ(window_->entries[0].runs, (std::vector<StyledRun>{{"\nUsage: /save [filename]", "red"}}));
  EXPECT_FALSE(std::filesystem::exists(project_ / ".quarvo"));

  // One word reaches the handler unchanged (an invalid name proves it was checked).
  window_->entries.clear();
  // The command word ignores case, but the file name keeps its own case and is checked by the
  // handler.
  EXPECT_TRUE(dispatch("/SAVE B@d"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"\nInvalid filename. Use only letters, numbers, '_', '-' and '.'."}));
  window_->entries.clear();
  EXPECT_TRUE(dispatch("/Save"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"\nNo chat history to save."}));

  // Blanks and tabs around and between the words change nothing.
  ctx_->chat.visible_dialogue_memory = {{{"role", "user"}, {"content", "hi"}}};
  window_->entries.clear();
  // The save runs in the background, so it is awaited on the loop that dispatched it: the end of a
  // loop's run cancels what is left.
  EXPECT_TRUE(aio::run([](EntryWindow* window) -> aio::Task<bool> {
    bool routed = dispatch_chat_command(" \t/Save   Notes \t");
    for (int i = 0; i < 3000 && window->entries.empty(); ++i) co_await aio::sleep(std::chrono::milliseconds(20));
    co_return routed;
  }(window_.get())));
  const auto saved = project_ / ".quarvo" / "Notes.md";
  ASSERT_FALSE(texts().empty()) << "the background save printed nothing";
  ASSERT_EQ(texts().back(), "\nChat transcript saved to: " + project_.string() + "/.quarvo/Notes.md");
  // The transcript file is written from the visible history as a heading per role followed by the
  // content.
  EXPECT_EQ(read(saved), "### User\nhi\n");
}

TEST_F(ChatCommandsTest, EndQuitAndExitLeaveChatModeOnce) {
  // Any of the three words ends the chat, and words after the command are ignored.
  for (const char* line : {"/end", "/END now", "/quit", "/exit"}) {
    window_->entries.clear();
    window_->input_calls.clear();
    ctx_->workflow.input_mode = InputMode::CHAT;
    ctx_->chat.thinking_level = ThinkingLevel::MAX;
    ctx_->chat.dialogue_memory = {{{"role", "system"}, {"content", "s"}}};
    ctx_->chat.visible_dialogue_memory = {{{"role", "user"}, {"content", "u"}}};
    EXPECT_TRUE(dispatch(line)) << line;
    EXPECT_EQ(ctx_->workflow.input_mode, InputMode::COMMAND) << line;
    EXPECT_EQ(ctx_->chat.thinking_level, ThinkingLevel::DEFAULT) << line;
    // Ending the chat leaves both histories with their one message.
    EXPECT_EQ(ctx_->chat.dialogue_memory.size(), 1u);
    EXPECT_EQ(ctx_->chat.visible_dialogue_memory.size(), 1u);
    ASSERT_EQ(window_->entries.size(), 1u) << line;
    EXPECT_EQ(window_->entries[0].runs, (std::vector<StyledRun>{{"\nChat session ended.", "yellow"}}));
    EXPECT_EQ(window_->command_inputs(), 1) << line;

    // Once the chat has ended, it does nothing.
    dialogue_finish_action();
    EXPECT_EQ(window_->entries.size(), 1u);
    EXPECT_EQ(window_->command_inputs(), 1);
  }
  // Nor in the other input modes.
  for (InputMode mode : {InputMode::WAITING_FOR_TEXT, InputMode::PICKER}) {
    ctx_->workflow.input_mode = mode;
    ctx_->chat.thinking_level = ThinkingLevel::MAX;
    dialogue_finish_action();
    EXPECT_EQ(ctx_->workflow.input_mode, mode);
    EXPECT_EQ(ctx_->chat.thinking_level, ThinkingLevel::MAX);
  }
  EXPECT_EQ(window_->entries.size(), 1u);
}

TEST_F(ChatCommandsTest, HelpPrintsEightEntriesWithTheRunsStyles) {
  // Extra words after /help are ignored.
  EXPECT_TRUE(dispatch("/HELP me"));
  const std::vector<Entry> want = {
      {{{"\nAvailable Chat Commands:", "bold"}}},
      {{{"  /thinking [level]", "green"}, {" - to set thinking level (default, fast, more, max)", "white"}}},
      {{{"  /save [filename]", "green"}, {" - to save the chat transcript", "white"}}},
      {{{"  /load <filename>", "green"}, {" - to restore a previously saved chat transcript", "white"}}},
      {{{"  /end, /quit, /exit", "green"}, {" - to end the chat session", "white"}}},
      {{{"  /help", "green"}, {" - to list all chat commands", "white"}}},
      {{{"\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to end the chat. macOS users may use Cmd.", "white"}}},
      {{{"\nTIP: To make changes discussed in the chat, ask Quarvo to launch a goal", "white"}}},
  };
  ASSERT_EQ(window_->entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(window_->entries[i].runs, want[i].runs) << i;
}

TEST_F(ChatCommandsTest, ThinkingShowsSetsOrRefusesALevel) {
  struct Case {
    const char* line;
    ThinkingLevel after;
    StyledRun entry;
  };
  // The list of levels is printed in this order in every refusal.
  const std::string refusal_tail = ". Available: ['default', 'more', 'fast', 'max']";
  // The cases share state: each one starts from the level left by the previous case. A refused
  // name is shown in lower case, leaves the level as it was, and is not matched by its prefix
  // ("ma").
  const Case cases[] = {
      {"/thinking", ThinkingLevel::DEFAULT, {"\nCurrent thinking level: DEFAULT", "green"}},
      {"/thinking max", ThinkingLevel::MAX, {"\nThinking level set to: MAX", "green"}},
      {"/THINKING", ThinkingLevel::MAX, {"\nCurrent thinking level: MAX", "green"}},
      {"/thinking Turbo", ThinkingLevel::MAX, {"\nInvalid thinking level: turbo" + refusal_tail, "red"}},
      {"/thinking ma", ThinkingLevel::MAX, {"\nInvalid thinking level: ma" + refusal_tail, "red"}},
      {"/thinking Fast now", ThinkingLevel::FAST, {"\nThinking level set to: FAST", "green"}},
      {"/thinking MoRe", ThinkingLevel::MORE, {"\nThinking level set to: MORE", "green"}},
      {"/thinking default", ThinkingLevel::DEFAULT, {"\nThinking level set to: DEFAULT", "green"}},
  };
  for (const Case& c : cases) {
    window_->entries.clear();
    EXPECT_TRUE(dispatch(c.line)) << c.line;
    EXPECT_EQ(ctx_->chat.thinking_level, c.after) << c.line;
    ASSERT_EQ(window_->entries.size(), 1u) << c.line;
    EXPECT_EQ(window_->entries[0].runs, (std::vector<StyledRun>{c.entry})) << c.line;
  }
}

}  // namespace
}  // namespace quarvo::chat_command_handlers
