// Compares two arbitrary version texts: the input up to its first newline is the local
// version, the rest the remote one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/Version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  const std::string local(text.substr(0, newline));
  const std::string remote(newline == std::string_view::npos ? std::string_view()
                                                             : text.substr(newline + 1));

  const bool newer = velquin::IsNewerVersion(local, remote);
  // A version is never newer than itself: every pair of components compared is equal.
  if (velquin::IsNewerVersion(local, local)) std::abort();
  if (velquin::IsNewerVersion(remote, remote)) std::abort();
  // Both orders walk the same pairs of components and the first difference decides, so
  // the two can never both be newer than each other.
  if (newer && velquin::IsNewerVersion(remote, local)) std::abort();
  return 0;
}
