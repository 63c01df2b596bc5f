#pragma once

// A window that records what the modules below it ask of it and answers
// waits from a script. Linked as the session record's `tui` while it lives.
// Tests using it link richtext (styled prints are recorded as plain text).

#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/live_context.hpp"
#include "quarvo/window.hpp"

namespace quarvo::test_support {

class RecordingWindow : public Window {
 public:
  struct Line {
    std::string text;
    std::string style;
    bool operator==(const Line&) const = default;
  };

  explicit RecordingWindow(LiveContext& context) : context_(context) { context_.tui = this; }
  ~RecordingWindow() override {
    if (context_.tui == this) {
      context_.tui = nullptr;
    }
  }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  void print(std::string_view text, std::string_view style = "default") override {
    printed.push_back({std::string(text), std::string(style)});
  }
  void print(const richtext::Text& text, std::string_view style = "default") override {
    printed.push_back({text.plain(), std::string(style)});
  }

  // Like the terminal window, enabling empties the box and clears the tool action.
  void disable_input(std::string custom_message = "Working") override {
    input_calls.push_back("disable: " + custom_message);
  }
  void enable_input(std::string placeholder = "") override {
    input_calls.push_back("enable: " + placeholder);
    spinner_action.reset();
    input.clear();
  }
  void return_to_command_input() override { input_calls.push_back("command input"); }
  // Counts the requests to end the program.
  void exit_application() override { ++exits; }

  // The MCP session loader offered while set.
  SessionLoader mcp_session_loader() override { return session_loader; }
  // The approval prompt records its text and answers with the next scripted
  // answer, then, for "r", with the next one as the reason.
  std::function<aio::Task<McpToolApproval>(std::string approval_text)> mcp_tool_approval_prompt() override {
    if (!offers_mcp_approval) return {};
    return [this](std::string approval_text) { return approve(std::move(approval_text)); };
  }

  // The MCP server file reload offered while set.
  std::function<aio::Task<std::vector<std::string>>()> tool_server_settings_reload() override { return reload; }

  aio::Task<std::string> wait_for_input() override { co_return next_answer(); }
  aio::Task<std::string> get_choice(std::optional<std::vector<std::string>> keys = std::nullopt) override {
    asked_keys.push_back(keys.value_or(std::vector<std::string>{}));
    co_return next_answer();
  }

  void set_spinner_action(std::optional<std::string> action) override { spinner_action = std::move(action); }

  std::string input_text() const override { return input; }
  void set_input_text(std::string_view text) override { input = std::string(text); }
  void offer_input(std::string placeholder) override {
    input_calls.push_back("offer: " + placeholder);
    input.clear();
  }

  std::vector<Line> printed;
  // "disable: <message>", "enable: <placeholder>", "offer: <placeholder>" and
  // "command input", in call order.
  std::vector<std::string> input_calls;
  int exits = 0;
  // What wait_for_input and get_choice return, first to last.
  std::deque<std::string> answers;
  // The keys of each get_choice, empty when none were given.
  std::vector<std::vector<std::string>> asked_keys;
  std::optional<std::string> spinner_action;
  std::string input;
  SessionLoader session_loader;
  std::function<aio::Task<std::vector<std::string>>()> reload;
  bool offers_mcp_approval = true;
  // The approval texts shown, first to last.
  std::vector<std::string> approval_texts;

 private:
  aio::Task<McpToolApproval> approve(std::string approval_text) {
    approval_texts.push_back(std::move(approval_text));
    McpToolApproval answer{next_answer(), std::nullopt};
    if (answer.decision == "r") answer.reason = next_answer();
    co_return answer;
  }

  std::string next_answer() {
    if (answers.empty()) {
      throw std::logic_error("The recording window has no scripted answer left.");
    }
    std::string answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  LiveContext& context_;
};

}  // namespace quarvo::test_support
