#include "platform/socket_error.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <netdb.h>
#endif

namespace kerbday {
namespace {

#ifdef _WIN32

TEST(SocketError, WinsockCodesReadAsOnLinux) {
  const struct { int code; const char* want; } cases[] = {
      {10048, "address already in use"}, {10049, "cannot assign requested address"},
      {10013, "permission denied"}, {10061, "connection refused"}, {10054, "connection reset by peer"}};
  for (const auto& c : cases) EXPECT_EQ(socketErrorText(c.code), c.want) << c.code;
  // A code without a POSIX counterpart keeps the system's own sentence.
  std::string other = socketErrorText(10093);  // WSANOTINITIALISED
  EXPECT_FALSE(other.empty());
  EXPECT_TRUE(other[0] < 'A' || other[0] > 'Z') << other;
  EXPECT_NE(other.back(), '.') << other;
}

// getaddrinfo's failures on Windows are Winsock codes, which gai_strerror
// words as sentences of their own ("Nonauthoritative host not found. ").
TEST(SocketError, LookupFailuresReadAsOnLinux) {
  const struct { int code; const char* want; } cases[] = {
      {11002, "temporary failure in name resolution"},        // EAI_AGAIN
      {11003, "non-recoverable failure in name resolution"},  // EAI_FAIL
      {8, "memory allocation failure"},                       // EAI_MEMORY
      {10047, "ai_family not supported"},                     // EAI_FAMILY
      {10109, "servname not supported for ai_socktype"},      // EAI_SERVICE
      {10022, "bad value for ai_flags"},                      // EAI_BADFLAGS
      {10044, "ai_socktype not supported"},                   // EAI_SOCKTYPE
  };
  for (const auto& c : cases) EXPECT_EQ(lookupErrorText(c.code), c.want) << c.code;
}

#else

// Winsock codes and the errno of the same condition: a Windows build words
// its listener and connection errors as the Linux build does.
const struct { int winsock, posix; } kSameCondition[] = {
    {10048, EADDRINUSE}, {10049, EADDRNOTAVAIL}, {10013, EACCES}, {10061, ECONNREFUSED},
    {10054, ECONNRESET}, {10053, ECONNABORTED}, {10060, ETIMEDOUT}, {10024, EMFILE},
    {10055, ENOBUFS}, {10065, EHOSTUNREACH}, {10051, ENETUNREACH}, {10035, EAGAIN},
    {10004, EINTR}, {10014, EFAULT}, {10022, EINVAL}, {10038, ENOTSOCK}, {10047, EAFNOSUPPORT},
    {10050, ENETDOWN}, {10057, ENOTCONN},
};

TEST(SocketError, WinsockWordingIsGlibcs) {
  for (const auto& c : kSameCondition) {
    std::string glibc = std::strerror(c.posix);
    glibc[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(glibc[0])));
    EXPECT_EQ(posixWording(c.winsock), glibc) << c.winsock;
    EXPECT_EQ(socketErrorText(c.posix), glibc) << c.posix;
  }
  EXPECT_EQ(posixWording(10093), "");  // WSANOTINITIALISED: no counterpart
}

// getaddrinfo's Winsock codes and the EAI_ value of the same condition.
TEST(SocketError, LookupWordingIsGlibcs) {
  const struct { int winsock, eai; } cases[] = {
      {11002, EAI_AGAIN}, {11003, EAI_FAIL},   {8, EAI_MEMORY},        {10047, EAI_FAMILY},
      {10109, EAI_SERVICE}, {10022, EAI_BADFLAGS}, {10044, EAI_SOCKTYPE},
  };
  for (const auto& c : cases) {
    std::string glibc = ::gai_strerror(c.eai);
    glibc[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(glibc[0])));
    EXPECT_EQ(lookupWording(c.winsock), glibc) << c.winsock;
    EXPECT_EQ(lookupErrorText(c.eai), glibc) << c.eai;
  }
  EXPECT_EQ(lookupWording(10093), "");
}

#endif

}  // namespace
}  // namespace kerbday
