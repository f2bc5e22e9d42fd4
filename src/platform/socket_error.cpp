/*
 * Turns numeric socket and lookup error codes into short reasons that start in lower case. Two
 * fixed tables map Winsock codes to wording, and posixWording and lookupWording search them on
 * every platform. On Windows the text functions try their tables first and fall back to the
 * system's own message, then to the bare number; elsewhere they take the C library's text and only
 * lower its first letter.
 */
#include "platform/socket_error.hpp"

#include <array>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <netdb.h>
#endif

namespace kerbday {

namespace {

// Only an ASCII capital is changed, by range and not by locale: "Connection refused" becomes
// "connection refused".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Winsock's codes are plain numbers, so the table builds on every platform
// and its texts can be checked against glibc's.
constexpr std::array<std::pair<int, std::string_view>, 19> kWinsock{{
    {10004, "interrupted system call"},               // WSAEINTR
    {10013, "permission denied"},                     // WSAEACCES
    {10014, "bad address"},                           // WSAEFAULT
    {10022, "invalid argument"},                      // WSAEINVAL
    {10024, "too many open files"},                   // WSAEMFILE
    {10035, "resource temporarily unavailable"},      // WSAEWOULDBLOCK
    {10038, "socket operation on non-socket"},        // WSAENOTSOCK
    {10047, "address family not supported by protocol"},  // WSAEAFNOSUPPORT
    {10048, "address already in use"},                // WSAEADDRINUSE
    {10049, "cannot assign requested address"},       // WSAEADDRNOTAVAIL
    {10050, "network is down"},                       // WSAENETDOWN
    {10051, "network is unreachable"},                // WSAENETUNREACH
    {10053, "software caused connection abort"},      // WSAECONNABORTED
    {10054, "connection reset by peer"},              // WSAECONNRESET
    {10055, "no buffer space available"},             // WSAENOBUFS
    {10057, "transport endpoint is not connected"},   // WSAENOTCONN
    {10060, "connection timed out"},                  // WSAETIMEDOUT
    {10061, "connection refused"},                    // WSAECONNREFUSED
    {10065, "no route to host"},                      // WSAEHOSTUNREACH
}};

// getaddrinfo's results on Windows are Winsock codes.
constexpr std::array<std::pair<int, std::string_view>, 7> kLookup{{
    {11002, "temporary failure in name resolution"},        // WSATRY_AGAIN, EAI_AGAIN
    {11003, "non-recoverable failure in name resolution"},  // WSANO_RECOVERY, EAI_FAIL
    {8, "memory allocation failure"},                       // WSA_NOT_ENOUGH_MEMORY, EAI_MEMORY
    {10047, "ai_family not supported"},                     // WSAEAFNOSUPPORT, EAI_FAMILY
    {10109, "servname not supported for ai_socktype"},      // WSATYPE_NOT_FOUND, EAI_SERVICE
    {10022, "bad value for ai_flags"},                      // WSAEINVAL, EAI_BADFLAGS
    {10044, "ai_socktype not supported"},                   // WSAESOCKTNOSUPPORT, EAI_SOCKTYPE
}};

// A linear search in which the first entry with the code wins. An empty view means not found, so
// no table may hold an empty text.
template <std::size_t N>
std::string_view wordingIn(const std::array<std::pair<int, std::string_view>, N>& table, int winsockCode) {
  for (const auto& [code, text] : table)
    if (code == winsockCode) return text;
  return {};
}

}  // namespace

std::string_view lookupWording(int winsockCode) { return wordingIn(kLookup, winsockCode); }

std::string_view posixWording(int winsockCode) { return wordingIn(kWinsock, winsockCode); }

#ifdef _WIN32

std::string socketErrorText(int code) {
  if (std::string_view w = posixWording(code); !w.empty()) return std::string(w);
  char buf[256];
  // Without FORMAT_MESSAGE_IGNORE_INSERTS a message with placeholders would want arguments, and
  // none are passed here. On failure the call returns 0, which makes s empty and leads to the
  // numbered text below.
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buf, sizeof buf, nullptr);
  std::string s(buf, n);
  // System messages tend to end in a period and a line break; all of that goes, so the reason can
  // stand inside a longer line.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
    s.pop_back();
  if (s.empty()) s = "winsock error " + std::to_string(code);
  return lowerFirst(std::move(s));
}

std::string lookupErrorText(int code) {
  // The lookup table must come first: 10047 is in both tables and means "ai_family not supported"
  // here, not "address family not supported by protocol". A code it lacks, such as 10060, still
  // gets "connection timed out" from socketErrorText.
  if (std::string_view w = lookupWording(code); !w.empty()) return std::string(w);
  return socketErrorText(code);
}

#else

std::string socketErrorText(int code) { return lowerFirst(std::strerror(code)); }

std::string lookupErrorText(int code) { return lowerFirst(::gai_strerror(code)); }

#endif

}  // namespace kerbday
