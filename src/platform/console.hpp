// What the console can show. The terminal test runs once per process.
#pragma once

#include <string_view>

namespace kerbday {

// False when TERM is exactly "dumb"; otherwise true only when standard output
// is an interactive console or a Cygwin/MSYS pseudo-terminal. Decided at the
// first call and kept.
bool terminalAllowsColor();

// Whether a pipe's name, as Windows reports it for a handle, is that of a
// Cygwin or MSYS pseudo-terminal: split at every "-" into at least five parts,
// the first "\msys" or "\cygwin", the second not empty, the third beginning
// with "pty", the fourth "from" or "to", the fifth "master".
bool isCygwinPtyName(std::string_view pipeName);

}  // namespace kerbday
