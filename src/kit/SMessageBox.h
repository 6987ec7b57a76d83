// The kit's modal message box. UI thread only.
#pragma once

#include <string_view>

#include "kit/Messages.h"
#include "kit/SHostWnd.h"

namespace velquin::kit {

// Shows a box with the body text, the error icon (MB_ICONERROR) and an OK button in a
// top-level window of its own whose title is caption, centred on its owner, and returns when
// the user dismissed it (OK, Enter, Escape or a close request): IDOK. The owner takes no input
// meanwhile; the loop goes on delivering events, timers and posted messages.
int SMessageBox(SHostWnd* owner, std::string_view text, std::string_view caption, unsigned type);

// The box's window, for tests that look at it.
class SMessageBoxWnd : public SHostWnd {
  VELQUIN_KIT_CLASS(SMessageBoxWnd, "msgbox", SHostWnd)
 public:
  SMessageBoxWnd(std::string_view text, std::string_view caption, unsigned type);
  bool HandleEvent(EventArgs* pEvt) override;
  bool ProcessWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam, intptr_t& result) override;
  void EndDialog(int result);
  bool IsDone() const { return m_done; }
  int Result() const { return m_result; }
  // The box that is open now (the innermost one), null when none is.
  static SMessageBoxWnd* Current();

 protected:
  bool OnUnhandledKey(int key, unsigned mods) override;

 private:
  friend int SMessageBox(SHostWnd*, std::string_view, std::string_view, unsigned);
  std::string m_body;
  unsigned m_type;
  bool m_done = false;
  int m_result = IDOK;
  SMessageBoxWnd* m_outer = nullptr;
};

}  // namespace velquin::kit
