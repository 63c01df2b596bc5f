#pragma once

// Chat mode: the conversation loop, the system message that opens every
// conversation, and the compaction that keeps the model-facing history within
// its token budget. The histories live in the session's ChatState.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::dialogue_pipeline {

using Message = nlohmann::ordered_json;
using Messages = std::vector<Message>;

// Shown in the empty input box while the chat waits for a message.
inline constexpr const char* CHAT_INPUT_PLACEHOLDER =
    "Enter your chat message here (Ctrl+S/Ctrl+Enter to submit, /end to end the chat)";
// Printed and recorded in place of a reply that failed or came back empty.
inline constexpr const char* FALLBACK_REPLY = "Sorry, I couldn't generate a response. Please try again.";
// The first assistant entry of a fresh conversation.
inline constexpr const char* CHAT_GREETING = "How can I help?";

// The chat: switches the input box to chat input, greets (or, with
// `should_continue` on a conversation already held, says it continues), then
// reads one message after the other while the input mode is CHAT. Chat
// commands go to the chat router, command-mode commands are turned away, and
// every other message is recorded in both histories and answered by a reply
// task held in current_chat_task; the reply is printed as Markdown and
// recorded. A cancelled reply is dropped and the chat goes on. The chat ends
// when the mode changes, when the balance refuses a request (command input
// again), silently when a reply raises QuarvoAbortChat, and at once when the
// task running it is cancelled (then through the end handler). Any other
// failure gives a red line and ends the chat through the end handler, so the
// window never stays in chat input.
aio::Task<void> dialogue_pipeline(bool should_continue = false);

// The reply to `user_message`, which already ends the model history: compacts
// the history, then asks the chat models with the chat tools and the read-only
// MCP tools. A failed request (logged) or an empty reply gives FALLBACK_REPLY.
// Cancellation and QuarvoAbortChat pass through; so do failures of compaction.
aio::Task<std::string> respond_to_user(std::string user_message);

// The tools the chat model is offered, in order.
const std::vector<std::string>& CHAT_TOOLS();

// The chat system message: the chat instruction placeholder, where the
// product's README can be read, and the listing of the project's files.
// Built anew at every call; failures of the listing reach the caller.
aio::Task<std::string> build_chat_system_message();

// Starts a fresh conversation: the model history becomes the system message
// and the greeting, the visible history the greeting alone, and the thinking
// level DEFAULT. The model history is emptied and the level reset before the
// system message is built, so a failure there leaves an empty model history.
aio::Task<void> prep_chat();

// When the model history holds more than CHAT_TOKEN_THRESHOLD tokens: drops
// the tool messages, and when it is still too large and holds at least
// CHAT_MIN_MESSAGES user and assistant messages, replaces one block from the
// middle of the conversation by a model-written summary. At most one block
// per call; the visible history is never touched.
aio::Task<void> compact_dialogue_memory_if_needed();

namespace detail {
// Tokens of a history: the sum over its messages' "content" (missing counts as empty text).
std::size_t _count_history_tokens(const Messages& history);
// Replaces the model history by a new list without "tool" messages and
// assistant messages that asked for tools.
void _remove_tool_messages();
// Summarises one block of the model history in place, when one qualifies and a summary arrives.
aio::Task<void> _perform_compaction();
// The inclusive bounds of the block to summarise: it starts with a user and
// ends with an assistant message after the first non-system message; none when
// no such block exists. `history` is not empty, `target_count` at least 1.
std::optional<std::pair<std::size_t, std::size_t>> _select_compaction_block(const Messages& history,
                                                                            long long target_count);
// A bulleted summary of `messages` from the summaries models; none when the
// request fails (logged) or the reply is empty.
aio::Task<std::optional<std::string>> _generate_summary(Messages messages);
}  // namespace detail

}  // namespace quarvo::dialogue_pipeline

QUARVO_EXPORT_END
