// The words of the process's command line and the values of its environment
// as UTF-8 text, for start-up to read. Called on the main thread, before any
// other thread exists.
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

// The value of the environment variable name (ASCII), or the empty text when
// it is unset. On Windows it is read in UTF-16 and converted, for the reason
// above; elsewhere it is getenv's bytes.
std::string environmentText(const char* name);

}  // namespace kerbday
