// Errors are values: a message for people, context prepended on the way up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix" + inner's message. The inner error stays reachable, so a caller
  // can still test for the cause behind the context.
  static Error wrap(std::string_view prefix, Error inner) {
    Error e(std::string(prefix) + inner.message_);
    e.inner_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& message() const { return message_; }
  // The wrapped error, or null for an error that wraps none.
  const Error* inner() const { return inner_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> inner_;
};

// "An error or none". Nodiscard as a type, so a call that drops one fails to
// build: every result is handled, carried up, or cast to void with a reason.
class [[nodiscard]] MaybeError : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  using std::optional<Error>::operator=;
};
