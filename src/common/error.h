// Error is the one error type of the agent: a composed message (the exact text callers show) and,
// when it wraps another error, that cause, so callers can walk the chain and find typed details
// (the exit status of a child, the errno of a file operation). Functions that can fail return
// Result<T> or Status; nothing throws across our own interfaces.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace norvane::common {

// Typed facts attached to an error, found again with Error::find<Detail>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// The exit of a child process that did not succeed: code is the exit status, or -1 when a signal
// ended it (signal is then the signal number).
struct ExitStatus : ErrorDetail {
  int code = -1;
  int signal = 0;
  ExitStatus(int c, int s) : code(c), signal(s) {}
};

// The errno of a failed system call (file operations, process start).
struct SystemError : ErrorDetail {
  int err = 0;
  explicit SystemError(int e) : err(e) {}
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The "%w" form: the caller composes the whole text; the cause stays available.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // Walks this error and its causes and returns the first detail of type D, or nullptr.
  template <class D>
  const D* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const D*>(e->detail())) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// std::expected with [[nodiscard]]: a failure cannot be dropped by accident; `(void)f()` says
// that it is dropped on purpose. It converts to and from std::expected<T, Error>.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

// Shorthands: `return Fail("server_url is required");`, `return Wrap("failed to read config: ", err);`
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
// prefix + cause.message(), cause kept: the "prefix: %w" pattern.
inline Error Wrapped(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.message();
  return Error(std::move(text), std::move(cause));
}
inline std::unexpected<Error> Wrap(std::string_view prefix, Error cause) {
  return std::unexpected(Wrapped(prefix, std::move(cause)));
}
inline Status Ok() { return {}; }

}  // namespace norvane::common

namespace norvane {
using common::Error;
using common::Fail;
using common::Ok;
using common::Result;
using common::Status;
using common::Wrap;
using common::Wrapped;
}  // namespace norvane
