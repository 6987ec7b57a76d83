/*
 * Keeps the rows behind one mutex that each call locks for itself, so a count can be stale by the
 * time At is called.
 */
#include "update/ProgressList.h"

#include <algorithm>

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
  m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()),
                std::make_move_iterator(rows.end()));
}

size_t ProgressList::Count() const {
  std::lock_guard lock(m_mutex);
  return m_rows.size();
}

std::shared_ptr<ManifestEntry> ProgressList::At(size_t position) const {
  std::lock_guard lock(m_mutex);
  // The caller shares ownership, so the entry survives a later Clear.
  return position < m_rows.size() ? m_rows[position] : nullptr;
}

ProgressList::Totals ProgressList::Sum() const {
  std::lock_guard lock(m_mutex);
  Totals totals;
  for (size_t i = 0; i < m_rows.size(); ++i) {
    const ManifestEntry& row = *m_rows[i];
    // Read once, so both sums and the test below agree while the counter moves.
    const uint64_t received = row.downloaded.load(std::memory_order_relaxed);
    // With 500 received and a total of 0, expected becomes 500 and the row does not count as
    // running.
    const uint64_t expected = std::max(row.totalSize.load(std::memory_order_relaxed), received);
    totals.received += received;
    totals.expected += expected;
    if (!totals.firstRunning && received > 0 && received < expected) totals.firstRunning = i;
  }
  return totals;
}

}  // namespace velquin
