// The main window: built from the layout LAYOUT:XML_MAINWND, it closes and minimises itself,
// hands the argument map to the update controller and passes it timer ticks and every other
// event. UI thread only.
#pragma once

#include <cstdint>

#include "kit/SHostWnd.h"
#include "ui/WindowFace.h"

namespace velquin {

class MainWindow;

// What the main window needs of the update controller. The controller becomes a member of
// the window later; until then the window reaches it through this hook.
class IMainWindowHandler {
 public:
  virtual ~IMainWindowHandler() = default;
  // WM_INITDIALOG: lParam carries the argument map.
  virtual void Init(MainWindow* host, intptr_t arguments) = 0;
  // The window is closing: stop taking the session's events.
  virtual void UnInit() = 0;
  // Every WM_TIMER tick, whatever its identifier.
  virtual void OnTimer(uint32_t id) = 0;
  // The dispatch table for every event the window does not take itself.
  virtual bool HandleEvent(kit::EventArgs* pEvt) = 0;
};

class MainWindow : public kit::SHostWnd {
 public:
  // The engine runs the session's transfers and must outlive the window; a window without
  // one (a preview of the layout) starts no session.
  explicit MainWindow(ICurlLooper* looper = nullptr);
  ~MainWindow() override;

  // The window's own update controller, which the handler hook reaches by default.
  WindowFace& GetController() { return m_controller; }
  // Installs another controller hook (not owned; tests); null restores the window's own.
  void SetHandler(IMainWindowHandler* handler) { m_handler = handler ? handler : &m_bridge; }

  intptr_t OnInitDialog(uintptr_t wParam, intptr_t lParam);
  void OnClose();
  void OnMinimize();
  void OnTimer(uint32_t id);

  // The button Enter presses: 更新 while it can be pressed, else the one the page offers
  // (启动 or 关闭); null when none is shown.
  kit::SButton* DefaultButton();

  bool HandleEvent(kit::EventArgs* pEvt) override;
  bool ProcessWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam, intptr_t& result) override;

 protected:
  // Enter presses the default button, Escape does what 关闭 does.
  bool OnUnhandledKey(int key, unsigned mods) override;
  // The focus starts on the default button, and goes back to it when its control goes.
  kit::SWindow* DefaultFocus() override;

 private:
  // Passes the window's calls to its controller: WM_INITDIALOG carries the argument map.
  class ControllerBridge : public IMainWindowHandler {
   public:
    explicit ControllerBridge(WindowFace& controller) : m_controller(controller) {}
    void Init(MainWindow* host, intptr_t arguments) override;
    void UnInit() override { m_controller.UnInit(); }
    void OnTimer(uint32_t id) override { m_controller.OnTimer(id); }
    bool HandleEvent(kit::EventArgs* pEvt) override { return m_controller.HandleEvent(pEvt); }

   private:
    WindowFace& m_controller;
  };

  // Declared first so that it goes last: the window's controls may still refer to it (the
  // progress list's adapter) while they are destroyed.
  WindowFace m_controller;
  ControllerBridge m_bridge{m_controller};
  IMainWindowHandler* m_handler = &m_bridge;
};

}  // namespace velquin
