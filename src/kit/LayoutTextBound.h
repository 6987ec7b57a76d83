// Bounds the work of laying out a text that comes from outside the program (release notes
// from the update server): text shaping takes time that grows with the length of the text and,
// much faster, with the length of a cluster of combining marks. One letter followed by 100,000
// marks kept the UI thread shaping for over a minute. Any thread: a function without state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquin::kit {

// Text beyond this many bytes is cut, at a character boundary.
inline constexpr size_t kLayoutTextMaxBytes = 256 * 1024;
// A run of more consecutive combining marks than this is shortened to this many. No script
// needs more on one letter.
inline constexpr size_t kLayoutMaxMarkRun = 32;
// Appended where the text was cut, so that a reader sees that the notes go on.
inline constexpr std::string_view kLayoutTextCutMark = "\n…";

// The text as it is laid out: cut after kLayoutTextMaxBytes with kLayoutTextCutMark appended,
// and every run of combining marks (general category Mn, Mc or Me) longer than
// kLayoutMaxMarkRun shortened to its first kLayoutMaxMarkRun marks. Text within both bounds
// comes back unchanged. Bytes that are not UTF-8 are kept as they are and count as one
// character each that is not a mark.
std::string BoundTextForLayout(std::string_view text);

}  // namespace velquin::kit
