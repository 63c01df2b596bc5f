#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// Base of the errors that unwind a whole request. Ordinary failures are caught
// where they happen; these propagate to the step that started the request.
// A cause travels as a std::nested_exception (raise with std::throw_with_nested).
class QuarvoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~QuarvoError() override;
};

// Ends the chat turn: the goal-launch tool has started a goal in the background.
class QuarvoAbortChat : public QuarvoError {
 public:
  QuarvoAbortChat();
  explicit QuarvoAbortChat(const std::string& message);
  ~QuarvoAbortChat() override;
};

// A relay call ran out of time.
class QuarvoTimeoutError : public QuarvoError {
 public:
  using QuarvoError::QuarvoError;
  ~QuarvoTimeoutError() override;
};

// A model sent too many consecutive replies without a valid tool call.
class QuarvoInvalidResponseError : public QuarvoError {
 public:
  using QuarvoError::QuarvoError;
  ~QuarvoInvalidResponseError() override;
};

// A model asked for the same tool call too many times in a row.
class QuarvoToolCallRepeatError : public QuarvoError {
 public:
  using QuarvoError::QuarvoError;
  ~QuarvoToolCallRepeatError() override;
};

// A model kept handing in closing replies that do not fit the reply model.
class QuarvoClosingReplyError : public QuarvoError {
 public:
  using QuarvoError::QuarvoError;
  ~QuarvoClosingReplyError() override;
};

// The message of a caught error ("unknown error" for one that is no std::exception).
std::string message_of(const std::exception_ptr& error);

}  // namespace quarvo

QUARVO_EXPORT_END
