// The ways an update session can fail, with the title the window's box shows for each and a
// plain English explanation for the terminal. Any thread: constant data.
#pragma once

#include <string>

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
};

// The box's title of a kind without its code; "No error" for None.
const char* ErrorTitle(ErrorKind kind);

// The box's whole title: the kind's text, then the code as the window has always shown it.
std::string ErrorTitleWithCode(ErrorKind kind, int code);

// One English sentence on what went wrong and what to look at, for the terminal.
const char* ErrorExplanation(ErrorKind kind);

}  // namespace velquin
