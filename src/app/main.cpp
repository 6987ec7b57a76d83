// Process entry of the updater: the mode (window, --check or --apply), the single-instance
// rule, the switches, and then the window or the terminal face. The process's main thread.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/TerminalFace.h"
#include "app/WindowRuntime.h"
#include "core/Manifest.h"
#include "core/Md5.h"
#include "platform/ArgumentMap.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/Profile.h"
#include "platform/SingleInstance.h"
#include "platform/Text.h"
#include "update/HealthWatch.h"
#include "update/InstallJournal.h"
#include "update/PreviousVersion.h"
#include "update/UserTexts.h"
#include "desktop/WindowActivation.h"

namespace {

using namespace velquin;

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
      std::fputs(terminal_text::MissingSwitch(name).c_str(), stderr);
      return false;
    }
  }
  return true;
}

// One updater per installation: the lock is named after the install directory as the
// session reads --path (a backslash as "/", a relative path from the updater's own
// directory), made canonical as far as it exists, so that two spellings of one directory
// share the lock and two installations never do. The digest only makes a file name of it.
std::string LockName(const ArgumentMap& arguments) {
  std::string path = arguments.GetValue("path");
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.front() != '/') path = ExecutableDirectory() + path;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  std::string key = error ? path : canonical.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  Md5 digest;
  digest.Update(key.data(), key.size());
  return "velquinupdate-" + digest.HexDigest();
}

// The terminal modes, each a switch of its own; a mode added later joins this list, so that
// two of them together are refused.
constexpr std::string_view kTerminalModes[] = {"check", "apply", "rollback", "confirm"};
// Every switch a terminal mode knows (tip is the window's, and harmless here).
constexpr std::string_view kTerminalSwitches[] = {"check", "apply",     "rollback", "confirm", "url",
                                                  "path",  "exe",       "tip",      "no-launch"};

bool HasTerminalMode(const ArgumentMap& arguments) {
  for (const std::string_view mode : kTerminalModes) {
    if (arguments.Has(mode)) return true;
  }
  return false;
}

// A script's command line is taken as meant or not at all: two modes at once would do one of
// them and ignore the other, and a misspelt switch (--no-lanch) would quietly start the
// program. (The window keeps its rules: it ignores what it does not know.)
bool TerminalSwitchesAreKnown(const ArgumentMap& arguments) {
  const std::string_view* mode = nullptr;
  for (const std::string_view& candidate : kTerminalModes) {
    if (!arguments.Has(candidate)) continue;
    if (mode != nullptr) {
      std::fputs(terminal_text::ConflictingModes(std::string(*mode), std::string(candidate)).c_str(),
                 stderr);
      return false;
    }
    mode = &candidate;
  }
  for (const std::string& name : arguments.Names()) {
    bool known = false;
    for (const std::string_view switchName : kTerminalSwitches) known = known || name == switchName;
    if (!known) {
      std::fputs(terminal_text::UnknownSwitch(name).c_str(), stderr);
      return false;
    }
  }
  return true;
}

// The install directory of a terminal mode exists and is named by its whole path: a relative
// one would be taken from the updater's own directory (/usr/bin, for the package), and one
// that does not exist would get a whole new installation that nobody asked for.
bool TerminalPathIsAnInstallation(const ArgumentMap& arguments) {
  const std::string given = arguments.GetValue("path");
  std::string path = given;
  NormalizePath(path, false);
  if (path.empty() || path.front() != '/') {
    std::fputs(terminal_text::RelativePath(given).c_str(), stderr);
    return false;
  }
  struct stat info {};
  const int error = stat(path.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (error != 0) {
    std::fputs(terminal_text::NoInstallation(given, std::strerror(error)).c_str(), stderr);
    return false;
  }
  return true;
}

UpdateSession::Options SessionOptions(const ArgumentMap& arguments) {
  return {arguments.GetValue("url"), arguments.GetValue("path"), arguments.GetValue("exe")};
}

// An all-or-nothing install that a crash or a power cut cut short is finished before anything
// else reads the installation (version.ini for the update decision above all), so that the
// files and the recorded version agree. Called with the updater lock held and from the
// updater's own directory, which the window's relative --path is taken from.
void FinishCutShortInstall(const ArgumentMap& arguments) {
  FinishInstallJournal(arguments.GetValue("path"));
  // A rollback the watch could not do (another updater held the lock) comes next: it needs
  // a whole installation, and nothing may read version.ini before it.
  FinishPendingRollback(arguments.GetValue("path"));
}

// After the program was started to be watched (HealthWatch.h): the lock goes first, so that
// the application may start the updater while it is watched; a rollback takes it again,
// without waiting.
WatchResult WatchStartedProgram(const StartedProgram& started, SingleInstanceLock& lock,
                                const ArgumentMap& arguments) {
  lock.Release();
  return WatchProgram(started, [&lock, &arguments] {
    return lock.TryAcquire(LockDirectory(), LockName(arguments)) !=
           SingleInstanceLock::Result::HeldByAnother;
  });
}

// --confirm: the application started well and ends the watch.
int RunConfirm(const ArgumentMap& arguments) {
  const Expected<bool> ended = ConfirmWatch(arguments.GetValue("path"));
  if (!ended) {
    LogDetail("--confirm: " + ended.problem().what);
    std::fputs(terminal_text::kNothingWatched, stderr);
    return kExitFailure;
  }
  if (!*ended) {
    std::fputs(terminal_text::kNothingWatched, stderr);
    return kExitFailure;
  }
  LogDetail("--confirm: the watch of " + arguments.GetValue("path") + " ended");
  return kExitNothingToDo;
}

int RunTerminal(const ArgumentMap& arguments, bool apply) {
  if (!TerminalSwitchesAreKnown(arguments)) return kExitUsage;
  if (arguments.Has("confirm")) {
    if (!HasSwitches(arguments, {"path"}) || !TerminalPathIsAnInstallation(arguments)) {
      return kExitUsage;
    }
    return RunConfirm(arguments);
  }
  if (!HasSwitches(arguments, {"url", "path"})) return kExitUsage;
  if (apply && !HasSwitches(arguments, {"exe"})) return kExitUsage;
  if (!TerminalPathIsAnInstallation(arguments)) return kExitUsage;
  // --check changes nothing and takes no lock; --apply is an updater like the window.
  SingleInstanceLock lock;
  if (apply && lock.TryAcquire(LockDirectory(), LockName(arguments)) ==
                   SingleInstanceLock::Result::HeldByAnother) {
    std::fputs(terminal_text::kAnotherUpdater, stderr);
    return kExitAnotherUpdater;
  }
  SetCurrentDirectory(ExecutableDirectory());
  if (apply) {
    FinishCutShortInstall(arguments);
  } else if (HasInstallJournal(arguments.GetValue("path")) ||
             HasPendingRollback(arguments.GetValue("path"))) {
    // --check takes no lock of its own; it takes it just long enough to finish a journal,
    // and leaves the journal to the updater that holds it (whose commit it may be).
    SingleInstanceLock finishing;
    if (finishing.TryAcquire(LockDirectory(), LockName(arguments)) !=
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
  if (std::optional<StartedProgram> started = TakeStartedProgram()) {
    std::fputs(terminal_text::Watching(EscapeControls(started->program), started->seconds).c_str(),
               stderr);
    std::fflush(stderr);
    const WatchResult watched = WatchStartedProgram(*started, lock, arguments);
    const std::string version = EscapeControls(started->version);
    switch (watched.outcome) {
      case WatchOutcome::Kept:
      case WatchOutcome::Confirmed:
        break;
      case WatchOutcome::RolledBack:
        std::fputs(terminal_text::WatchRolledBack(version, watched.end, EscapeControls(watched.restored)).c_str(),
                   stderr);
        return kExitFailure;
      case WatchOutcome::RollbackPending:
        std::fputs(terminal_text::WatchRollbackPending(version, watched.end).c_str(), stderr);
        return kExitFailure;
      case WatchOutcome::RollbackFailed:
        std::fputs(terminal_text::WatchRollbackFailed(version, watched.end, EscapeControls(watched.problem)).c_str(),
                   stderr);
        return kExitFailure;
    }
  }
  return code;
}

// --rollback: the kept previous version put back, under the updater lock like an update.
int RunRollback(const ArgumentMap& arguments) {
  if (!TerminalSwitchesAreKnown(arguments)) return kExitUsage;
  if (!HasSwitches(arguments, {"path"})) return kExitUsage;
  if (!TerminalPathIsAnInstallation(arguments)) return kExitUsage;
  SingleInstanceLock lock;
  if (lock.TryAcquire(LockDirectory(), LockName(arguments)) ==
      SingleInstanceLock::Result::HeldByAnother) {
    std::fputs(terminal_text::kAnotherUpdater, stderr);
    return kExitAnotherUpdater;
  }
  // A rollback that was cut short, or left pending by the watch, is finished first: then it
  // was this one, and the store it used is gone.
  const std::string path = arguments.GetValue("path");
  const std::string ini = path + "/" + std::string(kVersionFileName);
  const std::string before = ProfileReadString(ini, "Version", "version", "");
  const bool rollbackJournal = HasRollbackJournal(path);
  const bool pending = HasPendingRollback(path);
  FinishCutShortInstall(arguments);
  const std::string after = ProfileReadString(ini, "Version", "version", "");
  Expected<std::string> version = RollBack(path);
  if (!version && version.problem().error == ENOENT && !HasInstallJournal(path) &&
      (rollbackJournal || (pending && after != before)) && !after.empty()) {
    version = after;
  }
  if (!version) {
    std::fputs(terminal_text::NotRolledBack(EscapeControls(version.problem().what)).c_str(), stderr);
    return kExitFailure;
  }
  std::fputs(terminal_text::RolledBack(EscapeControls(*version)).c_str(), stderr);
  return kExitNothingToDo;
}

int RunWindow(const ArgumentMap& arguments) {
  WindowRuntime runtime(kit::CreateSdlBackend(kHostClassName));
  std::unique_ptr<MainWindow> dialog = runtime.OpenMainWindow(arguments);
  if (!dialog) {
    std::fputs(terminal_text::kNoDisplay, stderr);
    return kExitNoDisplay;
  }
  return runtime.App().Run(dialog.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(terminal_text::kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(terminal_text::VersionLine(VELQUIN_VERSION).c_str(), stdout);
    return 0;
  }
  ArgumentMap arguments;
  arguments.Parse(argc, argv);
  // The diagnostic lines and error details a desktop user never sees on stderr go to a log
  // as well. Without one (no home directory, a read-only one) the updater runs all the same.
  [[maybe_unused]] const bool logged = OpenLogFile("velquin-update");
  // In a terminal mode stderr is for a person or a script to read: the window's diagnostic
  // lines (before:, after:, remote:, local:) go to the log alone.
  if (arguments.Has("rollback") || HasTerminalMode(arguments)) KeepDebugLinesOffStderr();
  if (arguments.Has("rollback")) return RunRollback(arguments);
  if (HasTerminalMode(arguments)) {
    return RunTerminal(arguments, arguments.Has("apply"));
  }

  // One updater at a time for an installation. The one already updating it is brought to
  // the front instead (when there is a display to find it on), and no other installation's;
  // the other arguments of this start are not looked at. A lock that cannot be had at all
  // counts as no other instance.
  SingleInstanceLock lock;
  if (lock.TryAcquire(LockDirectory(), LockName(arguments)) ==
      SingleInstanceLock::Result::HeldByAnother) {
    ActivateWindow(kHostClassName, kMainWindowTitle, lock.Holder());
    return 0;
  }
  // Without all four switches the updater refuses to run, silently, display or not: the
  // application that starts it this way learns nothing from a complaint about the display.
  for (const char* name : {"url", "path", "exe", "tip"}) {
    if (!arguments.Has(name)) return 0;
  }
  if (!HasRealDisplay()) {
    std::fputs(terminal_text::kNoDisplay, stderr);
    return kExitNoDisplay;
  }
  SetCurrentDirectory(ExecutableDirectory());
  FinishCutShortInstall(arguments);
  RaiseOpenFilesLimit();
  const int code = RunWindow(arguments);
  // The window is gone; the program it started after the update may still be watched.
  if (std::optional<StartedProgram> started = TakeStartedProgram()) {
    [[maybe_unused]] const WatchResult watched = WatchStartedProgram(*started, lock, arguments);
  }
  return code;
}
