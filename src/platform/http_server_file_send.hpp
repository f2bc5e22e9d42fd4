// Large answer bodies kept in memory, sent from a copy of them in an
// anonymous memory file: the kernel hands the file's pages on to the socket
// rather than copying the bytes once more. Linux only; elsewhere nothing is
// sent this way. Any thread; each keeps its own copy of the last text it
// sent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/http_server_socket.hpp"

namespace kerbday::httpd {

// Whether this system sends from file copies at all.
#ifdef __linux__
inline constexpr bool fileSendWorks = true;
#else
inline constexpr bool fileSendWorks = false;
#endif
// Bodies from this size on are worth the file's extra system call.
inline constexpr std::size_t fileSendFrom = 16 * 1024;

// Sends (*text)[from, end) to the non-blocking socket s from the calling
// thread's file copy of *text, made first if the thread's copy is of another
// text. text must not change while it lives. Returns how many bytes were
// sent: 0 when the socket takes none now, has failed, or no copy could be
// made; the caller sends whatever is left as it would have.
std::size_t sendFromFileCopy(NativeSocket s, const std::shared_ptr<const std::string>& text,
                             std::size_t from);

}  // namespace kerbday::httpd
