/*
 * Builds error values: turns an errno number into the system's text plus the number, and chains
 * errors so that each added context becomes the outer error while the previous one becomes its
 * shared, immutable cause.
 */
#include "util/error.h"

#include <cstring>
#include <fmt/format.h>

namespace sandbox {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

Error Error::from_errno(int err) {
  Error e(os_error_text(err));
  e.errno_ = err;
  return e;
}

Error Error::context(std::string message) && {
  Error outer(std::move(message));
  // The rvalue overload moves this error into the cause, so the chain below it is not copied.
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

Error Error::context(std::string message) const& {
  Error outer(std::move(message));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

std::vector<std::string> Error::cause_messages() const {
  std::vector<std::string> out;
  // Walks the cause links outward to inward and stops at the first error that has no cause.
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) out.push_back(c->message_);
  return out;
}

}  // namespace sandbox
