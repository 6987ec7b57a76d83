/*
 * Keeps shared entries in a vector behind one mutex, locked per call, so the rows may change
 * between a Count and the At that follows.
 */
#include "update/ProgressList.h"

namespace velquin {

void ProgressList::Clear() {
  std::lock_guard lock(m_mutex);
  m_rows.clear();
}

void ProgressList::Append(std::vector<std::shared_ptr<ManifestEntry>> rows) {
  std::lock_guard lock(m_mutex);
  if (m_rows.empty()) {
    m_rows = std::move(rows);
    return;
  }
  // Added behind the rows already there, so earlier positions still name the same entries.
  m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()),
                std::make_move_iterator(rows.end()));
}

size_t ProgressList::Count() const {
  std::lock_guard lock(m_mutex);
  return m_rows.size();
}

std::shared_ptr<ManifestEntry> ProgressList::At(size_t position) const {
  std::lock_guard lock(m_mutex);
  // The caller's copy shares ownership, so a later Clear cannot free the entry under it.
  return position < m_rows.size() ? m_rows[position] : nullptr;
}

}  // namespace velquin
