// A one-line progress bar on stderr while files are hashed: bytes done and total, and the
// rate. Drawn only when stderr is a terminal, so logs and pipes get no control characters.
// One thread: the command that owns it.
#pragma once

#include <chrono>
#include <cstdint>

namespace velquin::publish {

class Progress {
 public:
  explicit Progress(uint64_t totalBytes);
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Add(uint64_t bytes);
  // Draws the final state and ends the line; later calls do nothing.
  void Finish();

 private:
  void Draw();

  bool m_enabled;
  uint64_t m_total;
  uint64_t m_done = 0;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_lastDraw;
};

}  // namespace velquin::publish
