// Reading a release directory, or a version's directory on the server, into what a manifest
// lists: regular files with their permission bits, and symbolic links whose target stays
// inside. Also the publisher's rules for links and permissions that `check` applies to a
// manifest. Main thread only: plain functions that print nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velquin::publish {

struct TreeEntry {
  std::string name;    // relative to the root, "/"-separated
  std::string source;  // where the bytes are read from: the file, or a link's final target
  uint64_t size = 0;   // of the bytes at source; 0 for a link to a directory
  unsigned mode = 0;   // permission bits (at most 0777) of the file at source
  std::string link;    // a link's target as readlink gives it; empty for a file
  bool linkToDirectory = false;
};

struct TreeOptions {
  // Every link counts as what it names: a file as that file, a directory as its contents.
  bool followLinks = false;
};

// A path that cannot be published, and why, in words that follow the quoted name.
struct Refusal {
  std::string name;
  std::string why;
};

struct Tree {
  std::vector<TreeEntry> entries;  // sorted by name
  std::vector<Refusal> refusals;   // sorted by name
  std::vector<std::string> skipped;  // names left out as before: neither file, directory nor link
};

// Walks root. False with a message only when a directory cannot be read; what cannot be
// published goes to tree.refusals: version.ini or preupdate.txt at the top, a file with a
// set-id or sticky bit, and (without followLinks) a link that is absolute, leaves root or
// dangles, or (with it) a dangling link or a loop of directory links.
bool ReadTree(const std::string& root, const TreeOptions& options, Tree& tree, std::string& error);

// What the updater gives a file without a mode attribute when it arrives new.
inline constexpr unsigned kPlainFileMode = 0644;

// The mode attribute an entry gets: the file's bits when they are not the plain 0644, or
// when the manifest being replaced listed a mode for this name (so a mode taken back to 0644
// reaches installations too). Otherwise none, which keeps the manifest as it always was.
std::optional<unsigned> ModeToList(unsigned bits, bool listedWithModeBefore);

// The name a link entry's target resolves to, relative to the root ("lib/libfoo.so.1" for
// "lib/libfoo.so" -> "libfoo.so.1"), read without the file system. Empty when the target is
// empty, absolute, holds a backslash or a control character, or climbs out of the root.
std::string ResolveLinkName(const std::string& linkName, const std::string& target);

// True when `inner` is `outer` or lies beneath it, read component by component (both paths
// already made canonical by the caller).
bool IsInside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace velquin::publish
