#include "quarvo/exceptions.hpp"

namespace quarvo {

QuarvoError::~QuarvoError() = default;
QuarvoClosingReplyError::~QuarvoClosingReplyError() = default;

}  // namespace quarvo
