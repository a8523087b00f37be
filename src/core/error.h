// Errors are values: every fallible call returns Result<T> / Status holding an Error whose text
// already carries the whole cause chain ("read config /x: open /x: no such file or directory").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tamro::core {

// A non-2xx answer of the backend.
struct StatusError {
  std::string path;
  int status_code = 0;
  std::string status;  // "404 Not Found"
  std::string body;    // first 4096 bytes, trimmed

  std::string text() const { return path + " returned " + status + ": " + body; }
};

class Error {
 public:
  enum class Kind { Plain, Canceled, DeadlineExceeded, Status };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Plain) : message_(std::move(message)), kind_(kind) {}

  static Error canceled() { return Error("context canceled", Kind::Canceled); }
  static Error deadline_exceeded() { return Error("context deadline exceeded", Kind::DeadlineExceeded); }
  static Error status(StatusError se) {
    Error e(se.text(), Kind::Status);
    e.status_ = std::make_shared<const StatusError>(std::move(se));
    return e;
  }

  const std::string& message() const { return message_; }
  // Kind of the innermost cause: wrapping keeps it, like errors.Is / errors.As through %w.
  Kind kind() const { return kind_; }
  bool is_canceled() const { return kind_ == Kind::Canceled; }
  bool is_deadline_exceeded() const { return kind_ == Kind::DeadlineExceeded; }
  bool is_context_error() const { return is_canceled() || is_deadline_exceeded(); }
  const StatusError* status_error() const { return status_.get(); }
  int status_code() const { return status_ ? status_->status_code : 0; }

  // "prefix: cause", keeping the cause's kind and status record.
  Error wrap(std::string_view prefix) const {
    Error e = *this;
    e.message_ = std::string(prefix) + ": " + message_;
    return e;
  }

 private:
  std::string message_;
  Kind kind_ = Kind::Plain;
  std::shared_ptr<const StatusError> status_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Text of errno, as the C library words it ("no such file or directory" style is not needed;
// strerror's text is what operators know on Linux).
std::string errno_text(int err);

}  // namespace tamro::core
