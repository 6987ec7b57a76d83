// Comparison of dot-separated version texts such as 1.0.2.7. Any thread: plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velquin {

// Reads one version component as a signed 32-bit number: leading blanks, one optional sign,
// then decimal digits up to the first other character ("7b" is 7). No digits give 0; a number
// outside the 32-bit range is clamped to its nearest end.
int32_t ParseVersionComponent(std::string_view text);

// True when remote is newer than local. The components are compared from the left and the
// first that differs decides. When one version has fewer components, its last component is
// compared again with each further component of the other, so with local 1.2 the remote 1.2.3
// is newer and 1.2.1 is not. Equal versions are not newer. Every input gives a result.
bool IsNewerVersion(std::string local, std::string remote);

// False when a version text holds a control character (below 0x20, or 0x7f), a slash or a
// backslash: the version an update installs becomes a line of version.ini and a directory of
// the update's URLs, where such a character would make another line or another directory.
bool IsUsableVersionText(std::string_view text);

}  // namespace velquin
