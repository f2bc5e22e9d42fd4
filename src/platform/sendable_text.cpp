/*
 * Copies a text into an anonymous in-memory file and seals it when a SendableText is built, and
 * closes the descriptor when the object is destroyed.
 */
#include "platform/sendable_text.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kerbday {

namespace {

#ifdef __linux__
// A sealed file holding text, or -1.
int sealedFile(std::string_view text) {
  int fd = ::memfd_create("kerbday-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Sealing comes after the writes, because F_SEAL_WRITE would refuse them; F_SEAL_SEAL then fixes
  // the set of seals. The file offset stays at the end of the text.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
#else
int sealedFile(std::string_view) { return -1; }
#endif

}  // namespace

SendableText::SendableText(std::string text) : text_(std::move(text)) {
  if (!text_.empty()) fd_ = sealedFile(text_);
}

SendableText::~SendableText() {
#ifdef __linux__
  if (fd_ >= 0) ::close(fd_);
#endif
}

}  // namespace kerbday
