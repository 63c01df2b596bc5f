/*
 * Validates a model's closing_reply arguments and limits repeated failures.
 * start_closing_reply_session stores a fresh shared counter in a task-local value. Each invalid
 * reply increments it through _register_bad_closing_reply and gets back an error text holding the
 * validation errors and the tool's schema. Once the count reaches MAX_BAD_CLOSING_REPLYS,
 * QuarvoClosingReplyError is thrown instead. count_invalid_response keeps a separate, caller-owned
 * count of turns without any tool call.
 */
#include "quarvo/ai/verify_closing_reply.hpp"

#include <stdexcept>

#include "platform/pytext/json.hpp"
#include "quarvo/ai/closing_reply_blueprint.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai {

namespace detail {

const aio::TaskLocal<std::shared_ptr<ClosingReplyState>> CLOSING_REPLY_STATE{nullptr};

int _increment_session_count() {
  std::shared_ptr<ClosingReplyState> state = CLOSING_REPLY_STATE.get();
  if (!state) {
    throw std::out_of_range("Task-local value 'closing_reply_state' has not been set.");
  }
  // The counter is atomic and reached through the shared pointer, so tasks holding the same state
  // add to one count; the set call stores the same object back.
  int count = ++state->count;
  CLOSING_REPLY_STATE.set(state);
  return count;
}

void _register_bad_closing_reply() {
  int count = _increment_session_count();
  // With the limit of 3, the first and second bad replies return normally and the third throws.
  if (count >= MAX_BAD_CLOSING_REPLYS) {
    std::string message = "Bad closing_reply repeated " + std::to_string(count) + " times.";
    logger::root()->warn(message);
    throw QuarvoClosingReplyError(message);
  }
}

std::string _build_error_message(const ReplyValidationError& exc, const RecordType& response_format,
                                 std::optional<LlmFamily> llm_family) {
  pytext::DumpOptions pretty;
  pretty.indent = 2;
  std::string text =
      "\nERROR: Bad call to closing_reply. Try again to complete the task.\n\n# Error Details\n```json\n";
  text += pytext::json_dumps(exc.errors(), pretty);
  text += "\n```\n\n# closing_reply Tool Schema\n```json\n";
  text += pytext::json_dumps(closing_reply_blueprint(response_format, llm_family), pretty);
  text += "\n```\n";
  return text;
}

}  // namespace detail

void start_closing_reply_session() { detail::CLOSING_REPLY_STATE.set(std::make_shared<detail::ClosingReplyState>()); }

std::pair<bool, std::string> verify_closing_reply(const nlohmann::ordered_json& response,
                                                  const RecordType& response_format,
                                                  std::optional<LlmFamily> llm_family) {
  try {
    // Only ReplyValidationError is turned into a reply for the model; other exceptions from
    // validate propagate.
    response_format.validate(response);
    return {true, "SUCCESS"};
  } catch (const ReplyValidationError& exc) {
    logger::root()->warn("Bad final response received");
    detail::_register_bad_closing_reply();
    return {false, detail::_build_error_message(exc, response_format, llm_family)};
  }
}

void count_invalid_response(int& bad_response_count, int limit) {
  bad_response_count += 1;
  // With limit 3 the calls reaching 1 and 2 only log and the third throws; the count is not reset
  // here.
  if (bad_response_count >= limit) {
    const std::string message = "LLM made " + std::to_string(limit) + " consecutive invalid responses";
    logger::root()->warn("{}", message);
    throw QuarvoInvalidResponseError(message);
  }
  logger::root()->info("LLM did not call any tool; prompting to call closing_reply.");
}

}  // namespace quarvo::ai
