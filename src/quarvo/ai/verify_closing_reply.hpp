#pragma once

// Checks the arguments of a model's "closing_reply" call against the reply
// model that the step asked for, and counts the bad calls of one model attempt
// in a task-local value: the third raises QuarvoClosingReplyError.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// Starts a new bad-call count (0) for the running task and the tasks it spawns
// from now on.
void start_closing_reply_session();

// (true, "SUCCESS") for a valid reply; (false, error text for the model) for an
// invalid one. The bad call that reaches the limit raises
// QuarvoClosingReplyError instead. A bad reply with no count started throws
// std::out_of_range. `llm_family` selects the declaration shown in the error text.
std::pair<bool, std::string> verify_closing_reply(const nlohmann::ordered_json& response,
                                                  const RecordType& response_format,
                                                  std::optional<LlmFamily> llm_family = std::nullopt);

// The message that asks a model which answered without a tool call, while a
// reply model was asked for, to call the closing-reply tool.
inline constexpr std::string_view CLOSING_REPLY_NUDGE =
    "You **must** call the `closing_reply` tool and return its output to complete your task.";

// Counts one more turn in a row without a tool call. The turn that reaches
// `limit` logs and raises QuarvoInvalidResponseError "LLM made <limit>
// consecutive invalid responses"; an earlier one logs that the model is nudged.
void count_invalid_response(int& bad_response_count, int limit);

namespace detail {

inline constexpr int MAX_BAD_CLOSING_REPLYS = 3;

// Shared by every task whose context holds the same state object.
struct ClosingReplyState {
  std::atomic<int> count{0};
};

// "closing_reply_state": empty until a count is started.
extern const aio::TaskLocal<std::shared_ptr<ClosingReplyState>> CLOSING_REPLY_STATE;

void _register_bad_closing_reply();
int _increment_session_count();
std::string _build_error_message(const ReplyValidationError& exc, const RecordType& response_format,
                                 std::optional<LlmFamily> llm_family = std::nullopt);

}  // namespace detail

}  // namespace quarvo::ai

QUARVO_EXPORT_END
