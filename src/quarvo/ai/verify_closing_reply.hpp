#pragma once

// Checks the arguments of a model's "closing_reply" call against the reply
// model that the step asked for, and counts the bad calls of one model attempt
// in a task-local value: the third raises QuarvoClosingReplyError.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/reply_shapes.hpp"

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

namespace detail {

inline constexpr int _MAX_BAD_CLOSING_REPLYS = 3;

// Shared by every task whose context holds the same state object.
struct ClosingReplyState {
  std::atomic<int> count{0};
};

// "closing_reply_state": empty until a count is started.
extern const aio::TaskLocal<std::shared_ptr<ClosingReplyState>> _CLOSING_REPLY_STATE;

void _register_bad_closing_reply();
int _increment_session_count();
std::string _build_error_message(const ReplyValidationError& exc, const RecordType& response_format,
                                 std::optional<LlmFamily> llm_family = std::nullopt);

}  // namespace detail

}  // namespace quarvo::ai
