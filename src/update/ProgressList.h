// The rows of an update's progress: the entries being downloaded, in the manifest's order.
// Any thread: the update worker fills it, the face reads it (its counters are the entries'
// own atomics, written by the transfer thread).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/ManifestEntry.h"

namespace velquin {

class ProgressList {
 public:
  void Clear();
  void Append(std::vector<std::shared_ptr<ManifestEntry>> rows);
  size_t Count() const;
  // Null past the end.
  std::shared_ptr<ManifestEntry> At(size_t position) const;

  // The whole update as the rows tell it now: what arrived, what is to arrive (each row's
  // running transfer: a patch or compressed copy counts as its own size; never less than what
  // arrived), and the first row still under way (none when no row is).
  struct Totals {
    uint64_t received = 0;
    uint64_t expected = 0;
    std::optional<size_t> firstRunning;
  };
  Totals Sum() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<ManifestEntry>> m_rows;  // guarded by m_mutex
};

}  // namespace velquin
