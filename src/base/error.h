// Errors are values: a message for people, context prepended on the way up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix" + inner's message.
  static Error wrap(std::string_view prefix, Error inner) {
    inner.message_.insert(0, prefix);
    return inner;
  }

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// "An error or none". Nodiscard as a type, so a call that drops one fails to
// build: every result is handled, carried up, or cast to void with a reason.
class [[nodiscard]] MaybeError : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  using std::optional<Error>::operator=;
};
