// Socket errors in one wording on every platform. Messages that name a
// system's reason (the listener's, the accept loop's) read the same on
// Windows as on Linux: "bind: address already in use", not Winsock's own
// sentence. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kerbday {

// The Linux (glibc) wording, lower case first, of the condition a Winsock
// error code names (10048, WSAEADDRINUSE: "address already in use"); empty
// for a code without a POSIX counterpart.
std::string_view posixWording(int winsockCode);

// The reason for a failed socket call, from the system's error code (errno
// on POSIX, a Winsock code on Windows), starting in lower case.
std::string socketErrorText(int code);

// The glibc wording, lower case first, of the condition a Winsock code from
// getaddrinfo names (11002, WSATRY_AGAIN: "temporary failure in name
// resolution"); empty for a code that is no lookup failure.
std::string_view lookupWording(int winsockCode);

// The reason getaddrinfo gave for a failed lookup, from its result (an EAI_
// value on POSIX, a Winsock code on Windows), starting in lower case.
std::string lookupErrorText(int code);

}  // namespace kerbday
