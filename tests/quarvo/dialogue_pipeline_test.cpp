// The chat loop and "/chat" through the headless window against the scripted
// model: turns with a file tool, the chat commands, a cancelled reply, the
// cancellation of the chat itself and a failure outside the reply.

#include "quarvo/dialogue_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/billing_fixture.hpp"
#include "quarvo/command_handlers/slash_dialogue_action.hpp"
#include "quarvo/env.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summary_replies.hpp"

namespace {

namespace dp = quarvo::dialogue_pipeline;
using Json = nlohmann::ordered_json;
using Messages = std::vector<Json>;
using test_support::ScriptedRule;
using test_support::ScriptedToolCall;
using test_support::ScriptedTurn;

Json msg(const std::string& role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }

// The chat enabling its input with this placeholder is recorded as this entry once per prompt, so
// count_calls on it counts prompts.
const std::string PLACEHOLDER = std::string("enable: ") + dp::CHAT_INPUT_PLACEHOLDER;

class DialoguePipelineTest : public quarvo::test_support::BillingTest {
 protected:
  void SetUp() override {
    BillingTest::SetUp();
    // Registers the tools that the model's open_document and store_document calls in these tests
    // use.
    quarvo::ai::tools::register_builtin_tools();
    write(project_ / "notes.txt", "The launch code is 4711.\n");
    write(project_ / std::string(quarvo::env::PROJECT_RC_FILE), "{}\n");
    quarvo::get_project_state().project_files = {"notes.txt"};
    balance("50000000");
    auto_charge(false);
  }
  bool printed(const std::string& line) const {
    auto all = lines();
    // Window lines are matched as "style|text", e.g. "blue|\nThanks" for an echoed user line.
    return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.style + "|" + l.text == line; });
  }
  std::size_t count_calls(const std::string& call) const {
    return static_cast<std::size_t>(std::count(window_->input_calls.begin(), window_->input_calls.end(), call));
  }
  // The chat requests the scripted model has answered, as JSON text.
  std::vector<std::string> chat_requests() const {
    std::vector<std::string> out;
    for (const auto& call : model_->requests()) {
      std::string text = call.payload.dump();
      // Chat requests carry the system message's CHAT_INSTRUCTIONS marker, which sets them apart
      // from summary or goal requests.
      if (text.find("CHAT_INSTRUCTIONS") != std::string::npos) out.push_back(text);
    }
    return out;
  }
  // Starts the chat, waits until the reply to its first message is being
  // made, then runs `act`; returns once the chat has ended.
  // Runs the chat and acts once the model holds the first request (its turn is taken from the queue).
  static aio::Task<void> act_during_first_reply(std::function<void(aio::Handle<void>)> act,
                                                const ::test_support::ScriptedModel* model) {
    // Snapshot of the queued turns; once remaining() moves off this value, the model has taken the
    // first turn and the reply is under way.
    const std::size_t queued = model->remaining();
    aio::Handle<void> chat = aio::spawn(dp::dialogue_pipeline(false), "chat");
    // Polls every 20 ms until the reply task is set and the model has taken its turn.
    while (!quarvo::get_chat_state().current_chat_task || model->remaining() == queued) {
      co_await aio::sleep(std::chrono::milliseconds(20));
    }
    // `act` receives the chat's own handle, so a test can cancel either the whole chat or only
    // current_chat_task.
    act(chat);
    // After `act`, waits at most 30 s for the chat to finish.
    co_await aio::wait_for(chat.wait_done(), std::chrono::seconds(30));
  }
  void during_first_reply(std::function<void(aio::Handle<void>)> act) {
    aio::run(act_during_first_reply(act, model_.get()));
  }
};

TEST_F(DialoguePipelineTest, TwoTurnsOneReadingAFile) {
  // The blank answer is not sent. "/goal add tests" is a command-mode command, so chat refuses it
  // with a notice and never echoes it. "/END" in capitals still ends the chat.
  window_->answers = {"   ", "What does notes.txt say?", "/goal add tests", "Thanks", "/END"};
  quarvo::get_state().command_ref = {{"/goal", "Starts a goal."}};
  // The file question gets an open_document call. The next request carries the file text
  // containing "4711" and is answered with the code. "Thanks" gets "You are welcome."
  model_->add_rules(
      {ScriptedRule{.when = "You are welcome|Thanks", .turn = ScriptedTurn{.text = "You are welcome."}},
       ScriptedRule{.when = "4711", .turn = ScriptedTurn{.text = "The code is **4711**."}, .times = 1},
       ScriptedRule{.when = "What does notes",
                    .turn = ScriptedTurn{.tool_calls = {ScriptedToolCall{
                                             .name = "open_document", .arguments = Json{{"filepath", "notes.txt"}}}}},
                    .times = 1}});

  aio::run(dp::dialogue_pipeline());

  Messages visible = {msg("assistant", "How can I help?"), msg("user", "What does notes.txt say?"),
                      msg("assistant", "The code is **4711**."), msg("user", "Thanks"),
                      msg("assistant", "You are welcome.")};
  auto& chat = quarvo::get_chat_state();
  EXPECT_EQ(chat.visible_dialogue_memory, visible);
  // The model history is the system message followed by exactly the visible messages; the first
  // turn's tool call and tool result are not kept.
  ASSERT_EQ(chat.dialogue_memory.size(), 6u);
  EXPECT_EQ(chat.dialogue_memory[0]["role"], "system");
  EXPECT_EQ(Messages(chat.dialogue_memory.begin() + 1, chat.dialogue_memory.end()), visible);
  EXPECT_TRUE(printed("green|\nStarting chat session."));
  EXPECT_TRUE(printed("default|\nHow can I help?"));
  EXPECT_TRUE(printed("blue|\nWhat does notes.txt say?"));
  EXPECT_TRUE(printed("markdown|The code is **4711**."));
  EXPECT_TRUE(
      printed("yellow|\nSome commands can only be run in command mode. Please exit chat mode using /end to "
              "enter command mode."));
  EXPECT_FALSE(printed("blue|\n/goal add tests"));
  EXPECT_TRUE(printed("yellow|\nChat session ended."));
  EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
  // There are three requests but two user turns, and the thinking indicator is disabled once per
  // turn.
  EXPECT_EQ(count_calls("disable: Thinking"), 2u);
  // Five prompts: one per scripted answer, the blank one included.
  EXPECT_EQ(count_calls(PLACEHOLDER), 5u);
  auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 3u);  // the tool round trip, its answer, the second turn
  // The second request holds the file text from the tool result. The third carries the earlier
  // answer and offers the spawn_objective tool.
  EXPECT_NE(requests[1].find("The launch code is 4711."), std::string::npos);
  EXPECT_NE(requests[2].find("The code is **4711**."), std::string::npos);
  EXPECT_NE(requests[2].find("spawn_objective"), std::string::npos);
  // current_chat_task is cleared once the chat ends.
  EXPECT_FALSE(chat.current_chat_task);
}

TEST_F(DialoguePipelineTest, CancelledReplyIsDroppedAndTheChatGoesOn) {
  // The 3 s delay keeps the first reply pending, so the cancel arrives while the model holds it.
  model_->push(ScriptedTurn{.text = "too late", .delay = std::chrono::seconds(3)});
  model_->push(ScriptedTurn{.text = "Here you are."});
  window_->answers = {"slow question", "second question", "/end"};
  // Cancelling only the reply task leaves the chat loop running, so it goes on to read "second
  // question".
  during_first_reply([](aio::Handle<void>) { quarvo::get_chat_state().current_chat_task.cancel(); });
  // The cancelled turn keeps its user message but adds no reply, so two user messages sit side by
  // side.
  Messages visible = {msg("assistant", "How can I help?"), msg("user", "slow question"), msg("user", "second question"),
                      msg("assistant", "Here you are.")};
  EXPECT_EQ(quarvo::get_chat_state().visible_dialogue_memory, visible);
  EXPECT_FALSE(printed("markdown|too late"));
  EXPECT_TRUE(printed("markdown|Here you are."));
  EXPECT_FALSE(quarvo::get_chat_state().current_chat_task);
}

TEST_F(DialoguePipelineTest, CancellingTheChatEndsItAtOnce) {
  model_->push(ScriptedTurn{.text = "too late", .delay = std::chrono::seconds(3)});
  window_->answers = {"slow question", "never read"};
  aio::TaskRef reply;
  // Cancelling the chat handle also ends the reply it was awaiting; the captured reply task ends
  // up done and cancelled.
  during_first_reply([&reply](aio::Handle<void> chat) {
    reply = quarvo::get_chat_state().current_chat_task;
    chat.cancel();
  });
  EXPECT_TRUE(reply.done() && reply.cancelled());
  // "never read" stays queued and the placeholder was enabled only once, so the chat never
  // prompted again after the cancel.
  EXPECT_EQ(window_->answers.size(), 1u);
  EXPECT_EQ(count_calls(PLACEHOLDER), 1u);
  EXPECT_FALSE(printed("markdown|too late"));
  EXPECT_TRUE(printed("yellow|\nChat session ended."));
  EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
  EXPECT_FALSE(quarvo::get_chat_state().current_chat_task);
}

TEST_F(DialoguePipelineTest, FailureOutsideTheReplyReturnsToCommandInput) {
  // The window has no input left to give: its wait fails.
  model_->push(ScriptedTurn{.text = "Hello."});
  // Only one answer is scripted: after "Hello.", the next prompt has nothing to read, and that
  // error arises outside the reply.
  window_->answers = {"hi"};
  aio::run(dp::dialogue_pipeline());
  // The error is shown in red, the mode returns to COMMAND and the window's last input call is for
  // command input.
  EXPECT_TRUE(printed("red|\nThe chat stopped after an error: The recording window has no scripted answer left."));
  EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
  EXPECT_EQ(window_->input_calls.back(), "command input");
  EXPECT_TRUE(logged("error", "Error in chat session: "));
}

TEST_F(DialoguePipelineTest, ChatCommandWordsAndContinuing) {
  struct Case {
    quarvo::command_handlers::WordList words;
    std::string line;
  };
  // An unknown single word and an extra word produce different errors; neither starts a chat.
  std::vector<Case> refused = {
      {std::vector<std::string>{"resume"}, "red|\nError: Unsupported subcommand. Usage: /chat [continue]"},
      {std::vector<std::string>{"continue", "now"}, "red|\nError: Invalid command format. Usage: /chat [continue]"},
  };
  for (const auto& c : refused) {
    aio::run(quarvo::command_handlers::slash_dialogue_action(c.words));
    EXPECT_TRUE(printed(c.line)) << c.line;
  }
  EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);

  model_->push(ScriptedTurn{.text = "First answer."});
  model_->push(ScriptedTurn{.text = "Second answer."});
  // "/thinking max" is handled inside the chat and not stored, so the first session stores one
  // question and one answer. "/chat continue" then adds a second pair to the same history.
  window_->answers = {"/thinking max", "first", "/end", "second", "/end"};
  aio::run(quarvo::command_handlers::slash_dialogue_action(std::nullopt));
  // The subcommand is matched regardless of case.
  aio::run(quarvo::command_handlers::slash_dialogue_action(std::vector<std::string>{"CONTINUE"}));
  EXPECT_TRUE(printed("green|\nContinuing previous chat conversation."));
  auto& chat = quarvo::get_chat_state();
  // Greeting, "first", its answer, "second", its answer: 5 messages. The model history adds the
  // system message, giving 6.
  ASSERT_EQ(chat.visible_dialogue_memory.size(), 5u);
  EXPECT_EQ(chat.visible_dialogue_memory.back(), msg("assistant", "Second answer."));
  EXPECT_EQ(chat.dialogue_memory.size(), 6u);
}

// A window whose answer "(submit)" submits what the input box holds.
class SubmittingWindow : public quarvo::test_support::TranscriptWindow {
 public:
  using TranscriptWindow::TranscriptWindow;
  aio::Task<std::string> wait_for_input() override {
    // "(submit)" returns whatever `input` holds at that moment, text placed there by the code
    // under test rather than by the script, and records it in `submitted`.
    if (!answers.empty() && answers.front() == "(submit)") {
      answers.pop_front();
      submitted.push_back(input);
      co_return input;
    }
    // Any other answer falls through to the base window.
    co_return co_await TranscriptWindow::wait_for_input();
  }
  std::vector<std::string> submitted;
};

TEST_F(DialoguePipelineTest, TheModelLaunchesAGoalWhoseOutcomeIsNotedInTheChat) {
  // window_ takes ownership through reset, while `window` keeps the typed pointer needed to read
  // `submitted`.
  auto* window = new SubmittingWindow(quarvo::get_state());
  window_.reset(window);
  quarvo::get_state().cli_options = Json{{"goal", nullptr}, {"no_index", true}};
  using quarvo::test_support::closing;
  const std::string proposal = "Add a --verbose flag #yolo #full-auto";
  // Turns are consumed in order: the chat's spawn_objective call, closing answers for the files
  // and the plan, a store_document call that writes flag.py, and the closing list of deltas.
  model_->push({.tool_calls = {{.name = "spawn_objective", .arguments = Json{{"goal", proposal}}}}});
  model_->push(closing({{"files", Json::array({"notes.txt"})}}));
  model_->push(closing({{"text", "Write flag.py with the flag."},
                        {"dev_time", 0},
                        {"modify_files", Json::array({"flag.py"})},
                        {"context_files", Json::array({"notes.txt"})},
                        {"remove_documents", Json::array()}}));
  model_->push({.tool_calls = {{.name = "store_document",
                                .arguments = {{"filepath", "flag.py"}, {"contents", "VERBOSE = True\n"}}}}});
  model_->push(closing(
      {{"deltas", Json::array({{{"filepath", "flag.py"}, {"deleted", false}, {"explanation", "The flag."}}})}}));
  // The proposal's directives are gone, so the plan waits for approval ("y").
  window_->answers = {"Please add a verbose flag", "(submit)", "y", "/end"};

  // The goal and the resumed chat run in the launch handler's task.
  aio::run([](SubmittingWindow* w) -> aio::Task<void> {
    co_await dp::dialogue_pipeline();
    // Polls every 50 ms, at most 600 times (30 s), while scripted answers remain or the window is
    // still outside command mode and its last call was not for command input. It then waits
    // another 300 ms before the checks.
    for (int i = 0;
         i < 600 && (!w->answers.empty() || !w->input_calls.empty() && w->input_calls.back() != "command input" &&
                                                quarvo::get_workflow_state().input_mode != quarvo::InputMode::COMMAND);
         ++i)
      co_await aio::sleep(std::chrono::milliseconds(50));
    co_await aio::sleep(std::chrono::milliseconds(300));
  }(window));

  // The submitted goal is the proposal with "#yolo" and "#full-auto" removed and "#no-clarify"
  // appended after a blank line.
  EXPECT_EQ(window->submitted, std::vector<std::string>{"Add a --verbose flag\n\n#no-clarify"});
  EXPECT_EQ(quarvo::get_workflow_state().goal_status, "success");
  EXPECT_EQ(read(project_ / "flag.py"), "VERBOSE = True\n");
  EXPECT_TRUE(window_->answers.empty());
  Messages visible = {
      msg("assistant", "How can I help?"), msg("user", "Please add a verbose flag"),
      msg("assistant", "Launching the goal process with this proposed goal:\n\n" + proposal),
      msg("assistant", "Goal completed.\n\nFinal goal: Add a --verbose flag\n\nChanges made:\n- `flag.py`: The flag.")};
  EXPECT_EQ(quarvo::get_chat_state().visible_dialogue_memory, visible);
  EXPECT_TRUE(printed("yellow|\nExiting chat and launching a goal."));
  EXPECT_TRUE(printed("green|\nContinuing previous chat conversation."));
  EXPECT_FALSE(quarvo::get_workflow_state().current_goal_task);
}

}  // namespace
