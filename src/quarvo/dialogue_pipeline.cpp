/*
 * Runs chat mode. dialogue_pipeline switches the input mode to CHAT, then chat_turns reads
 * messages from the window, routes slash commands and checks the balance. Each reply is started
 * through await_reply as a separate task stored in current_chat_task. respond_to_user compacts the
 * model history, then calls the chat models with dialogue_memory and CHAT_TOOLS. ChatState holds
 * two histories: dialogue_memory, which is sent to the model and compacted, and
 * visible_dialogue_memory, which record appends to alongside it. prep_chat must run before the
 * first reply so the model history opens with the system message; chat_turns runs it on the first
 * non-empty message.
 */
#include "quarvo/dialogue_pipeline.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/balance.hpp"
#include "quarvo/chat_command_handlers/dialogue_action_router.hpp"
#include "quarvo/chat_command_handlers/dialogue_finish_action.hpp"
#include "quarvo/chat_command_handlers/dialogue_guide_action.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/project_inventory.hpp"
#include "quarvo/readme_url.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::dialogue_pipeline {

namespace {

// A literal marker that build_chat_system_message places at the very start of the system message
// text.
constexpr const char* CHAT_INSTRUCTIONS_PLACEHOLDER = "==QUA==CHAT_INSTRUCTIONS==RVO==";
// The transcript built by _generate_summary is appended directly after the blank line at its end.
constexpr const char* SUMMARY_REQUEST =
    "Please provide a concise bulleted summary of the following conversation segment:\n\n";

// Tells the model where the README can be fetched and names page_download, which is why that tool
// appears in CHAT_TOOLS.
std::string help_passage() {
  return std::string(
             "\nYou might be asked questions on how to use the Quarvo console\napp; information on how to use it is "
             "available from the README\nthat can be downloaded from ") +
         QUARVO_README_URL + " using\nthe `page_download` tool.\n";
}

// Builds a {"role", "content"} object; ordered_json keeps role before content when the message is
// serialised.
Message chat_message(const char* role, std::string content) {
  Message m = Message::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

// A message's "content" as text: empty when missing or null.
std::string content_text(const Message& message) {
  auto it = message.find("content");
  if (it == message.end() || it->is_null()) return {};
  // Non-string content, such as an array of parts, is serialised with dump, so tokens are counted
  // on its JSON text.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A missing or non-string role counts as no match rather than throwing.
bool has_role(const Message& message, const char* role) {
  auto it = message.find("role");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

// Counting runs through to_thread on the copy owned by the lambda, so changes to dialogue_memory
// during the await do not affect this count.
aio::Task<std::size_t> history_tokens(Messages history) {
  co_return co_await aio::to_thread([h = std::move(history)] { return detail::_count_history_tokens(h); });
}

// Throws logic_error when no window is set in the state, so every chat step that touches input
// fails loudly without a window.
Window& window() {
  Window* window = get_state().tui;
  if (window == nullptr) throw std::logic_error("No window is running to hold the chat.");
  return *window;
}

// Both histories get their own copy of the message. User and assistant turns stay in step across
// them, while system and tool messages exist only in dialogue_memory.
void record(const char* role, const std::string& content) {
  ChatState& chat = get_chat_state();
  chat.dialogue_memory.push_back(chat_message(role, content));
  chat.visible_dialogue_memory.push_back(chat_message(role, content));
}

// How the wait for one reply ended.
struct ReplyOutcome {
  // Empty when the reply task alone was cancelled; FALLBACK_REPLY when the reply failed with any
  // other std::exception.
  std::optional<std::string> response;
  bool ends_chat = false;  // the reply raised QuarvoAbortChat
};

// Runs the reply to `message` as a task of its own in current_chat_task and
// waits for it. A cancelled reply gives no response; a cancellation of the
// waiting task stops the reply and is raised.
aio::Task<ReplyOutcome> await_reply(std::string message) {
  ChatState& chat = get_chat_state();
  // Spawning the reply as its own task lets it be cancelled separately through current_chat_task
  // while this coroutine keeps waiting.
  aio::Handle<std::string> reply = aio::spawn(respond_to_user(std::move(message)), "chat reply");
  chat.current_chat_task = reply;
  ReplyOutcome outcome;
  bool interrupted = false;
  std::optional<std::string> failure;
  try {
    // The wait is shielded, so cancelling this coroutine does not cancel the reply by itself; the
    // check after the try decides which of the two was cancelled.
    outcome.response = co_await reply.shielded();
  } catch (const aio::Cancelled&) {
    interrupted = true;
  } catch (const QuarvoAbortChat&) {
    outcome.ends_chat = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Cancelled arrives in two cases. If the reply task is done and cancelled, only that reply is
  // dropped. Otherwise the waiting task itself is being cancelled, so the reply is cancelled,
  // awaited to completion, the handle cleared and Cancelled raised again.
  if (interrupted && !(reply.done() && reply.cancelled())) {
    // The task running the chat is being cancelled, not the reply alone.
    reply.cancel();
    co_await reply.wait_done();
    chat.current_chat_task = {};
    throw aio::Cancelled{};
  }
  chat.current_chat_task = {};
  // QuarvoAbortChat leaves response empty with ends_chat set; only other exceptions are replaced
  // by FALLBACK_REPLY.
  if (failure) {
    logger::root()->error("Exception while awaiting chat response task: {}", *failure);
    outcome.response = FALLBACK_REPLY;
  }
  co_return outcome;
}

// The turns of one chat, while the input mode is CHAT.
aio::Task<void> chat_turns(bool should_prep_chat) {
  // The mode is re-read on every turn, so a chat command that changes the input mode ends the loop
  // after that command.
  while (get_workflow_state().input_mode == InputMode::CHAT) {
    window().enable_input(CHAT_INPUT_PLACEHOLDER);
    std::string user_message = pytext::strip(co_await window().wait_for_input());
    // Input that is empty after stripping is ignored; the loop re-enables input at the top.
    if (user_message.empty()) continue;
    // The system message is built on the first real message rather than at chat start; the flag is
    // then cleared so this happens once per call.
    if (should_prep_chat) {
      co_await prep_chat();
      should_prep_chat = false;
    }
    if (user_message.starts_with("/")) {
      // The command token is the first whitespace-separated word, lower-cased. Slash text that
      // matches neither table falls through and is sent to the model as an ordinary message.
      std::string command_token = pytext::lower(pytext::split(user_message).front());
      if (chat_command_handlers::CHAT_COMMANDS().count(command_token) > 0) {
        chat_command_handlers::dispatch_chat_command(user_message);
        continue;
      }
      if (get_state().command_ref.count(command_token) > 0) {
        cout(
            "\nSome commands can only be run in command mode. Please exit chat mode using /end to enter command "
            "mode.",
            "yellow");
        continue;
      }
    }
    cout("\n" + user_message, "blue");
    window().disable_input("Thinking");
    // The user message is recorded before the balance check, so it stays in both histories even
    // when no reply follows.
    record("user", user_message);
    if (!co_await balance::ensure_balance()) {
      cout("\nInsufficient balance, unable to continue.", "red");
      analytics::track_low_balance(get_state().auth.user_id);
      // receive_command returns the window to command input before the chat coroutine ends.
      receive_command();
      co_return;
    }
    ReplyOutcome outcome = co_await await_reply(user_message);
    if (outcome.ends_chat) co_return;
    // After a cancelled reply, input is re-enabled only if the mode is still CHAT. The user
    // message stays recorded with no answer after it.
    if (!outcome.response) {
      if (get_workflow_state().input_mode == InputMode::CHAT) window().enable_input(CHAT_INPUT_PLACEHOLDER);
      continue;
    }
    cout("");
    cout(*outcome.response, "markdown");
    record("assistant", *outcome.response);
  }
}

}  // namespace

// Built once on first call; the order is the order the model is offered the tools.
const std::vector<std::string>& CHAT_TOOLS() {
  static const std::vector<std::string> tools = {"folder_contents",     "fetch_document_digests", "open_document",
                                                 "terminal_restricted", "page_download",          "internet_lookup",
                                                 "spawn_objective"};
  return tools;
}

aio::Task<void> dialogue_pipeline(bool should_continue) {
  // Measured before anything changes. A fresh start does not clear the old memory here; prep_chat
  // replaces it on the first message.
  const bool already_prepped = !get_chat_state().dialogue_memory.empty();
  get_workflow_state().input_mode = InputMode::CHAT;
  bool should_prep_chat = true;
  if (should_continue && already_prepped) {
    cout("\nContinuing previous chat conversation.", "green");
    should_prep_chat = false;
  } else {
    cout("\nStarting chat session.", "green");
    chat_command_handlers::dialogue_guide_action();
    cout("\nHow can I help?", "default");
  }
  bool cancelled = false;
  std::optional<std::string> failure;
  try {
    co_await chat_turns(should_prep_chat);
  } catch (const aio::Cancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The finish action runs only after cancellation or an error. A normal return (mode change, low
  // balance, QuarvoAbortChat) skips it.
  if (cancelled) {
    chat_command_handlers::dialogue_finish_action();
    logger::root()->debug("Chat session cancelled by user (Ctrl+R).");
  } else if (failure) {
    logger::root()->error("Error in chat session: {}", *failure);
    cout("\nThe chat stopped after an error: " + *failure, "red");
    chat_command_handlers::dialogue_finish_action();
  }
}

aio::Task<std::string> respond_to_user(std::string user_message) {
  co_await compact_dialogue_memory_if_needed();
  std::optional<std::string> failure;
  try {
    const ChatState& chat = get_chat_state();
    ai::ModelCallParams params;
    // The model history is sent as is; it already ends with the user message recorded by
    // chat_turns.
    params.messages = nlohmann::ordered_json(chat.dialogue_memory);
    params.tools = CHAT_TOOLS();
    nlohmann::ordered_json reply = co_await ai::invoke_model(
        ai::get_engine_catalog(LlmPurpose::CHAT, chat.thinking_level), std::move(user_message), std::move(params),
        std::nullopt, false, true, MCPAccessPolicy::READ_ONLY);
    const auto& first = reply.at(0);
    // Only a non-empty string at element 0 counts as a reply; any other shape gives
    // FALLBACK_REPLY.
    if (first.is_string() && !first.get_ref<const std::string&>().empty()) co_return first.get<std::string>();
    co_return FALLBACK_REPLY;
  } catch (const QuarvoAbortChat&) {
    // Rethrown so await_reply can mark the chat as ended instead of printing a fallback.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger::root()->error("Error during chat AI call: {}", *failure);
  co_return FALLBACK_REPLY;
}

aio::Task<std::string> build_chat_system_message() {
  // Copied because the list is moved into project_inventory.
  std::vector<std::string> files = get_project_state().project_files;
  std::string listing = co_await project_inventory::project_inventory(std::move(files));
  std::string codebase =
      "\nHere's the codebase structure to help you answer questions regarding the codebase:\n\n" + listing + "\n";
  // Layout: newline, marker, blank line, help passage, blank lines, then the codebase listing.
  co_return "\n" + std::string(CHAT_INSTRUCTIONS_PLACEHOLDER) + "\n\n" + help_passage() + "\n\n" + codebase + "\n";
}

aio::Task<void> prep_chat() {
  get_chat_state().dialogue_memory = Messages{};
  get_chat_state().thinking_level = ThinkingLevel::DEFAULT;
  std::string system_message = co_await build_chat_system_message();
  ChatState& chat = get_chat_state();
  chat.dialogue_memory.push_back(chat_message("system", std::move(system_message)));
  chat.dialogue_memory.push_back(chat_message("assistant", CHAT_GREETING));
  // The visible history is replaced, not appended to, so it holds only the greeting; the model
  // history additionally starts with the system message.
  chat.visible_dialogue_memory = Messages{chat_message("assistant", CHAT_GREETING)};
}

aio::Task<void> compact_dialogue_memory_if_needed() {
  if (get_chat_state().dialogue_memory.empty()) co_return;
  // Two checks: first the full history, then again after tool messages are dropped, so summarising
  // only runs when dropping them was not enough.
  if (co_await history_tokens(get_chat_state().dialogue_memory) <= env::CHAT_TOKEN_THRESHOLD) co_return;
  detail::_remove_tool_messages();
  if (co_await history_tokens(get_chat_state().dialogue_memory) <= env::CHAT_TOKEN_THRESHOLD) co_return;
  // Each user or assistant message adds 1 through the bool-to-integer conversion; system and tool
  // messages are not counted.
  long long chat_messages = 0;
  for (const auto& m : get_chat_state().dialogue_memory) {
    chat_messages += has_role(m, "user") || has_role(m, "assistant");
  }
  // A history over budget but with too few conversational messages is left as it is.
  if (chat_messages < env::CHAT_MIN_MESSAGES) co_return;
  logger::root()->info("Compacting chat history due to token limit exceedance.");
  co_await detail::_perform_compaction();
}

namespace detail {

std::size_t _count_history_tokens(const Messages& history) {
  std::size_t total = 0;
  // Only content is counted; roles and tool_calls add nothing to the total.
  for (const auto& m : history) total += ai::count_tokens(content_text(m));
  return total;
}

void _remove_tool_messages() {
  Messages kept;
  for (const auto& m : get_chat_state().dialogue_memory) {
    if (has_role(m, "tool")) continue;
    if (has_role(m, "assistant")) {
      auto calls = m.find("tool_calls");
      // An assistant message with a non-empty tool_calls entry is dropped even if it also carries
      // content.
      if (calls != m.end() && !calls->is_null() && !calls->empty()) continue;
    }
    kept.push_back(m);
  }
  get_chat_state().dialogue_memory = std::move(kept);
}

// Example: 10 messages, index 0 system, then assistant/user pairs with users at 2, 4, 6 and 8, and
// target_count 4. first=1, mid=(10+1)/2=5, start=max(1,5-2)=3, end=min(3+3,9)=6. Index 3 is an
// assistant, so start walks back to user 2; index 6 is a user, so end walks forward to assistant
// 7. The result is [2,7].
std::optional<std::pair<std::size_t, std::size_t>> _select_compaction_block(const Messages& history,
                                                                            long long target_count) {
  const long long length = static_cast<long long>(history.size());
  auto is = [&](long long i, const char* role) { return has_role(history.at(static_cast<std::size_t>(i)), role); };
  long long first = 0;
  while (first < length && is(first, "system")) ++first;
  // In an all-system history the search restarts at 0, finds no user message and ends in none.
  if (first == length) first = 0;
  const long long mid = (length + first) / 2;
  long long start = std::max(first, mid - target_count / 2);
  long long end = std::min(start + target_count - 1, length - 1);
  while (start > first && !is(start, "user")) --start;
  // If walking back toward first finds no user message, start searches forward instead and may
  // pass end.
  if (!is(start, "user")) {
    while (start < length && !is(start, "user")) ++start;
  }
  while (end < length - 1 && !is(end, "assistant")) ++end;
  // If no assistant message lies at or after end, end searches backward, not below start.
  if (!is(end, "assistant")) {
    while (end > start && !is(end, "assistant")) --end;
  }
  if (start >= end || !is(start, "user") || !is(end, "assistant")) return std::nullopt;
  return std::pair{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

aio::Task<void> _perform_compaction() {
  const Messages& history = get_chat_state().dialogue_memory;
  // The block size is the history length times the compaction percent, rounded; for example 10
  // messages with a product of 4.0 give 4.
  auto target_count =
      static_cast<long long>(std::nearbyint(static_cast<double>(history.size()) * env::CHAT_COMPACTION_PERCENT));
  auto block = _select_compaction_block(history, target_count);
  if (!block) co_return;
  auto [start, end] = *block;
  // The block is copied before the summary await. Its bounds, computed from the history at this
  // point, are applied to dialogue_memory after the await.
  Messages selected(history.begin() + static_cast<std::ptrdiff_t>(start),
                    history.begin() + static_cast<std::ptrdiff_t>(end) + 1);
  std::optional<std::string> summary = co_await _generate_summary(std::move(selected));
  // With no summary, the history is left unchanged.
  if (!summary || summary->empty()) co_return;
  const std::size_t count = end - start + 1;
  Messages& current = get_chat_state().dialogue_memory;
  current.erase(current.begin() + static_cast<std::ptrdiff_t>(start),
                current.begin() + static_cast<std::ptrdiff_t>(end) + 1);
  // The block is replaced by one assistant message; in the example [2,7], 6 messages become 1 and
  // the length drops from 10 to 5.
  current.insert(current.begin() + static_cast<std::ptrdiff_t>(start),
                 chat_message("assistant", "### Conversation Summary (" + std::to_string(count) +
                                               " messages summarized)\n\n" + *summary));
}

aio::Task<std::optional<std::string>> _generate_summary(Messages messages) {
  std::string text;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) text += "\n";
    // Each line reads "ROLE: content". at throws on a message without a role, and since this runs
    // before the try, that error reaches the caller.
    text += pytext::upper(messages[i].at("role").get<std::string>()) + ": " + content_text(messages[i]);
  }
  std::string prompt = SUMMARY_REQUEST + text;
  std::optional<std::string> failure;
  try {
    // Asked of the summaries models with the prompt alone, no tools and no prior messages.
    nlohmann::ordered_json response =
        co_await ai::invoke_model(ai::get_engine_catalog(LlmPurpose::SUMMARIES), std::move(prompt));
    const auto& first = response.at(0);
    if (first.is_string() && !first.get_ref<const std::string&>().empty()) co_return first.get<std::string>();
    co_return std::nullopt;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger::root()->error("Error generating compaction summary: {}", *failure);
  co_return std::nullopt;
}

}  // namespace detail

}  // namespace quarvo::dialogue_pipeline
