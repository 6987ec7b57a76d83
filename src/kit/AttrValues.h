// Plain values of layout attributes that several controls read: numbers and alignment. Any
// thread: functions without state.
#pragma once

#include <string_view>

namespace velquin::kit {

// A whole number; 0 for text that does not start with one (as layouts have always read them).
int ParseInt(std::string_view value);
// Horizontal alignment ("left", "center", "right") as a TextFormat flag; anything else is left.
unsigned ParseAlign(std::string_view value);

}  // namespace velquin::kit
