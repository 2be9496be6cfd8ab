// Errors are values: a message for people, and the inner error it wraps so
// callers can still test for the cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix" + inner's message, keeping inner reachable.
  static Error wrap(std::string prefix, Error inner) {
    Error e(prefix + inner.message_);
    e.inner_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* inner() const { return inner_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> inner_;
};

// "An error or none".
using MaybeError = std::optional<Error>;
