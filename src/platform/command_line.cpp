/*
 * Gives start-up its words and environment values as std::string, through one UTF-8 converter for
 * wide text on Windows and by plain byte copies elsewhere.
 */
#include "platform/command_line.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#endif

namespace kerbday {

#ifdef _WIN32

namespace {

std::string utf8FromWide(const wchar_t* w) {
  const int wideLen = static_cast<int>(std::wcslen(w));
  if (wideLen == 0) return {};
  // The first call only measures and the second fills. Since wideLen leaves out the terminator, so
  // does len, and no stray NUL ends up in the result.
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, wideLen, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, wideLen, out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> commandLineWords(int argc, wchar_t** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.push_back(utf8FromWide(argv[i]));
  return words;
}

std::string environmentText(const char* name) {
  std::wstring wideName;
  // Widening char by char is right only for ASCII names; a multi-byte UTF-8 character would become
  // several wrong wide ones.
  for (const char* c = name; *c != '\0'; ++c) wideName.push_back(static_cast<wchar_t>(*c));
  const wchar_t* v = ::_wgetenv(wideName.c_str());
  return v != nullptr ? utf8FromWide(v) : std::string();
}

#else

std::vector<std::string> commandLineWords(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string environmentText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

#endif

}  // namespace kerbday
