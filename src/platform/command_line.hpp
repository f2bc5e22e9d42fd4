// The words of the process's command line as UTF-8 text, for start-up to
// parse. Called once, on the main thread.
#pragma once

#include <string>
#include <vector>

namespace kerbday {

// The command line's words, the invocation name first. On Windows these are
// the wide words that wmain receives, converted from UTF-16 (an unpaired
// surrogate becomes U+FFFD): the C runtime's narrow argv is in the ANSI code
// page, which changes or drops every character it cannot hold. Elsewhere
// they are argv's bytes, unchanged.
#ifdef _WIN32
std::vector<std::string> commandLineWords(int argc, wchar_t** argv);
#else
std::vector<std::string> commandLineWords(int argc, char** argv);
#endif

}  // namespace kerbday
