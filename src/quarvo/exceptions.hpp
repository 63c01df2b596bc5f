#pragma once

#include <stdexcept>

namespace quarvo {

// Base of the errors that unwind a whole request. Ordinary failures are caught
// where they happen; these propagate to the step that started the request.
class QuarvoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~QuarvoError() override;
};

// A model kept handing in closing replies that do not fit the reply model.
class QuarvoClosingReplyError : public QuarvoError {
 public:
  using QuarvoError::QuarvoError;
  ~QuarvoClosingReplyError() override;
};

}  // namespace quarvo
