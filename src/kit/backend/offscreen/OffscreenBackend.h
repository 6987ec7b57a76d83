// A backend without a display: windows are painted into images, and input is what the tests
// post. The tests pump the kit's loop themselves.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kit/Backend.h"

namespace velquin::kit {

class OffscreenWindow;

// Creation, the wait and the window list: UI thread. Wakeup and the Post* calls: any thread.
class OffscreenBackend : public IBackend {
 public:
  explicit OffscreenBackend(CRect workArea = {0, 0, 1280, 1024});
  ~OffscreenBackend() override;

  std::unique_ptr<INativeWindow> CreateNativeWindow(SHostWnd* host, const NativeWindowDesc& desc) override;
  void WaitAndDispatch(int timeoutMs) override;
  void Wakeup() override;
  CRect GetWorkArea(const CRect&) const override { return m_workArea; }
  void SetClipboardText(const std::string& text) override;

  // Input as a user would give it, delivered to the host on the loop's next round. A click
  // is a press and a release at the same point.
  void PostClick(SHostWnd* host, CPoint pt);
  void PostMouseMove(SHostWnd* host, CPoint pt);
  void PostMouseButton(SHostWnd* host, bool down, CPoint pt);
  void PostWheel(SHostWnd* host, CPoint pt, int delta);
  void PostKey(SHostWnd* host, int key, unsigned mods = 0);
  void PostCloseRequest(SHostWnd* host);

  std::string ClipboardText() const;
  // UI thread. Host windows that exist, oldest first.
  std::vector<SHostWnd*> Windows() const;

 private:
  friend class OffscreenWindow;
  struct Input {
    enum Kind { kMove, kButton, kWheel, kKey, kClose } kind = kMove;
    SHostWnd* host = nullptr;
    CPoint pt;
    bool down = false;
    int value = 0;
    unsigned mods = 0;
  };
  void Post(const Input& in);
  void Forget(OffscreenWindow* w);

  CRect m_workArea;
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<Input> m_inputs;  // guarded by m_lock
  bool m_woken = false;        // guarded by m_lock
  std::string m_clipboard;     // guarded by m_lock
  std::vector<OffscreenWindow*> m_windows;  // UI thread only
};

}  // namespace velquin::kit
