/*
 * Keeps a copy of a name table ordered by UTF-16 units and finds a UTF-8 name in it by converting
 * the name and searching binarily. Sorting and searching both compare through EntryName, so they
 * agree on the order.
 */
#include "kit/SNamedID.h"

#include <algorithm>
#include <string>

namespace velquin::kit {

namespace {

std::u16string AsciiOrUtf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    // A byte that fits no branch, or a sequence cut off by the end, becomes U+FFFD and advances
    // one byte.
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      len = 4;
    }
    // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, giving D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += len;
  }
  return out;
}

// The view points into the entry, and a name without a zero unit ends at 52.
std::u16string_view EntryName(const SNamedIdEntry& e) {
  size_t n = 0;
  while (n < 52 && e.strName[n] != 0) ++n;
  return {e.strName, n};
}

}  // namespace

// With sorted set, the order must already be that of the UTF-16 units, or lookups can miss names.
void SNamedID::Init(const SNamedIdEntry* entries, int count, bool sorted) {
  m_entries.assign(entries, entries + std::max(0, count));
  if (!sorted) {
    std::sort(m_entries.begin(), m_entries.end(), [](const SNamedIdEntry& a, const SNamedIdEntry& b) {
      return EntryName(a) < EntryName(b);
    });
  }
}

int SNamedID::NameToValue(std::string_view name) const {
  std::u16string key = AsciiOrUtf8ToUtf16(name);
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                             [](const SNamedIdEntry& e, const std::u16string& k) {
                               return EntryName(e) < std::u16string_view(k);
                             });
  // lower_bound gives the first name not below the key, which may be a different one.
  if (it == m_entries.end() || EntryName(*it) != std::u16string_view(key)) return 0;
  return it->nValue;
}

}  // namespace velquin::kit
