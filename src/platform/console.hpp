// The console: standard error as a byte stream, the local clock's offset from
// UTC, and whether the console can show colours. Every operating-system call
// the logger needs lives here.
#pragma once

#include <chrono>
#include <string_view>

namespace kerbday {

// Writes bytes to standard error in one write call (write(2), or WriteFile on
// Windows), unbuffered and untranslated: no CR is added before a line feed
// and escape sequences go out as they are. The outcome is ignored. On POSIX
// the writes of several threads never mix, also where one is longer than a
// pipe keeps together (PIPE_BUF).
void writeStandardError(std::string_view bytes);

// Makes a write to a pipe or socket whose reader has gone fail as a write
// (EPIPE) instead of ending the process with SIGPIPE, so a closed terminal or
// log pipe costs lines, not the service. Sets the process's disposition of
// SIGPIPE; nothing to do on Windows, where such a write only fails.
void ignoreBrokenPipes();

// Opens /dev/null on any of descriptors 0, 1 and 2 that the process was
// started without. Left closed, the next descriptor opened (a socket, say)
// would take the number, and log lines meant for standard error would go
// there. Nothing to do on Windows, whose standard handles are not reused.
void keepStandardStreamsOpen();

// The local zone's offset from UTC, in seconds east, at time t, by the zone's
// rules for that instant (daylight saving included).
int localUtcOffset(std::chrono::system_clock::time_point t);

// False when TERM is exactly "dumb"; otherwise true only when standard output
// is an interactive console or a Cygwin/MSYS pseudo-terminal. On Windows that
// is GetConsoleMode succeeding on the handle, or the handle being a pipe whose
// name passes isCygwinPtyName; on POSIX it is isatty, as no POSIX call reports
// a Cygwin pipe's name. Decided at the first call and kept; safe from any thread.
bool terminalAllowsColor();

// Whether a pipe's name, as Windows reports it for a handle, is that of a
// Cygwin or MSYS pseudo-terminal: split at every "-" into at least five parts,
// the first "\msys" or "\cygwin", the second not empty, the third beginning
// with "pty", the fourth "from" or "to", the fifth "master".
bool isCygwinPtyName(std::string_view pipeName);

}  // namespace kerbday
