// Status: the result of a station operation that can fail, with the reason
// a person reads ("cannot open records.sqlite: database is locked"). Every
// room returns it (or StatusOr<T> when there is a value) instead of a bool
// and an out-string; a caller either changes the outcome, shows it as a
// warning event or traces it, and never drops it: both are [[nodiscard]].
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace station {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status Ok() { return Status(); }
  static Status Error(std::string message) {
    // An empty reason would read as success: give it one.
    return Status(message.empty() ? std::string("unknown error") : std::move(message));
  }

  bool ok() const { return !message_; }
  explicit operator bool() const { return ok(); }
  // Empty for success.
  const std::string& message() const {
    static const std::string none;
    return message_ ? *message_ : none;
  }
  // The same failure with `context` before it ("records: " + reason).
  Status Prefixed(const std::string& context) const {
    return ok() ? *this : Error(context + *message_);
  }

 private:
  explicit Status(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> message_;
};

template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = Status::Error("no value");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace station
