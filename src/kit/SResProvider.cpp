/*
 * Looks up embedded resources by scanning a table that Init keeps by pointer, so the table must
 * outlive the provider, and the views handed out point straight at the resource data. Before Init
 * the count is zero and every lookup comes back empty.
 */
#include "kit/SResProvider.h"

#include "platform/Text.h"

namespace velquin::kit {

std::pair<std::string, std::string> SplitResId(std::string_view id) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return {std::string(), std::string(id)};
  return {std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))};
}

bool SResProvider::Init(const ResEntry* entries, size_t count) {
  m_entries = entries;
  m_count = count;
  return entries != nullptr || count == 0;
}

std::string_view SResProvider::GetRawBuffer(std::string_view type, std::string_view name) const {
  for (size_t i = 0; i < m_count; ++i) {
    const ResEntry& e = m_entries[i];
    if (EqualsNoCaseAscii(e.type, type) && EqualsNoCaseAscii(e.name, name)) {
      return {reinterpret_cast<const char*>(e.data), e.length};
    }
  }
  return {};
}

std::string_view SResProvider::GetIconBuffer(std::string_view name, int size) const {
  const ResEntry* best = nullptr;
  for (size_t i = 0; i < m_count; ++i) {
    const ResEntry& e = m_entries[i];
    if (!EqualsNoCaseAscii(e.type, "ICON") || !EqualsNoCaseAscii(e.name, name)) continue;
    if (e.size == size) return {reinterpret_cast<const char*>(e.data), e.length};
    // With images of 16, 32, 48 and 256 and 40 asked for, 16 gives way to 32, then 32 to 48, and
    // 256 does not displace 48. Asking for 300 ends at 256.
    bool better = !best || (e.size >= size && (best->size < size || e.size < best->size)) ||
                  (e.size < size && best->size < size && e.size > best->size);
    if (better) best = &e;
  }
  if (!best) return {};
  return {reinterpret_cast<const char*>(best->data), best->length};
}

}  // namespace velquin::kit
