/*
 * Keeps timed running totals in a queue that is trimmed as each one arrives; speed and time left
 * come from its two ends alone.
 */
#include "update/TransferRate.h"

#include <cmath>

namespace velquin {

TransferRate::TransferRate(std::chrono::milliseconds window) : m_window(window) {}

void TransferRate::Add(Clock::time_point now, uint64_t received) {
  // Totals in the queue never fall, so the unsigned subtraction in BytesPerSecond cannot wrap; an
  // equal total is kept, which lets a stall pull the speed down to 0.
  if (!m_samples.empty() && (received < m_samples.back().second || now < m_samples.back().first)) {
    m_samples.clear();
  }
  m_samples.emplace_back(now, received);
  // Keep one sample at or before the window's start, so that the window is spanned whole.
  while (m_samples.size() > 2 && now - m_samples[1].first >= m_window) m_samples.pop_front();
}

double TransferRate::BytesPerSecond() const {
  if (m_samples.size() < 2) return 0;
  const auto& [from, fromBytes] = m_samples.front();
  const auto& [to, toBytes] = m_samples.back();
  const double seconds = std::chrono::duration<double>(to - from).count();
  // This also keeps a zero span out of the division.
  if (seconds < 0.2) return 0;
  return static_cast<double>(toBytes - fromBytes) / seconds;
}

std::optional<uint64_t> TransferRate::SecondsLeft(uint64_t remaining) const {
  if (remaining == 0) return 0;
  const double speed = BytesPerSecond();
  if (speed <= 0) return std::nullopt;
  // 1000 bytes at 300 a second give 3.33, so 4.
  return static_cast<uint64_t>(std::ceil(static_cast<double>(remaining) / speed));
}

}  // namespace velquin
