// Paths and directories as the update needs them. Any thread: plain functions over the file
// system, without state of their own.
#pragma once

#include <string>

namespace velquin {

// True when the path names something that exists (a file, a directory, or a symbolic link
// whose target exists).
bool PathExists(const std::string& path);
// True when the path names an existing directory, following symbolic links.
bool IsDirectory(const std::string& path);

// Creates every missing directory on the path, outermost first, with mode 0755 less the
// umask. Backslashes count as "/", and the last component is a directory too, with or
// without a final "/". True when every directory on the path exists afterwards; an empty path
// is true. Stops at the first level that can neither be found as a directory nor created.
bool CreateDirectoryTree(std::string path);

// Turns every backslash into "/" and, when appendSlash is set, appends "/" unless the path
// already ends with one. An empty path stays empty.
void NormalizePath(std::string& path, bool appendSlash);
// Turns every backslash into "/"; nothing is escaped, removed or appended.
void NormalizeUrl(std::string& url);

}  // namespace velquin
