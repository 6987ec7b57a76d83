// The rows of an update's progress: the entries being downloaded, in the manifest's order.
// Any thread: the update worker fills it, the face reads it (its counters are the entries'
// own atomics, written by the transfer thread).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/FileItem.h"

namespace velquin {

class ProgressList {
 public:
  void Clear();
  void Append(std::vector<std::shared_ptr<tagFileItem>> rows);
  size_t Count() const;
  // Null past the end.
  std::shared_ptr<tagFileItem> At(size_t position) const;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<tagFileItem>> m_rows;  // guarded by m_mutex
};

}  // namespace velquin
