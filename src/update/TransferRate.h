// How fast an update's bytes arrive, as a person reads it: the speed over the last seconds
// and the time left at that speed. Fed with the received total at each refresh of a face (the
// window's timer, the terminal's bar). Not thread-safe: the face that feeds it owns it, on its
// own thread (the UI thread or the terminal's main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace velquin {

class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;

  // The speed is the bytes of the last `window` (a shorter one until that much has passed).
  explicit TransferRate(std::chrono::milliseconds window = std::chrono::seconds(5));

  // The bytes received so far, at `now`. A total smaller than the last one (a transfer that
  // started again from its first byte) starts the measurement again.
  void Add(Clock::time_point now, uint64_t received);

  // Bytes a second over the window; 0 until samples span at least a fifth of a second.
  double BytesPerSecond() const;

  // Whole seconds left for `remaining` bytes at that speed, rounded up; none while the speed
  // is not known (nothing has arrived over the window yet).
  std::optional<uint64_t> SecondsLeft(uint64_t remaining) const;

 private:
  std::chrono::milliseconds m_window;
  std::deque<std::pair<Clock::time_point, uint64_t>> m_samples;  // oldest first
};

}  // namespace velquin
