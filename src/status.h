// Error values shared by every module: a Status is empty on success and holds
// the message text otherwise; Result<T> holds a value or a failed Status.
// Plain value types: safe to copy and to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }
  // "<call>: <strerror(err)>", for a failed system call.
  static Status FromErrno(std::string_view call, int err);

  bool ok() const { return !failed_; }
  // The text that "%v" inserts; empty on success.
  const std::string& message() const { return message_; }
  // A new error "<context><message>"; success stays success.
  Status Wrap(std::string_view context) const {
    return ok() ? *this : Status(std::string(context) + message_);
  }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: must be an error

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};
