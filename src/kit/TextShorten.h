// Shortening a line of text in its middle to a width, the way a path reads best: whole folder
// names go from the middle ("lib/…/plugin.so"), so that the start and the file name stay
// whole where they fit. Any thread: functions without state (the measure is the caller's).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kit/SPainter.h"

namespace velquin::kit {

// What stands for the part left out.
inline constexpr std::string_view kEllipsis = "…";

// The width of a text in whatever unit the caller's width is in.
using TextMeasure = std::function<int(std::string_view)>;

// The text when it fits in width; else the widest that fits of, in this order:
//  - the text up to its first '/', then "/…", then its last folders and file name, as many
//    of them as fit ("lib/…/deep/plugin.so", "lib/…/plugin.so"), when it has two '/' or more;
//  - its first and last characters around "…", the end one character longer where the count
//    is odd, since a name's end tells most ("lib/plug…n.so");
//  - "…" alone.
// Text that is not UTF-8 is cut at bytes that start no character only.
std::string ShortenInMiddle(std::string_view text, int width, const TextMeasure& measure);

// UI thread only. ShortenInMiddle with the text's size in this font, in layout units.
std::string ShortenInMiddle(std::string_view text, int width, const FontDesc& font);

}  // namespace velquin::kit
