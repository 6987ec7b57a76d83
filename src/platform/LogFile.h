// The diagnostic log: a file per program under the user's state directory that keeps what a
// person cannot see on a desktop (stderr goes nowhere there): the debug lines and the details
// of errors (which file, which URL, libcurl's text, the HTTP status, errno). Process-wide;
// every function here may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velquin {

// The updater's state directory: $XDG_STATE_HOME/velquin-update, with ~/.local/state for
// XDG_STATE_HOME when it is unset, empty or not absolute; the log lies in it, and the kept
// manifests below it. Empty when there is no home directory to put it in. Not made here.
std::string StateDirectory();

// The log of a program: $XDG_STATE_HOME/velquin-update/<program>.log, with ~/.local/state for
// XDG_STATE_HOME when it is unset, empty or not absolute. Empty when there is no home
// directory to put it in.
std::string LogFilePath(std::string_view program);

// Opens the program's log for appending (closing a log opened before) and writes a line that
// marks the start of this run with the time and the process id. Missing directories are made
// with mode 0700, a new file with 0600; a link or anything but a regular file in the log's
// place is refused. A log beyond kLogRotateBytes is rotated first: <program>.log becomes
// <program>.log.1, .1 becomes .2, .2 becomes .3, and the old .3 goes. False when no log could
// be opened; the program then runs without one.
bool OpenLogFile(std::string_view program);
// Closes the log; later lines go nowhere.
void CloseLogFile();

// Writes text to the log as one line (line breaks inside become spaces, other control
// characters are escaped as EscapeControls escapes them), in one write, with
// the time and the process id before it. Nothing happens when no log is open. The log is
// rotated as above once a line takes it beyond kLogRotateBytes.
void LogDetail(std::string_view text);

inline constexpr long kLogRotateBytes = 256 * 1024;
inline constexpr int kLogKeptFiles = 3;  // <program>.log.1 .. .3

}  // namespace velquin
