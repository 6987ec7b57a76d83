/*
 * Runs the UI thread in rounds: wait in the backend, then deliver notify events, due timers and
 * posted functions, and repaint last so that the paint shows what the handlers changed. Run and
 * RunUntil both repeat RunOnce on the same timers and queue, so a nested run keeps serving the
 * work of the outer one.
 */
#include "kit/SMessageLoop.h"

#include <algorithm>
#include <utility>

#include "kit/Messages.h"
#include "kit/SApplication.h"
#include "kit/SHostWnd.h"
#include "kit/SNotifyCenter.h"

namespace velquin::kit {

using Clock = std::chrono::steady_clock;

// The quit flag stays set on return, so a quit seen by a nested run ends the outer runs as well.
int SMessageLoop::Run() {
  while (!m_quit) RunOnce(-1);
  return m_quitCode;
}

bool SMessageLoop::RunUntil(const std::function<bool()>& done,
                            std::optional<std::chrono::milliseconds> limit) {
  auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  // done() is tested before the quit flag and the deadline, so a condition that already holds
  // returns true without a round.
  while (!done()) {
    if (m_quit) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    int wait = -1;
    if (limit) {
      // The cast cuts off fractions, so one is added: 2.7 ms left waits 3 ms instead of waking
      // just before the deadline.
      wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    }
    RunOnce(wait);
  }
  return true;
}

// Zero when work is queued, else the nearest of maxWaitMs and the timers. A negative wait means no
// limit, so any timer replaces it: -1 with timers due in 40 and 15 ms gives 15.
int SMessageLoop::NextWaitMs(int maxWaitMs) const {
  if (!m_posted.empty()) return 0;
  if (auto* nc = SNotifyCenter::getSingletonPtr(); nc && nc->HasPending()) return 0;
  int wait = maxWaitMs;
  auto now = Clock::now();
  for (const Timer& t : m_timers) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count();
    int w = static_cast<int>(std::max<long long>(0, ms));
    if (wait < 0 || w < wait) wait = w;
  }
  return wait;
}

void SMessageLoop::RunOnce(int maxWaitMs) {
  m_backend.WaitAndDispatch(NextWaitMs(maxWaitMs));
  if (auto* nc = SNotifyCenter::getSingletonPtr()) nc->DispatchPending();
  FireDueTimers();
  RunPosted();
  if (SApplication* app = SApplication::getSingletonPtr()) app->PaintDirtyHosts();
}

void SMessageLoop::PostQuitMessage(int code) {
  if (m_quit) return;  // the first quit message decides the code
  m_quit = true;
  m_quitCode = code;
  m_backend.Wakeup();
}

void SMessageLoop::SetTimer(SHostWnd* host, uint32_t id, uint32_t elapseMs) {
  KillTimer(host, id);  // setting an existing timer again restarts it
  std::chrono::milliseconds period(std::max<uint32_t>(1, elapseMs));
  m_timers.push_back({host, id, period, Clock::now() + period});
}

bool SMessageLoop::KillTimer(SHostWnd* host, uint32_t id) {
  auto it = std::find_if(m_timers.begin(), m_timers.end(),
                         [&](const Timer& t) { return t.host == host && t.id == id; });
  if (it == m_timers.end()) return false;
  m_timers.erase(it);
  return true;
}

// Timers hold plain host pointers, so a host's timers must be removed before the host goes away.
void SMessageLoop::KillAllTimers(SHostWnd* host) {
  m_timers.erase(std::remove_if(m_timers.begin(), m_timers.end(),
                                [&](const Timer& t) { return t.host == host; }),
                 m_timers.end());
}

bool SMessageLoop::HasTimer(SHostWnd* host, uint32_t id) const {
  return std::any_of(m_timers.begin(), m_timers.end(),
                     [&](const Timer& t) { return t.host == host && t.id == id; });
}

void SMessageLoop::FireDueTimers() {
  auto now = Clock::now();
  std::vector<std::pair<SHostWnd*, uint32_t>> due;
  // Due timers are collected first because handlers may change m_timers. With period 10 and due
  // 100, a round at 102 sets the next tick to 110, while one at 135 sets it to 136.
  for (Timer& t : m_timers) {
    if (t.due > now) continue;
    due.emplace_back(t.host, t.id);
    // A late tick does not pile up ticks behind it.
    t.due = std::max(t.due + t.period, now + std::chrono::milliseconds(1));
  }
  // A handler may kill or set timers; only ticks of timers that still exist are sent.
  for (auto [host, id] : due) {
    if (HasTimer(host, id)) host->SendMessage(WM_TIMER, id, 0);
  }
}

// Needs no wakeup on the UI thread, as NextWaitMs returns 0 while anything is queued.
void SMessageLoop::Post(std::function<void()> fn) {
  m_posted.push_back(std::move(fn));
}

void SMessageLoop::RunPosted() {
  size_t n = m_posted.size();  // what is posted meanwhile waits for the next round
  // A function that runs a nested loop may empty the queue before n is reached, hence the second
  // test. Each one is taken off before its call so that such a loop cannot run it again.
  for (size_t i = 0; i < n && !m_posted.empty(); ++i) {
    auto fn = std::move(m_posted.front());
    m_posted.pop_front();
    fn();
  }
}

}  // namespace velquin::kit
