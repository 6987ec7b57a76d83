// The named-ID table: control names to numeric IDs, searched by binary search over the names'
// UTF-16 units. UI thread only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velquin::kit {

// One entry of a named-ID table: a UTF-16 name in a fixed field ended by a zero unit, and its
// number.
struct SNamedIdEntry {
  char16_t strName[52];
  int32_t nValue;
};

class SNamedID {
 public:
  // sorted declares the entries sorted already; otherwise they are sorted here.
  void Init(const SNamedIdEntry* entries, int count, bool sorted);
  // 0 when the name is not in the table.
  int NameToValue(std::string_view name) const;
  bool Empty() const { return m_entries.empty(); }

 private:
  std::vector<SNamedIdEntry> m_entries;
};

}  // namespace velquin::kit
