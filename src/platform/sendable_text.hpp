// An immutable text the HTTP server can send without copying it into the
// socket: besides the bytes in memory it keeps them in a sealed anonymous
// file, which the server hands to sendfile as a static file server does.
#pragma once

#include <string>
#include <string_view>

namespace kerbday {

class SendableText {
 public:
  // Keeps text. Without a file (the system refuses one, or has no anonymous
  // files) the text is still whole and goes out by copy: file() is -1.
  explicit SendableText(std::string text);
  ~SendableText();
  SendableText(const SendableText&) = delete;
  SendableText& operator=(const SendableText&) = delete;

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  // A read-only descriptor of a file holding exactly view(), sealed against
  // every change; or -1.
  int file() const { return fd_; }

 private:
  std::string text_;
  int fd_ = -1;
};

}  // namespace kerbday
