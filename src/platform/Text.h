// Text rules that are the same everywhere in the program. ASCII case rules for names compared the way the installed application's tools compare them:
// only the letters A-Z and a-z fold into each other; every other byte, UTF-8 included, stays
// as it is. Independent of the C locale, unlike tolower and strcasecmp. Any thread: plain
// functions without state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velquin {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A copy of text with A-Z turned into a-z.
std::string AsciiLower(std::string_view text);
// Turns A-Z into a-z in place.
void AsciiLowerInPlace(std::string& text);

// True when a and b have the same length and their bytes are equal after AsciiLower.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);

// The text as a JSON string, quotes included: quotes, backslashes and control characters
// escaped, and every byte that is not part of valid UTF-8 replaced by U+FFFD, so the result
// is always valid JSON whatever the input. The C1 controls (U+0080 to U+009F) are escaped too.
std::string JsonQuote(std::string_view text);

// The text as JsonQuote escapes it, without the quotes and leaving '"' and '\' as they are:
// what the program writes to a terminal or the log, where a name or comment from a server
// must not move the cursor, clear the screen, set a title or start a line of its own. Valid
// UTF-8 text without control characters is returned byte for byte.
std::string EscapeControls(std::string_view text);

// A count with its noun, in the singular for exactly one: "1 file", "0 files", "2 links". The
// noun's plural is the noun and "s", which is all the program's counted nouns need.
std::string CountOf(uint64_t count, std::string_view noun);

}  // namespace velquin
