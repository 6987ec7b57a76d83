#include "core/Version.h"

#include <limits>

namespace velquin {

int32_t ParseVersionComponent(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The magnitude stops growing just past the 32-bit range, so any number of digits is read
  // without overflow and still clamps the same way.
  constexpr int64_t kCap = int64_t{1} << 32;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kCap) magnitude = kCap;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool IsNewerVersion(std::string local, std::string remote) {
  std::string_view a = local;
  std::string_view b = remote;
  // Each round drops the first component of every version that still has a ".", and a round
  // in which neither has one is the last, so the loop always ends.
  for (;;) {
    const size_t pa = a.find('.');
    const size_t pb = b.find('.');
    const int32_t na = ParseVersionComponent(a.substr(0, pa));
    const int32_t nb = ParseVersionComponent(b.substr(0, pb));
    if (pa == std::string_view::npos && pb == std::string_view::npos) return nb > na;
    if (nb != na) return nb > na;
    if (pa != std::string_view::npos) a.remove_prefix(pa + 1);
    if (pb != std::string_view::npos) b.remove_prefix(pb + 1);
  }
}

bool IsUsableVersionText(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace velquin
