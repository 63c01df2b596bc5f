#include "quarvo/exceptions.hpp"

namespace quarvo {

QuarvoError::~QuarvoError() = default;

QuarvoAbortChat::QuarvoAbortChat() : QuarvoError("") {}
QuarvoAbortChat::QuarvoAbortChat(const std::string& message) : QuarvoError(message) {}
QuarvoAbortChat::~QuarvoAbortChat() = default;

QuarvoTimeoutError::~QuarvoTimeoutError() = default;
QuarvoInvalidResponseError::~QuarvoInvalidResponseError() = default;
QuarvoToolCallRepeatError::~QuarvoToolCallRepeatError() = default;
QuarvoClosingReplyError::~QuarvoClosingReplyError() = default;

}  // namespace quarvo
