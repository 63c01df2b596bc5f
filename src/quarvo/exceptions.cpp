#include "quarvo/exceptions.hpp"

namespace quarvo {

QuarvoError::~QuarvoError() = default;

}  // namespace quarvo
