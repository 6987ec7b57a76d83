/*
 * Turns attribute text into numbers and alignment flags; atoi needs the terminated copy, because a
 * string_view may lack a terminator.
 */
#include "kit/AttrValues.h"

#include <cstdlib>
#include <string>

#include "kit/SPainter.h"

namespace velquin::kit {

int ParseInt(std::string_view value) { return std::atoi(std::string(value).c_str()); }

unsigned ParseAlign(std::string_view value) {
  if (value == "center") return kAlignCenter;
  if (value == "right") return kAlignRight;
  return kAlignLeft;
}

}  // namespace velquin::kit
