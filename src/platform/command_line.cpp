#include "platform/command_line.hpp"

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

#else

std::vector<std::string> commandLineWords(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

#endif

}  // namespace kerbday
