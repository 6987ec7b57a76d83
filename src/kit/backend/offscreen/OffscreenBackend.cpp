/*
 * Runs the kit's windows without a display, with posted input in place of a user's. The Post calls
 * queue inputs under m_lock and signal m_cv; WaitAndDispatch, on the UI thread, takes them out in
 * order and hands each to its host's OnNative methods. The windows only record their state, and
 * each is listed in the backend from its creation until its destructor calls Forget.
 */
#include "kit/backend/offscreen/OffscreenBackend.h"

#include <algorithm>
#include <chrono>

#include "kit/Messages.h"
#include "kit/SApplication.h"
#include "kit/SHostWnd.h"

namespace velquin::kit {

// UI thread only. A window that exists only as its last painted frame and its state.
class OffscreenWindow : public INativeWindow {
 public:
  OffscreenWindow(OffscreenBackend* backend, SHostWnd* host, const NativeWindowDesc& desc)
      : m_backend(backend), m_host(host), m_rect{0, 0, desc.width, desc.height} {}
  // Calls into the backend, which therefore has to outlive its windows.
  ~OffscreenWindow() override { m_backend->Forget(this); }
  void SetTitle(const std::string& title) override { m_title = title; }
  void SetIcons(const SImage*, const SImage*) override {}
  void Resize(int width, int height) override {
    m_rect.right = m_rect.left + width;
    m_rect.bottom = m_rect.top + height;
  }
  // Shifts by the difference, which keeps the size: {10, 10, 110, 60} moved to (30, 5) shifts by
  // (20, -5) and becomes {30, 5, 130, 55}.
  void Move(int x, int y) override { m_rect = m_rect.Offset(x - m_rect.left, y - m_rect.top); }
  CRect GetScreenRect() const override { return m_rect; }
  void Show(int cmd) override {
    // A minimised window still counts as shown; only SW_HIDE clears the flag.
    m_shown = cmd != SW_HIDE;
    m_minimized = cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED;
  }
  bool IsShown() const override { return m_shown; }
  bool IsMinimized() const override { return m_minimized; }
  // Only the count is kept, not the image.
  void Present(const SImage&) override { ++m_frames; }
  uint64_t SystemId() const override { return 0; }
  SHostWnd* Host() const { return m_host; }

 private:
  OffscreenBackend* m_backend;
  SHostWnd* m_host;
  CRect m_rect;
  std::string m_title;
  bool m_shown = false;
  bool m_minimized = false;
  int m_frames = 0;
};

OffscreenBackend::OffscreenBackend(CRect workArea) : m_workArea(workArea) {}

OffscreenBackend::~OffscreenBackend() = default;

std::unique_ptr<INativeWindow> OffscreenBackend::CreateNativeWindow(SHostWnd* host,
                                                                    const NativeWindowDesc& desc) {
  auto w = std::make_unique<OffscreenWindow>(this, host, desc);
  // A plain pointer beside the caller's owning one; the window's destructor takes it out again.
  m_windows.push_back(w.get());
  return w;
}

void OffscreenBackend::Forget(OffscreenWindow* w) {
  m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), w), m_windows.end());
}

std::vector<SHostWnd*> OffscreenBackend::Windows() const {
  std::vector<SHostWnd*> out;
  for (OffscreenWindow* w : m_windows) out.push_back(w->Host());
  return out;
}

void OffscreenBackend::Post(const Input& in) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_inputs.push_back(in);
  }
  // Signalled after the lock is released, so the waiting thread does not wake only to block on it.
  m_cv.notify_one();
}

void OffscreenBackend::PostClick(SHostWnd* host, CPoint pt) {
  // The move comes first, so the host knows the pointer's place before the press. The three inputs
  // are queued separately, so another thread's input can land between them.
  PostMouseMove(host, pt);
  PostMouseButton(host, true, pt);
  PostMouseButton(host, false, pt);
}

void OffscreenBackend::PostMouseMove(SHostWnd* host, CPoint pt) { Post({Input::kMove, host, pt}); }

void OffscreenBackend::PostMouseButton(SHostWnd* host, bool down, CPoint pt) {
  Post({Input::kButton, host, pt, down});
}

void OffscreenBackend::PostWheel(SHostWnd* host, CPoint pt, int delta) {
  Post({Input::kWheel, host, pt, false, delta});
}

void OffscreenBackend::PostKey(SHostWnd* host, int key, unsigned mods) {
  // Fields are filled by position: the key travels in value, which holds the delta for a wheel
  // input, and false merely fills the unused down.
  Post({Input::kKey, host, {}, false, key, mods});
}

void OffscreenBackend::PostCloseRequest(SHostWnd* host) { Post({Input::kClose, host, {}}); }

void OffscreenBackend::Wakeup() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The flag remembers a wakeup that arrives while nobody waits; the notification alone would be
    // lost. Several wakeups before a wait count as one.
    m_woken = true;
  }
  m_cv.notify_one();
}

void OffscreenBackend::SetClipboardText(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_clipboard = text;
}

std::string OffscreenBackend::ClipboardText() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_clipboard;
}

void OffscreenBackend::WaitAndDispatch(int timeoutMs) {
  {
    std::unique_lock<std::mutex> lock(m_lock);
    // Checked before sleeping and after every wakeup, so input already queued returns at once and
    // a spurious wakeup does not end the wait.
    auto ready = [&] { return m_woken || !m_inputs.empty(); };
    // A negative timeout waits without limit, and 0 only polls.
    if (timeoutMs < 0) m_cv.wait(lock, ready);
    else m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    m_woken = false;
  }
  SApplication* app = SApplication::getSingletonPtr();
  // One input at a time: an input that opens a modal box runs a nested loop, which must see
  // the inputs behind it.
  for (;;) {
    Input in;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_inputs.empty()) break;
      in = m_inputs.front();
      // Removed before it is handled, so a nested loop does not deliver it again. The lock ends
      // with this block, because handlers may post input or wait, and locking m_lock twice on one
      // thread would hang.
      m_inputs.pop_front();
    }
    // Input for a window that is gone meanwhile is dropped.
    if (!app || !app->IsLiveHost(in.host)) continue;
    switch (in.kind) {
      case Input::kMove: in.host->OnNativeMouseMove(in.pt); break;
      case Input::kButton: in.host->OnNativeMouseButton(in.down, in.pt, 1); break;
      case Input::kWheel: in.host->OnNativeWheel(in.pt, in.value); break;
      case Input::kKey: in.host->OnNativeKey(in.value, in.mods); break;
      case Input::kClose: in.host->OnNativeCloseRequest(); break;
    }
  }
}

}  // namespace velquin::kit
