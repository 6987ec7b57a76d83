#include "app/WindowRuntime.h"

#include "kit/Messages.h"
#include "kit/SPainter.h"
#include "platform/ArgumentMap.h"
#include "ui/Resources.h"

namespace velquin {

WindowRuntime::WindowRuntime(std::unique_ptr<kit::IBackend> backend, size_t maxRunning) {
  if (maxRunning > 0) m_looper.SetMaxRunning(maxRunning);
  m_app = std::make_unique<kit::SApplication>(std::move(backend), kHostClassName);
  InstallProgramResources(*m_app);
  // The fonts load on another thread while SDL connects to the display (some 45 ms); the
  // first text measured takes them over. Loaded by that first text instead, they kept the
  // window from showing for about 20 ms more.
  kit::PrepareFonts(m_app->GetUiDef().DefaultFont());
  // The transfer thread runs before the window exists, so that the session can queue the
  // manifest request at once.
  m_looper.Start();
  // The notify center exists before the controller, which subscribes to it when built.
  m_notify = std::make_unique<kit::SNotifyCenter>();
}

WindowRuntime::~WindowRuntime() {
  m_looper.Stop();
  m_notify.reset();
  m_app.reset();
  kit::FinishPreparingFonts();
}

std::unique_ptr<MainWindow> WindowRuntime::OpenMainWindow(const ArgumentMap& arguments, bool show) {
  auto dialog = std::make_unique<MainWindow>(&m_looper);
  if (!dialog->Create(nullptr)) return nullptr;
  dialog->SendMessage(kit::WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&arguments));
  if (show) {
    dialog->CenterWindow();
    dialog->ShowWindow(kit::SW_SHOWNORMAL);
  }
  return dialog;
}

}  // namespace velquin
