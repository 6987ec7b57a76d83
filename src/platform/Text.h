// Text rules that are the same everywhere in the program. Any thread: plain functions.
#pragma once

#include <string>
#include <string_view>

namespace velquin {

// The text with A-Z turned into a-z and every other byte unchanged.
std::string AsciiLower(std::string_view text);

// The text as a JSON string, quotes included: quotes, backslashes and control characters
// escaped, and every byte that is not part of valid UTF-8 replaced by U+FFFD, so the result
// is always valid JSON whatever the input.
std::string JsonQuote(std::string_view text);

}  // namespace velquin
