#pragma once
// The general error value: a message and an optional cause, forming a chain.
// Adding context makes a new error whose message is the context and whose cause is the old error.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An operating-system error: "<strerror text> (os error N)".
  static Error from_errno(int err);

  // Wraps this error under a context message; this error becomes the first cause.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // The outermost message alone (what a client sees).
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The os error number when this value was made by from_errno, else 0.
  int os_errno() const { return errno_; }

  // Messages of the causes, outermost first, not including this error's own message.
  std::vector<std::string> cause_messages() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

// "<description> (os error N)", the system's text for an error number.
std::string os_error_text(int err);

}  // namespace sandbox
