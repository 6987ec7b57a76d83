// The message loop: input, events of the notify center, timers, posted messages and repaints.
// Nested runs (a modal box) share its queues. UI thread only; other threads reach it through
// the backend's Wakeup and the notify center.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "kit/Backend.h"

namespace velquin::kit {

class SHostWnd;

class SMessageLoop {
 public:
  explicit SMessageLoop(IBackend& backend) : m_backend(backend) {}
  // Runs until the quit message; returns its code.
  int Run();
  // Runs until done() is true or the quit message arrived or the limit passed; returns
  // whether done() became true.
  bool RunUntil(const std::function<bool()>& done,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // One round: waits at most maxWaitMs for input, then delivers whatever is due.
  void RunOnce(int maxWaitMs);
  void PostQuitMessage(int code);
  bool IsQuitting() const { return m_quit; }
  int QuitCode() const { return m_quitCode; }
  // Clears a quit message, so that a loop may be run again (tests).
  void ResetQuit() { m_quit = false; m_quitCode = 0; }

  void SetTimer(SHostWnd* host, uint32_t id, uint32_t elapseMs);
  bool KillTimer(SHostWnd* host, uint32_t id);
  void KillAllTimers(SHostWnd* host);
  bool HasTimer(SHostWnd* host, uint32_t id) const;
  // Runs fn on a later round of the loop.
  void Post(std::function<void()> fn);

 private:
  struct Timer {
    SHostWnd* host;
    uint32_t id;
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point due;
  };
  int NextWaitMs(int maxWaitMs) const;
  void FireDueTimers();
  void RunPosted();

  IBackend& m_backend;
  bool m_quit = false;
  int m_quitCode = 0;
  std::vector<Timer> m_timers;
  std::deque<std::function<void()>> m_posted;
};

}  // namespace velquin::kit
