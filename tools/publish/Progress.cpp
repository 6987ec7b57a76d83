/*
 * Draws a one-line progress bar on stderr, and only when stderr is a terminal. The constructor
 * shows the initial state, Add accumulates bytes and redraws at intervals, and Finish draws the
 * last state and ends the line.
 */
#include "publish/Progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace velquin::publish {
namespace {

std::string Bytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // The bound on unit stops at TiB, however large the value. 1536 gives "1.5 KiB", 1023 stays
  // "1023 B".
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace

Progress::Progress(uint64_t totalBytes)
    : m_enabled(isatty(STDERR_FILENO) == 1),
      m_total(totalBytes),
      m_start(std::chrono::steady_clock::now()),
      m_lastDraw(m_start) {
  if (m_enabled) Draw();
}

void Progress::Add(uint64_t bytes) {
  m_done += bytes;
  if (!m_enabled) return;
  // Redrawing on every block would cost more than the hashing of small files.
  const auto now = std::chrono::steady_clock::now();
  // Skipped draws lose nothing, since m_done is already updated and Finish draws regardless of the
  // interval.
  if (now - m_lastDraw < std::chrono::milliseconds(100)) return;
  m_lastDraw = now;
  Draw();
}

void Progress::Finish() {
  if (!m_enabled) return;
  Draw();
  std::fputc('\n', stderr);
  // A second Finish then prints no extra newline, and a later Add draws nothing.
  m_enabled = false;
}

void Progress::Draw() {
  constexpr int kWidth = 30;
  // A total of 0 shows a full bar instead of dividing by zero. 50 of 200 bytes is 0.25, so 7 of 30
  // cells.
  const double fraction = m_total == 0 ? 1.0 : static_cast<double>(m_done) / static_cast<double>(m_total);
  const int filled = static_cast<int>(fraction * kWidth);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  const double rate = seconds > 0 ? static_cast<double>(m_done) / seconds : 0;
  std::string bar(static_cast<size_t>(filled), '#');
  // Pads a short bar and also cuts one that grew past 30 cells because m_done exceeded m_total.
  bar.resize(kWidth, ' ');
  // \r returns to the start of the line; the trailing blanks wipe a longer earlier line.
  std::fprintf(stderr, "\r[%s] %s / %s  %s/s   ", bar.c_str(),
               Bytes(static_cast<double>(m_done)).c_str(),
               Bytes(static_cast<double>(m_total)).c_str(), Bytes(rate).c_str());
  std::fflush(stderr);
}

}  // namespace velquin::publish
