// What the window needs around it, brought up and taken down in one fixed order: the kit
// with the program's resources and fonts, the notify center and the transfer engine; and the
// main window with its session. The program, the tests and the benchmarks all start this way.
// UI thread only (the thread that builds it).
#pragma once

#include <memory>

#include "desktop/UpdaterWindow.h"
#include "kit/Backend.h"
#include "kit/SApplication.h"
#include "kit/SNotifyCenter.h"
#include "transfer/CurlLooper.h"
#include "ui/MainWindow.h"

namespace velquin {

class ArgumentMap;

class WindowRuntime {
 public:
  // The SDL backend for a real window, or the offscreen one for tests and benchmarks.
  // maxRunning bounds the transfers that run at once (0: the engine's default).
  explicit WindowRuntime(std::unique_ptr<kit::IBackend> backend, size_t maxRunning = 0);
  // Stops the transfer engine first: no transfer callback runs once the kit is gone.
  ~WindowRuntime();
  WindowRuntime(const WindowRuntime&) = delete;
  WindowRuntime& operator=(const WindowRuntime&) = delete;

  kit::SApplication& App() { return *m_app; }
  kit::SNotifyCenter& Notify() { return *m_notify; }

  // Builds the main window and starts its session with the switches; null when no window
  // could be made (no display). The window is shown centred unless `show` is false.
  std::unique_ptr<MainWindow> OpenMainWindow(const ArgumentMap& arguments, bool show = true);

 private:
  CurlLooper m_looper;  // declared first: it goes last, after every window and the kit
  std::unique_ptr<kit::SApplication> m_app;
  std::unique_ptr<kit::SNotifyCenter> m_notify;
};

}  // namespace velquin
