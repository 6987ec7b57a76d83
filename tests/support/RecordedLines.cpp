/*
 * Collects lines and error details under one mutex and lets a test block until a wanted line is
 * there. Waiters check what is already recorded first, so a line that came before the call counts.
 */
#include "support/RecordedLines.h"

#include <algorithm>

namespace velquin::test {

void RecordedLines::Add(std::string line) {
  {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
  }
  // Notified after the lock is released, so a woken waiter need not block on it.
  m_changed.notify_all();
}

void RecordedLines::AddDetail(std::string detail) {
  std::lock_guard lock(m_mutex);
  // No notification here: waiters look at m_lines only.
  m_details.push_back(std::move(detail));
}

bool RecordedLines::WaitFor(const std::string& line, std::chrono::milliseconds bound) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, bound, [&] { return Has(line); });
}

std::string RecordedLines::WaitForAny(const std::vector<std::string>& lines, std::chrono::milliseconds bound) {
  std::unique_lock lock(m_mutex);
  std::string found;
  m_changed.wait_for(lock, bound, [&] {
    for (const auto& line : lines) {
      // No early exit, so the last match in the given order wins.
      if (Has(line)) found = line;
    }
    return !found.empty();
  });
  return found;
}

std::vector<std::string> RecordedLines::Lines() {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

std::vector<std::string> RecordedLines::Details() {
  std::lock_guard lock(m_mutex);
  return m_details;
}

bool RecordedLines::Has(const std::string& line) const {
  return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
}

}  // namespace velquin::test
