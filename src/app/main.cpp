// Process entry of the updater: the mode (window, --check or --apply), the single-instance
// rule, the switches, and then the window or the terminal face. The process's main thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/TerminalFace.h"
#include "app/WindowRuntime.h"
#include "platform/ArgumentMap.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/SingleInstance.h"
#include "update/InstallJournal.h"
#include "desktop/WindowActivation.h"

namespace {

using namespace velquin;

constexpr const char* kUsage =
    "Usage: velquin-update --url=URL --path=DIR --exe=PROGRAM --tip=TITLE\n"
    "       velquin-update --check --url=URL --path=DIR [--exe=PROGRAM]\n"
    "       velquin-update --apply --url=URL --path=DIR --exe=PROGRAM [--no-launch]\n"
    "\n"
    "Brings the application installed in DIR up to date from the update directory at URL\n"
    "(which ends with \"/\" and holds version.xml), then starts PROGRAM (relative to DIR).\n"
    "TITLE is shown in the window's caption. Switches may also be written -name=value or\n"
    "/name=value, in any order and any case. A relative DIR is taken from the updater's own\n"
    "directory.\n"
    "\n"
    "Without --check or --apply the updater shows its window, which needs a display.\n"
    "Exit codes: 0 when another updater runs or a switch is missing, 1 when the window\n"
    "closed, 2 when there is no display (use --apply to update without a window).\n"
    "\n"
    "--check  No window and no display needed; changes nothing and takes no lock. Prints one\n"
    "         JSON object on stdout: schema, installed, offered, channel (pre, gray, main or\n"
    "         none), notes, files and download_bytes (what an update would download).\n"
    "         Exit codes: 0 nothing applies, 10 an update is offered, 3 a failure (its text\n"
    "         and an explanation on stderr), 2 a switch is missing.\n"
    "--apply  The whole update without a window: progress on stderr (a bar on a terminal, a\n"
    "         line per downloaded file otherwise), the version recorded, then PROGRAM started\n"
    "         (also when nothing applies) unless --no-launch is given.\n"
    "         Exit codes: 0 updated or nothing applies, 3 a failure, 4 another updater runs\n"
    "         (an open updater window counts), 2 a switch is missing.\n"
    "\n"
    "Every diagnostic line and each error's detail is also kept in\n"
    "$XDG_STATE_HOME/velquin-update/velquin-update.log (default ~/.local/state/velquin-update/).\n";

constexpr int kExitNoDisplay = 2;
constexpr int kExitUsage = 2;

// SDL would quietly fall back to a window nobody sees; only a real display counts.
bool HasRealDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

bool HasSwitches(const ArgumentMap& arguments, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!arguments.Has(name)) {
      std::fprintf(stderr, "velquin-update: --%s is missing (see --help)\n", name);
      return false;
    }
  }
  return true;
}

UpdateSession::Options SessionOptions(const ArgumentMap& arguments) {
  return {arguments.GetValue("url"), arguments.GetValue("path"), arguments.GetValue("exe")};
}

// An all-or-nothing install that a crash or a power cut cut short is finished before anything
// else reads the installation (version.ini for the update decision above all), so that the
// files and the recorded version agree. Called with the updater lock held and from the
// updater's own directory, which a relative --path is taken from.
void FinishCutShortInstall(const ArgumentMap& arguments) {
  FinishInstallJournal(arguments.GetValue("path"));
}

int RunTerminal(const ArgumentMap& arguments, bool apply) {
  if (!HasSwitches(arguments, {"url", "path"})) return kExitUsage;
  if (apply && !HasSwitches(arguments, {"exe"})) return kExitUsage;
  // --check changes nothing and takes no lock; --apply is an updater like the window.
  SingleInstanceLock lock;
  if (apply && lock.TryAcquire(LockDirectory(), "velquinupdate") ==
                   SingleInstanceLock::Result::HeldByAnother) {
    std::fprintf(stderr, "velquin-update: another updater is running\n");
    return kExitAnotherUpdater;
  }
  SetCurrentDirectory(ExecutableDirectory());
  if (apply) {
    FinishCutShortInstall(arguments);
  } else if (HasInstallJournal(arguments.GetValue("path"))) {
    // --check takes no lock of its own; it takes it just long enough to finish a journal,
    // and leaves the journal to the updater that holds it (whose commit it may be).
    SingleInstanceLock finishing;
    if (finishing.TryAcquire(LockDirectory(), "velquinupdate") !=
        SingleInstanceLock::Result::HeldByAnother) {
      FinishCutShortInstall(arguments);
    }
  }
  RaiseOpenFilesLimit();
  CurlLooper looper;
  looper.Start();
  int code;
  {
    TerminalFace face(looper, SessionOptions(arguments), stdout, stderr);
    code = apply ? face.Apply(!arguments.Has("no-launch")) : face.Check();
  }
  looper.Stop();
  return code;
}

int RunWindow(const ArgumentMap& arguments) {
  WindowRuntime runtime(kit::CreateSdlBackend(kHostClassName));
  std::unique_ptr<CMainDlg> dialog = runtime.OpenMainWindow(arguments);
  if (!dialog) {
    std::fprintf(stderr, "velquin-update: no display to show the window on; "
                         "--apply updates without a window\n");
    return kExitNoDisplay;
  }
  return runtime.App().Run(dialog.get());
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
  ArgumentMap arguments;
  arguments.Parse(argc, argv);
  // The diagnostic lines and error details a desktop user never sees on stderr go to a log
  // as well. Without one (no home directory, a read-only one) the updater runs all the same.
  [[maybe_unused]] const bool logged = OpenLogFile("velquin-update");
  if (arguments.Has("check") || arguments.Has("apply")) {
    return RunTerminal(arguments, arguments.Has("apply"));
  }
  if (!HasRealDisplay()) {
    std::fprintf(stderr, "velquin-update: no display to show the window on; "
                         "--apply updates without a window\n");
    return kExitNoDisplay;
  }

  // One updater at a time. Another one is brought to the front instead; the arguments of
  // this start are not looked at. A lock that cannot be had at all counts as no other
  // instance.
  SingleInstanceLock lock;
  if (lock.TryAcquire(LockDirectory(), "velquinupdate") ==
      SingleInstanceLock::Result::HeldByAnother) {
    ActivateWindow(kHostClassName, kMainWindowTitle);
    return 0;
  }
  // Without all four switches the updater refuses to run, silently.
  for (const char* name : {"url", "path", "exe", "tip"}) {
    if (!arguments.Has(name)) return 0;
  }
  SetCurrentDirectory(ExecutableDirectory());
  FinishCutShortInstall(arguments);
  RaiseOpenFilesLimit();
  return RunWindow(arguments);
}
