// The quick look build takes before it spends level 19 on a large file: whether a compressed
// copy or a patch can pay off at all. A file of random or already compressed bytes would
// otherwise cost minutes of level-19 attempts and their buffers, all thrown away. Each probe
// runs on the thread that calls it, with an encoder of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velquin::publish {

// Below this size the attempt itself is cheap: the probes say yes without looking.
inline constexpr uint64_t kProbeFrom = 1ull << 20;

// Whether a compressed copy of the file at path (size bytes) at level may save anything:
// false only when the whole file, compressed at level 1 within the window the level has for
// it, shrinks by less than a fiftieth (a file that shrinks within its first 8 MiB is not read
// further). True when the file cannot be read (the copy's own reading reports that).
bool CopyCanPay(const std::string& path, uint64_t size, int level);

// Whether a patch of newBytes against oldBytes may save anything: false only when a level-1
// frame with the older file as reference and the long-distance matcher (a few seconds even
// for hundreds of megabytes) shrinks the file by less than a fiftieth: then nothing in the
// file repeats the older one or compresses. Called under the bus-error guard by the caller.
bool PatchCanPay(std::string_view oldBytes, std::string_view newBytes, int windowLog);

}  // namespace velquin::publish
