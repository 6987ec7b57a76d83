#include "ui/MainWindow.h"

#include "kit/Messages.h"
#include "kit/SButton.h"
#include "platform/ArgumentMap.h"

namespace velquin {

using namespace kit;

MainWindow::MainWindow(ICurlLooper* looper)
    : SHostWnd("LAYOUT:XML_MAINWND"), m_controller(looper) {}

MainWindow::~MainWindow() = default;

void MainWindow::ControllerBridge::Init(MainWindow* host, intptr_t arguments) {
  // A window shown without an argument map (a preview of the layout) starts no session.
  if (arguments == 0) return;
  m_controller.Init(host, *reinterpret_cast<const ArgumentMap*>(arguments));
}

bool MainWindow::ProcessWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam, intptr_t& result) {
  switch (msg) {
    case WM_CREATE:
      return false;  // the base builds the controls from the layout
    case WM_INITDIALOG:
      result = OnInitDialog(wParam, lParam);
      return true;
    case WM_CLOSE:
      OnClose();
      result = 0;
      return true;
    case WM_TIMER:
      // The controller sees every tick; the base handles it as well.
      OnTimer(static_cast<uint32_t>(wParam));
      return false;
    default:
      return false;
  }
}

intptr_t MainWindow::OnInitDialog(uintptr_t, intptr_t lParam) {
  if (m_handler) m_handler->Init(this, lParam);
  return 0;
}

void MainWindow::OnClose() {
  // Events fired from now on are dropped; transfers and the worker are left to shutdown.
  if (m_handler) m_handler->UnInit();
  DestroyWindow();
}

void MainWindow::OnMinimize() { SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0); }

void MainWindow::OnTimer(uint32_t id) {
  if (m_handler) m_handler->OnTimer(id);
}

SButton* MainWindow::DefaultButton() {
  for (const char* name : {"u_btn_start", "u_btn_run", "u_btn_close"}) {
    auto* button = FindChildByName2<SButton>(name);
    if (button != nullptr && button->IsVisible(true) && !button->IsDisabled(true)) return button;
  }
  return nullptr;
}

SWindow* MainWindow::DefaultFocus() { return DefaultButton(); }

bool MainWindow::OnUnhandledKey(int key, unsigned) {
  if (key == kKeyEscape) {
    OnClose();
    return true;
  }
  if (key == kKeyReturn) {
    if (SButton* button = DefaultButton()) {
      button->Click();
      return true;
    }
  }
  return false;
}

bool MainWindow::HandleEvent(EventArgs* pEvt) {
  if (pEvt->GetID() == EventCmd::EventID && !pEvt->nameFrom.empty()) {
    const std::string& name = pEvt->nameFrom;
    if (name == "u_sysbtn_close" || name == "u_btn_close") {
      OnClose();
      return true;
    }
    if (name == "u_sysbtn_min") {
      OnMinimize();
      return true;
    }
  }
  return m_handler ? m_handler->HandleEvent(pEvt) : false;
}

}  // namespace velquin
