// Error values. An Error is either empty (no error) or carries a message.
// Every Error made by the constructor has an identity of its own; copies
// share it, so a well-known error (end of stream, "no data") is recognised
// with == on the value itself, never by comparing messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kerbday {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message)
      : msg_(std::make_shared<const std::string>(std::move(message))) {}

  explicit operator bool() const { return msg_ != nullptr; }

  // The message; the empty text when there is no error.
  const std::string& message() const {
    static const std::string none;
    return msg_ ? *msg_ : none;
  }

  // Identity, not text: two errors with equal messages made apart differ.
  friend bool operator==(const Error& a, const Error& b) { return a.msg_ == b.msg_; }

 private:
  std::shared_ptr<const std::string> msg_;
};

// The end of a byte stream. Readers return exactly this value at the end.
const Error& errEOF();

}  // namespace kerbday
