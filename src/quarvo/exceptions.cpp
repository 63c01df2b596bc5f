/*
 * Gives the request-unwinding errors their out-of-line destructors and constructors, and
 * message_of, which recovers the text of a stored exception.
 */
#include "quarvo/exceptions.hpp"

namespace quarvo {

QuarvoError::~QuarvoError() = default;

// Without a message, what() is empty.
QuarvoAbortChat::QuarvoAbortChat() : QuarvoError("") {}
QuarvoAbortChat::QuarvoAbortChat(const std::string& message) : QuarvoError(message) {}
QuarvoAbortChat::~QuarvoAbortChat() = default;

QuarvoTimeoutError::~QuarvoTimeoutError() = default;
QuarvoInvalidResponseError::~QuarvoInvalidResponseError() = default;
QuarvoToolCallRepeatError::~QuarvoToolCallRepeatError() = default;
QuarvoClosingReplyError::~QuarvoClosingReplyError() = default;

std::string message_of(const std::exception_ptr& error) {
  try {
    // Rethrowing is the only way to reach the stored exception's text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quarvo
