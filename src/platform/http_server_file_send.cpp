#include "platform/http_server_file_send.hpp"

#ifdef __linux__
#include <cerrno>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>
#endif

#include "platform/per_thread.hpp"

namespace kerbday::httpd {

#ifdef __linux__

namespace {

// A thread's file copy of one text. The weak reference keeps the text's
// control block, so no other text can be taken for it while it is held; the
// text's address tells apart texts that share an owner (aliasing pointers).
struct FileCopy {
  std::weak_ptr<const std::string> of;
  const std::string* text = nullptr;
  int fd = -1;
  FileCopy() = default;
  FileCopy(const FileCopy&) = delete;
  FileCopy& operator=(const FileCopy&) = delete;
  ~FileCopy() { drop(); }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool isOf(const std::shared_ptr<const std::string>& t) const {
    return t.get() == text && !of.owner_before(t) && !t.owner_before(of);
  }
};

// A new file holding bytes, or -1.
int fileOf(const std::string& bytes) {
  int fd = ::memfd_create("kerbday-answer", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    at += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

std::size_t sendFromFileCopy(NativeSocket s, const std::shared_ptr<const std::string>& text,
                             std::size_t from) {
  FileCopy& copy = perThread<FileCopy>();
  if (!copy.isOf(text)) {
    // A text no copy could be made of is remembered too, so as not to
    // try again for every answer.
    copy.drop();
    copy.of = text;
    copy.text = text.get();
    copy.fd = fileOf(*text);
  }
  if (copy.fd < 0 || from >= text->size()) return 0;
  off_t offset = static_cast<off_t>(from);
  for (;;) {
    ssize_t n = ::sendfile(s, copy.fd, &offset, text->size() - from);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

#else

std::size_t sendFromFileCopy(NativeSocket, const std::shared_ptr<const std::string>&, std::size_t) {
  return 0;
}

#endif

}  // namespace kerbday::httpd
