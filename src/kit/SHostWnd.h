// A top-level window of the kit: the root of a window tree built from a layout, bound to a
// native window of the backend. It receives window messages (a message map for subclasses),
// the events its controls fire, timer ticks and the native input. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/Backend.h"
#include "kit/SWindow.h"

namespace velquin::kit {

class SHostWnd : public SWindow {
  VELQUIN_KIT_CLASS(SHostWnd, "hostwnd", SWindow)
 public:
  // layoutName is a resource "TYPE:NAME" holding the layout, e.g. "LAYOUT:XML_MAINWND".
  explicit SHostWnd(std::string_view layoutName = {});
  ~SHostWnd() override;

  // Uses this layout text instead of a resource (windows the kit builds itself).
  void SetLayoutXml(std::string xml) { m_layoutXml = std::move(xml); }
  // Creates the hidden native window; during WM_CREATE the base builds every control from
  // the layout, so they exist when the creator's next message arrives. A size of 0 takes the
  // layout's size.
  bool CreateEx(SHostWnd* owner, int x = 0, int y = 0, int cx = 0, int cy = 0);
  bool Create(SHostWnd* owner = nullptr) { return CreateEx(owner); }
  bool IsWindow() const { return m_native != nullptr; }
  // Sends WM_DESTROY, destroys the controls and the native window. A window of type "appMain"
  // then posts the quit message with code 1.
  bool DestroyWindow();

  // Delivers a message at once: first to the message map, then, unless it was handled, to the
  // base handling.
  intptr_t SendMessage(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
  // Delivers a message on a later round of the loop.
  void PostMessage(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
  bool ShowWindow(int cmd);
  // Centres the window on the work area of the screen nearest to it, kept inside that area.
  void CenterWindow();
  // Centres the window on another window.
  void CenterOn(const SHostWnd* other);
  CRect GetScreenRect() const;
  bool IsMinimized() const;
  bool IsShown() const;
  bool SetTimer(uint32_t id, uint32_t elapseMs);
  bool KillTimer(uint32_t id);
  const std::string& GetTitle() const { return m_title; }
  void SetTitle(std::string_view title);
  const std::string& GetWndType() const { return m_wndType; }
  INativeWindow* GetNative() const { return m_native.get(); }
  // Device pixels per layout unit, fixed when the window is made (the backend's scale). The
  // controls, the layout and the input are in layout units; the native window and its frame
  // are that many times larger.
  double GetScale() const { return m_scale; }
  // A point of the native window (device pixels) in layout units.
  CPoint FromDevice(CPoint pt) const;

  // The kit's event handler of the host window: every event that a control fires comes here.
  // True when handled.
  virtual bool HandleEvent(EventArgs* pEvt);
  // The message map: true when the message was handled (result then holds its value); false
  // passes it to the base handling.
  virtual bool ProcessWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam, intptr_t& result);

  // --- for the kit's windows and backends ---
  bool OnFireEvent(EventArgs& evt);
  void InvalidateHost();
  void RequestLayout() { m_layoutDirty = true; InvalidateHost(); }
  // Lays out and repaints now if anything asked for it.
  void UpdateWindow();
  // Lays out and paints the whole window now, into its frame.
  const SImage* Render();
  const SImage* GetFrame() const { return m_frame.get(); }
  void OnWindowHidden(SWindow* w);
  // Whether a point belongs to a caption (dragging there moves the window).
  bool IsCaptionPoint(CPoint pt);
  // While a modal box is open its owner takes no input.
  void SetModalLocked(bool locked);
  bool IsModalLocked() const { return m_modalLocks > 0; }
  void SetFocus(SWindow* w);
  SWindow* GetFocus() const { return m_focus.get(); }
  // Moves the focus to the next control that takes it (visible, enabled, focusable) in reading
  // order, the order of the layout, or the previous one; past the last it starts again.
  void MoveFocus(bool forward);

  void OnNativeMouseMove(CPoint pt);
  void OnNativeMouseButton(bool down, CPoint pt, int clicks);
  void OnNativeMouseLeave();
  void OnNativeWheel(CPoint pt, int delta);
  void OnNativeKey(int key, unsigned mods);
  void OnNativeCloseRequest();
  void OnNativeExposed();

 protected:
  // The base host window's handling of a message.
  virtual intptr_t DefWindowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // Keys that no control used (the message box takes Enter and Escape here).
  virtual bool OnUnhandledKey(int key, unsigned mods);
  // Where the focus is when nothing has it, or what has it can no longer take it (hidden or
  // disabled): the window's default button, say. Asked when a key arrives; none by default.
  virtual SWindow* DefaultFocus() { return nullptr; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  // Builds the controls from the layout (WM_CREATE).
  bool BuildFromLayout();

 private:
  // The deepest visible window under a point (the host itself when no child is there).
  SWindow* DeepestVisibleAt(CPoint pt);
  void ClearInputRefs();
  void UpdateHover(CPoint pt);
  void ShowFocusRing(bool shown);
  void PaintFocusRing(SPainter& painter);

  std::string m_layoutName;
  std::string m_layoutXml;
  std::unique_ptr<INativeWindow> m_native;
  SHostWnd* m_owner = nullptr;
  std::string m_title;
  std::string m_wndType;
  std::string m_bigIcon;
  std::string m_smallIcon;
  int m_width = 0;
  int m_height = 0;
  double m_scale = 1.0;
  bool m_appWnd = true;
  bool m_dirty = true;
  bool m_layoutDirty = true;
  int m_modalLocks = 0;
  SAutoRefPtr<SImage> m_frame;
  SAutoRefPtr<SWindow> m_hover;
  SAutoRefPtr<SWindow> m_capture;
  SAutoRefPtr<SWindow> m_focus;
  // The focus ring is drawn from the first key pressed in the window until the next mouse
  // press, as desktop toolkits show it only to those who use the keyboard.
  bool m_focusRing = false;
};

}  // namespace velquin::kit
