// Text conversion between the UTF-8 strings that this program uses everywhere and the UTF-16
// form on which a few of its rules are defined (switch-name reduction, the whitespace set,
// length cuts). Any thread: plain functions without state.
#pragma once

#include <string>
#include <string_view>

namespace velquin {

// Decodes UTF-8 into UTF-16. Every byte that does not start a valid sequence (a stray
// continuation byte, an overlong or truncated sequence, an encoded surrogate) becomes U+FFFD,
// so any input gives a result.
std::u16string Utf8ToUtf16(std::string_view text);

// Encodes UTF-16 as UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// True for the 25 code units that count as whitespace at the ends of a command line and of
// each argument: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool IsWhitespaceUnit(char32_t unit);

// Removes whitespace characters (see IsWhitespaceUnit) from both ends of a UTF-8 text. Every
// member of the set is one UTF-16 unit and one UTF-8 character, so trimming characters here
// equals trimming units of the UTF-16 form.
std::string_view TrimWhitespace(std::string_view text);

}  // namespace velquin
