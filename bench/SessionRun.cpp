// Runs one whole update session headless, as the user would: the real main window and
// controller on the offscreen backend, the real transfer engine, the update button pressed as
// soon as it is offered. Prints what the benchmark scripts measure.
//
//   velquin-bench-session --url=URL --path=DIR --exe=NAME [--max-running=N] [--limit=SECONDS]
//
// Output, one "key value" pair per line: offered_ms (start to the button being offered),
// update_ms (button press to the window closing, -1 when it did not), errors (0, or 1 and the
// first error's text and code). Exit code: 0 when the session completed without an error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kit/Messages.h"
#include "kit/SApplication.h"
#include "kit/SButton.h"
#include "kit/SNotifyCenter.h"
#include "kit/backend/offscreen/OffscreenBackend.h"
#include "platform/ArgumentMap.h"
#include "platform/Process.h"
#include "transfer/CurlLooper.h"
#include "ui/CMainDlg.h"
#include "ui/Resources.h"
#include "update/SessionEvents.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A failed update is no figure: the first error ends the run at once, before its modal box
// would wait for a user who is not there.
class ErrorWatcher : public velquin::kit::TAutoEventMapReg<ErrorWatcher> {
 public:
  bool HandleEvent(velquin::kit::EventArgs* evt) override {
    if (evt->GetID() != velquin::ErrorEvent::EventID) return false;
    const auto* error = static_cast<velquin::ErrorEvent*>(evt);
    std::printf("errors 1\nerror %s %d\n", velquin::GetErrorText(error->errorKind),
                error->networkCode);
    std::fflush(stdout);
    std::_Exit(1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace velquin;
  ArgumentMap arguments;
  arguments.Parse(argc, argv);
  if (!arguments.Has("url") || !arguments.Has("path") || !arguments.Has("exe")) {
    std::fprintf(stderr, "usage: %s --url=URL --path=DIR --exe=NAME [--max-running=N] "
                         "[--limit=SECONDS]\n", argv[0]);
    return 2;
  }
  const auto limit = std::chrono::seconds(
      arguments.Has("limit") ? std::atoi(arguments.GetValue("limit").c_str()) : 600);
  // As start-up does.
  RaiseOpenFilesLimit();
  auto* looper = static_cast<CurlLooper*>(CurlLooper::GetInstance());
  if (arguments.Has("max-running")) {
    looper->SetMaxRunning(static_cast<size_t>(std::atoi(arguments.GetValue("max-running").c_str())));
  }

  const auto start = Clock::now();
  kit::SApplication app(std::make_unique<kit::OffscreenBackend>(), "brightmoor");
  InstallProgramResources(app);
  kit::SNotifyCenter notify;
  looper->Start();
  ErrorWatcher watcher;  // registered before the window's controller, so it hears first
  double offeredMs = -1;
  double updateMs = -1;
  {
    CMainDlg dialog;
    dialog.Create(nullptr);
    dialog.SendMessage(kit::WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&arguments));
    dialog.ShowWindow(kit::SW_SHOWNORMAL);
    auto& loop = app.GetMsgLoop();
    auto* startButton = dialog.FindChildByID2<kit::SButton>(kIdBtnStart);
    if (loop.RunUntil([&] { return startButton && !startButton->IsDisabled(); }, limit)) {
      offeredMs = MsSince(start);
      const auto pressed = Clock::now();
      startButton->Click();
      if (loop.RunUntil([&] { return !dialog.IsWindow(); }, limit)) updateMs = MsSince(pressed);
    }
    if (dialog.IsWindow()) dialog.DestroyWindow();
  }
  looper->Stop();
  std::printf("offered_ms %.1f\nupdate_ms %.1f\nerrors 0\n", offeredMs, updateMs);
  return updateMs >= 0 ? 0 : 1;
}
