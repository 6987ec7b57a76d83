// One file entry of the update manifest. Any thread: the texts are written once while the
// list is built and only read afterwards; the two counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace velquin {

// Any thread (see above). Entries are shared by the file lists, the download callbacks and
// the events, always through std::shared_ptr, and never copied.
struct tagFileItem {
  tagFileItem() = default;
  tagFileItem(const tagFileItem&) = delete;
  tagFileItem& operator=(const tagFileItem&) = delete;

  std::string name;     // path relative to the install directory, "/" or "\" separated, as given
  std::string hash;     // expected MD5 in hexadecimal, letter case as given
  std::string sha256;   // expected SHA-256 in hexadecimal as given; empty when not listed
  std::string link;     // with isLink: the symbolic link's target, as listed
  // The compressed copy on the server (name + ".zst"): its size, 0 when the entry lists none,
  // and its SHA-256 in hexadecimal as given (a signed manifest's), empty when not listed.
  uint64_t zsize = 0;
  std::string zsha256;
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

  // Written by the transfer thread, read for display only, so relaxed ordering is enough.
  std::atomic<uint64_t> totalSize{0};
  std::atomic<uint64_t> downloaded{0};
};

}  // namespace velquin
