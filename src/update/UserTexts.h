// Every text the updater shows its user, in one table: the window's labels, progress rows and
// boxes, and the terminal's lines (the usage, the progress, the outcome), with each ErrorKind's
// title and explanation. Both faces read them from here; the update library logs with the
// same titles. The texts are fixed: installations, scripts and the user guide rely on them
// byte for byte. The window's own button and page labels are in its layout (res/layout), and
// the diagnostic log's lines stay beside the code that writes them. Any thread: constant data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velquin {

enum class ErrorKind;

// The errors, the same in the window and the terminal.
// A kind's title without its code; "No error" for ErrorKind::None.
const char* ErrorTitle(ErrorKind kind);
// The box's whole title: the kind's title, then the code as the window has always shown it.
std::string ErrorTitleWithCode(ErrorKind kind, int code);
// One English sentence on what went wrong and what to look at, for the terminal.
const char* ErrorExplanation(ErrorKind kind);
// The program that could not be started (error: the system's error number): the box's title
// and the terminal's first line.
std::string LaunchFailedTitle(int error);

namespace window_text {

// "当前版本:<version>" and "更新版本:<version>": the installed and the offered version.
std::string InstalledVersion(const std::string& version);
std::string OfferedVersion(const std::string& version);
// The offered version when it takes a withdrawn installed version back to an older one:
// "更新版本:<version>(回退)".
std::string OfferedOlderVersion(const std::string& version);
// The note when no version applies.
inline constexpr const char* kNothingApplies = "没找到合适的更新资源";
// A progress row's file column, and its share column: downloaded / total with two decimals
// ("12.50%"); a total of 0 (no size known yet) shows "0.00%", not the division's "nan%".
std::string DownloadingRow(const std::string& name);
std::string Percent(uint64_t downloaded, uint64_t total);
// The line under the progress list for the whole update: "已下载 45.2 MB / 120.0 MB，3.1 MB/s，
// 剩余 24 秒"; without the speed and the time left while they are not known (speed 0).
std::string WholeUpdateLine(uint64_t received, uint64_t expected, double bytesPerSecond,
                            std::optional<uint64_t> secondsLeft);
// An error box's body; its title is the message.
inline constexpr const char* kErrorBoxBody = "error";

}  // namespace window_text

// Each of these is one or more whole lines, newline included.
namespace terminal_text {

// --help, and --version's line for the program's version.
extern const char* const kUsage;
std::string VersionLine(const std::string& version);
// A switch a terminal mode needs is missing (name without its dashes).
std::string MissingSwitch(const std::string& name);
// A terminal mode's command line that cannot be what was meant: two modes at once, a switch
// it does not know (a misspelt --no-launch would otherwise start the program), a --path that
// is relative or names no directory (which would be taken from the updater's own directory,
// or get a whole new installation). Names without their dashes.
std::string ConflictingModes(const std::string& first, const std::string& second);
std::string UnknownSwitch(const std::string& name);
std::string RelativePath(const std::string& path);
std::string NoInstallation(const std::string& path, const std::string& reason);
// The window mode without a display.
inline constexpr const char* kNoDisplay =
    "velquin-update: no display to show the window on; --apply updates without a window\n";
inline constexpr const char* kAnotherUpdater = "velquin-update: another updater is running\n";
// An error: its title, the explanation and, when there is one, the detail.
std::string Error(const std::string& title, const char* explanation, const std::string& detail);
// The last line of an --apply's failure that changed nothing (the check failed, or an
// all-or-nothing update did not commit): the installed version is whole.
std::string LeftAsItWas(const std::string& installed);
std::string NothingApplies(const std::string& installed);
std::string Updating(const std::string& installed, const std::string& offered);
// --rollback: the version put back, or why nothing was.
std::string RolledBack(const std::string& version);
std::string NotRolledBack(const std::string& why);
// Without a progress bar (stderr is no terminal): one line per file downloaded.
std::string Downloaded(const std::string& name);
// The progress bar's line, drawn over itself: received and total in bytes, the speed and the
// time left when they are known (speed 0: not yet), no newline.
std::string ProgressBar(uint64_t received, uint64_t total, double bytesPerSecond = 0,
                        std::optional<uint64_t> secondsLeft = std::nullopt);
// "(1 file downloaded)", "(2 files downloaded)".
std::string Updated(const std::string& offered, uint64_t filesDownloaded);
// The program could not be started: the title's line and one naming the program.
std::string LaunchFailed(int error, const std::string& program, bool updated);
// --apply watches the program it started after the update (HealthWatch.h).
std::string Watching(const std::string& program, uint32_t seconds);
// The watched program ended within its seconds (`end`: "signal 11 (...)", "exit code 1"),
// and what became of the way back.
std::string WatchRolledBack(const std::string& failed, const std::string& end, const std::string& restored);
std::string WatchRollbackPending(const std::string& failed, const std::string& end);
std::string WatchRollbackFailed(const std::string& failed, const std::string& end, const std::string& problem);
// --confirm found no watch of the installation.
inline constexpr const char* kNothingWatched = "velquin-update: no watch of this installation runs\n";

}  // namespace terminal_text
}  // namespace velquin
