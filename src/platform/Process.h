// What the process knows of itself: its executable, its current directory, and the debug
// output. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace velquin {

// The directory of the running executable with a trailing "/"; empty when unknown.
std::string ExecutableDirectory();

bool SetCurrentDirectory(const std::string& directory);

// Raises the soft limit of open files to the hard limit: an update of many files holds a
// descriptor for each transfer and temporary file at once. Returns the new soft limit.
unsigned long RaiseOpenFilesLimit();

// Gives the memory the allocator holds free back to the system, after a large structure was
// freed between allocations that stay. glibc keeps such memory for later allocations of the
// thread that freed it, and counts it as the process's for good when that thread makes few.
// True when some was given back; does nothing with another C library.
bool ReleaseFreeMemory();

// The identity of the running boot of the system (a random text the kernel makes at each
// start), read once; empty when unknown. Two equal identities mean that no restart, and so no
// power cut, came between: what a process wrote to a file is then there, synced or not.
const std::string& BootId();

// Writes one diagnostic record as one line on stderr, in a single write so that records of
// several threads do not mix, and to the diagnostic log when one is open (see LogFile.h;
// LogDetail writes to the log alone). Control characters are escaped (EscapeControls).
void OutputDebugLine(std::string_view text);
// The terminal faces keep stderr for what a person should read: from this call on, diagnostic
// records go to the log alone. Any thread; set once at start-up, before any thread writes one.
void KeepDebugLinesOffStderr();


}  // namespace velquin
