// Errors are values: every fallible call returns Result<T> / Status holding an Error whose text
// already carries the whole cause chain ("read config /x: open /x: no such file or directory").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tamro::core {

// A record attached to an error by the code that made it, for callers that test for it by type
// (like errors.As through %w); for example the record of an HTTP answer outside 2xx.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  enum class Kind { Plain, Canceled, DeadlineExceeded };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Plain) : message_(std::move(message)), kind_(kind) {}

  static Error canceled() { return Error("context canceled", Kind::Canceled); }
  static Error deadline_exceeded() { return Error("context deadline exceeded", Kind::DeadlineExceeded); }
  // An error about an HTTP answer with this status code, carrying the producer's own record.
  static Error with_detail(std::string message, int status_code, std::shared_ptr<const ErrorDetail> detail) {
    Error e(std::move(message));
    e.status_code_ = status_code;
    e.detail_ = std::move(detail);
    return e;
  }

  const std::string& message() const { return message_; }
  // Kind of the innermost cause: wrapping keeps it, like errors.Is / errors.As through %w.
  Kind kind() const { return kind_; }
  bool is_canceled() const { return kind_ == Kind::Canceled; }
  bool is_deadline_exceeded() const { return kind_ == Kind::DeadlineExceeded; }
  bool is_context_error() const { return is_canceled() || is_deadline_exceeded(); }
  // HTTP status code of the answer the error is about; 0 when it is about none.
  int status_code() const { return status_code_; }
  // The attached record when it is a T; null otherwise.
  template <class T>
  const T* detail() const {
    return dynamic_cast<const T*>(detail_.get());
  }

  // "prefix: cause", keeping the cause's kind, status code and record.
  Error wrap(std::string_view prefix) const {
    Error e = *this;
    e.message_ = std::string(prefix) + ": " + message_;
    return e;
  }

  // The same error with every occurrence of `secret` in its text replaced by "[REDACTED]"; unchanged
  // when the secret is empty.
  Error redacted(std::string_view secret) const;

 private:
  std::string message_;
  Kind kind_ = Kind::Plain;
  int status_code_ = 0;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Text of errno, as the C library words it ("no such file or directory" style is not needed;
// strerror's text is what operators know on Linux).
std::string errno_text(int err);

// "<op> <path>: <errno text>", the shape of every file-system failure ("open /x: permission denied").
Error os_error(std::string_view op, std::string_view path, int err);

}  // namespace tamro::core
