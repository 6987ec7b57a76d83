// The ways an update session can fail. Each kind's title (the window's box, the terminal's
// first line) and its English explanation are in the table of user texts, included below so
// that the title is at hand wherever a kind is. Any thread: constant data.
#pragma once

namespace velquin {

// The numbers are those the window has always used; the benchmark's output prints them.
enum class ErrorKind {
  None = 0,
  FetchManifest = 1,  // version.xml could not be fetched; the code is the HTTP status
  ParseManifest = 2,  // version.xml is not a manifest
  Download = 3,       // a file could not be downloaded, verified or installed
  FileLimit = 4,      // the process may not open enough files; the code is its limit
  // A signed installation's refusals of the manifest: no valid signature by its key (or a
  // key file that is no key, or an entry without its strong digest and size), and a
  // manifest past its Expires or without one. Never with a code.
  Signature = 5,
  Expired = 6,
  // The downloads of an update would not fit in the free space of the install directory's
  // file system: found before the first byte is written, so nothing was changed. No code.
  DiskSpace = 7,
  // A directory the update writes in (the install directory, or one that holds a file to
  // replace) cannot be written by this process: no permission, or a read-only file system.
  // Found before the first byte is downloaded, so nothing was changed. No code.
  NotWritable = 8,
};

}  // namespace velquin

#include "update/UserTexts.h"
