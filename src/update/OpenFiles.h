// How many files the process may hold open, and how many an update needs. Any thread.
#pragma once

#include "transfer/CurlLooper.h"

namespace velquin {

// Files an update holds open at once: a socket, a temporary file and its directory per
// running transfer, and what the window and libcurl keep open besides.
inline constexpr unsigned long kFilesNeeded = 3 * CurlLooper::kDefaultMaxRunning + 32;

// The soft limit of open files; ~0 when unlimited or unknown.
unsigned long OpenFilesLimit();

}  // namespace velquin
