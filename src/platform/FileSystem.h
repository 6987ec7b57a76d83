// Paths, directories and whole-file reads and writes as the programs need them. Any thread:
// plain functions over the file system, without state of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velquin {

// True when the path names something that exists (a file, a directory, or a symbolic link
// whose target exists).
bool PathExists(const std::string& path);
// True when the path names an existing directory, following symbolic links.
bool IsDirectory(const std::string& path);

// Creates every missing directory on the path, outermost first, with mode (0755 unless given)
// less the umask; directories that exist keep theirs. Backslashes count as "/", and the last
// component is a directory too, with or without a final "/". True when every directory on the
// path exists afterwards; an empty path is true. Stops at the first level that can neither be
// found as a directory nor created.
bool CreateDirectoryTree(std::string path, mode_t mode = 0755);

// Turns every backslash into "/" and, when appendSlash is set, appends "/" unless the path
// already ends with one. An empty path stays empty.
void NormalizePath(std::string& path, bool appendSlash);
// Turns every backslash into "/"; nothing is escaped, removed or appended.
void NormalizeUrl(std::string& url);

// Writes all of bytes to fd, continuing after short writes and after EINTR. True when every
// byte was written; otherwise false with errno from the failing write (EIO when a write made
// no progress without saying why).
bool WriteAll(int fd, std::string_view bytes);

// What ReadWholeFile accepts.
enum class ReadFrom {
  // Regular files only, opened without blocking: a FIFO or device in the file's place can
  // neither hold the open nor feed endless bytes. For files the program keeps itself.
  RegularFile,
  // Anything that can be read to its end, a pipe or /dev/stdin included (the open and the
  // reads may block). For files a person names on the command line.
  AnyFile,
};

// The whole content of the file, at most limit bytes. nullopt with errno set when it cannot
// be opened or read (EISDIR for a directory, EINVAL for another file that is not regular
// where only regular files are read, EFBIG when it holds more than limit bytes).
std::optional<std::string> ReadWholeFile(const std::string& path, size_t limit,
                                         ReadFrom from = ReadFrom::RegularFile);

// The same, for the file `name` in the directory open as dir (AT_FDCWD: as ReadWholeFile).
std::optional<std::string> ReadWholeFileAt(int dir, const std::string& name, size_t limit,
                                           ReadFrom from = ReadFrom::RegularFile);

}  // namespace velquin
