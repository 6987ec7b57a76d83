// One file entry of the update manifest. Any thread: the texts and the listed sizes are written
// once while the list is built and only read afterwards; the two progress counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velquin {

// One patch an entry lists (a Patch child): the zstd frame on the server, name + "." + from +
// ".zpatch", that rebuilds the entry's file from an installed file whose MD5 is `from`.
struct FilePatch {
  std::string from;    // MD5 of the older file, lower case (checked when the list is read)
  std::string hash;    // MD5 of the patch, lower case
  std::string sha256;  // SHA-256 of the patch, lower case; empty when not listed
  uint64_t size = 0;   // bytes of the patch, never 0
};

// The patches of one entry, and the one the update chose for the installed file.
struct FilePatches {
  std::vector<FilePatch> list;
  // Index into list; -1 when none fits. Written by the update worker while it checks the
  // installed file, before any download of the entry exists, and only read afterwards.
  int chosen = -1;
  const FilePatch* Chosen() const {
    return chosen >= 0 && static_cast<size_t>(chosen) < list.size() ? &list[chosen] : nullptr;
  }
};

// Any thread (see above). Entries are shared by the file lists, the download callbacks and
// the events, always through std::shared_ptr, and never copied.
struct ManifestEntry {
  ManifestEntry() = default;
  ManifestEntry(const ManifestEntry&) = delete;
  ManifestEntry& operator=(const ManifestEntry&) = delete;

  std::string name;     // path relative to the install directory, "/" or "\" separated, as given
  std::string hash;     // expected MD5 in hexadecimal, letter case as given
  std::string sha256;   // expected SHA-256 in hexadecimal as given; empty when not listed
  std::string link;     // with isLink: the symbolic link's target, as listed
  // The file's size as the manifest lists it, 0 when it lists none. Written once while the
  // list is built; the progress counters below are apart from it.
  uint64_t size = 0;
  // The compressed copy on the server (name + ".zst"): its size, 0 when the entry lists none,
  // and its SHA-256 in hexadecimal as given (a signed manifest's), empty when not listed.
  uint64_t zsize = 0;
  std::string zsha256;
  // The entry's patches; null for the many entries that list none, so that they cost one
  // pointer.
  std::unique_ptr<FilePatches> patches;
  // The permission bits the entry lists (0 to 0777), or one of these two.
  static constexpr int16_t kNoMode = -1;   // no mode attribute: the updater's own rule applies
  static constexpr int16_t kBadMode = -2;  // a mode that is refused (not octal, or beyond 0777)
  int16_t mode = kNoMode;
  bool isLink = false;  // the entry is a symbolic link (a link attribute), not a file
  // The name up to its last "/" (or, without one, its last "\"); empty when it has neither.
  // Made when asked, so that a list of a hundred thousand entries holds no second copy.
  std::string DirPart() const {
    size_t cut = name.rfind('/');
    if (cut == std::string::npos) cut = name.rfind('\\');
    return cut == std::string::npos ? std::string() : name.substr(0, cut);
  }

  // The progress counters: the bytes the running transfer expects (the listed size at first,
  // then the patch's, the copy's or the server's) and those that arrived. Written by the
  // transfer thread, read for display only, so relaxed ordering is enough.
  std::atomic<uint64_t> totalSize{0};
  std::atomic<uint64_t> downloaded{0};
};

}  // namespace velquin
