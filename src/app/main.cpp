// Process entry of the updater: the single-instance rule, the four switches, the kit, the
// transfer engine and the main window, taken down again in a fixed order. UI thread (the
// process's main thread).
#include <cstdio>
#include <cstring>
#include <memory>

#include "kit/Messages.h"
#include "kit/SApplication.h"
#include "kit/SNotifyCenter.h"
#include "kit/SPainter.h"
#include "platform/ArgumentMap.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/SingleInstance.h"
#include "platform/desktop/WindowActivation.h"
#include "transfer/CurlLooper.h"
#include "ui/CMainDlg.h"
#include "ui/Resources.h"

namespace {

constexpr const char* kUsage =
    "Usage: velquin-update --url=URL --path=DIR --exe=PROGRAM --tip=TITLE\n"
    "\n"
    "Brings the application installed in DIR up to date from the update directory at URL\n"
    "(which ends with \"/\" and holds version.xml), then starts PROGRAM (relative to DIR).\n"
    "TITLE is shown in the window's caption. Switches may also be written -name=value or\n"
    "/name=value, in any order and any case.\n"
    "\n"
    "Exit codes: 0 when another updater runs or a switch is missing, 1 when the window closed.\n";

constexpr const char* kHostClassName = "brightmoor";
constexpr const char* kMainWindowTitle = "update";

int RunUpdater(const velquin::ArgumentMap& arguments) {
  using namespace velquin;
  using namespace velquin::kit;

  std::unique_ptr<IBackend> backend = CreateSdlBackend(kHostClassName);
  if (!backend) {
    std::fprintf(stderr, "velquin-update: no display to show the window on\n");
    return 2;
  }
  SApplication app(std::move(backend), kHostClassName);
  InstallProgramResources(app);
  // The fonts load on another thread while SDL connects to the display (some 45 ms); the
  // first text measured takes them over. Loaded by that first text instead, they kept the
  // window from showing for about 20 ms more.
  PrepareFonts(app.GetUiDef().DefaultFont());

  // The transfer thread runs before the window exists, so that the controller's
  // initialisation can queue the manifest request at once.
  ICurlLooper* looper = CurlLooper::GetInstance();
  looper->Start();

  int code = 0;
  {
    // The notify center exists before the controller, which subscribes to it when built.
    SNotifyCenter notify;
    CMainDlg dialog;
    if (dialog.Create(nullptr)) {
      dialog.SendMessage(WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&arguments));
      dialog.CenterWindow();
      dialog.ShowWindow(SW_SHOWNORMAL);
      code = app.Run(&dialog);
    }
    // No transfer callback may run once the controller is gone.
    looper->Stop();
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("velquin-update %s\n", VELQUIN_VERSION);
    return 0;
  }

  // One updater at a time. Another one is brought to the front instead; the arguments of
  // this start are not looked at. A lock that cannot be had at all counts as no other
  // instance.
  velquin::SingleInstanceLock lock;
  if (lock.TryAcquire(velquin::LockDirectory(), "velquinupdate") ==
      velquin::SingleInstanceLock::Result::HeldByAnother) {
    velquin::ActivateWindow(kHostClassName, kMainWindowTitle);
    return 0;
  }

  velquin::ArgumentMap arguments;
  arguments.Parse(argc, argv);
  // Without all four switches the updater refuses to run, silently.
  for (const char* name : {"url", "path", "exe", "tip"}) {
    if (!arguments.Has(name)) return 0;
  }

  // The debug lines and error details a desktop user never sees on stderr go to a log as
  // well. Without one (no home directory, a read-only one) the updater runs all the same.
  [[maybe_unused]] const bool logged = velquin::OpenLogFile("velquin-update");
  velquin::SetCurrentDirectory(velquin::ExecutableDirectory());
  velquin::RaiseOpenFilesLimit();
  return RunUpdater(arguments);
}
