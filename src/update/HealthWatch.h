// The way back from a release whose program cannot start. After a complete update whose
// manifest sets HealthSeconds N, the program is started as a watched child
// (StartWatchedProgram) and, once the face is gone and the updater lock released, watched for
// N seconds (WatchProgram). When it ends within them by a signal or with a non-zero exit
// code, the version is withheld from this installation (never offered again; a newer one
// is), the version kept before the update is put back (RollBack, PreviousVersion.h) and the
// program started again, unwatched. A rollback that cannot have the lock at once is left
// pending for the next start of the updater (FinishPendingRollback). The application ends a
// watch early with `velquin-update --confirm` (ConfirmWatch).
//
// Threads: every function runs on the thread that calls it; in the updater that is the
// process's main thread (the window's UI thread or the terminal's main thread), which starts
// the program through UpdateSession::LaunchProgram, hands it over here, and watches it after
// the face is gone. The hand-over slot is guarded by a lock of its own.
//
// What is kept, in the installation's updater folder (kUpdaterFolderName), always opened
// without following a link (OpenDirectoryBeneath; a folder that is a link is refused):
//   withheld          the versions whose program could not start, one a line, written
//                     durably (WriteFileAtomically)
//   watch             a watch runs: "watch <process id of the updater>"; --confirm removes it
//   rollback-pending  the version a rollback is pending from, one line, written durably
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Expected.h"

namespace velquin {

inline constexpr std::string_view kWithheldFileName = "withheld";
inline constexpr std::string_view kWatchFileName = "watch";
inline constexpr std::string_view kRollbackPendingFileName = "rollback-pending";
// How often the watcher looks at the child and at the watch file while it waits.
inline constexpr int kWatchPollMs = 100;

// The withheld file's versions in order: one a line, spaces around a line and empty lines
// passed over, a line that is no usable version text (IsUsableVersionText) left out, and each
// version once.
std::vector<std::string> ParseWithheld(std::string_view text);
// The versions withheld from the installation (as given to --path); empty when there are
// none or the file cannot be read (logged).
std::vector<std::string> ReadWithheld(const std::string& installDir);
// Adds `version` to the installation's withheld versions, durably; nothing to do when it is
// there already.
Expected<void> AddWithheld(const std::string& installDir, const std::string& version);

// How a watched program ended, from its wait status: a signal or a non-zero exit code is a
// program that could not start; exit code 0 is a program that ended as it meant to.
enum class ProgramEnd { Clean, Signal, ExitCode };
ProgramEnd ClassifyEnd(int waitStatus);
// The same in words for the log and the terminal: "exit code 1", "signal 11 (Segmentation
// fault)".
std::string DescribeEnd(int waitStatus);

// A program started to be watched.
struct StartedProgram {
  pid_t pid = -1;
  std::string installDir;  // normalised, ending with "/"
  std::string program;     // the whole path of the program file
  std::string version;     // the version the update installed
  uint32_t seconds = 0;    // how long it is watched
};

// Starts the program of a complete update to be watched for `seconds`: the watch file is
// written first, so that the program may confirm at once. The child is not reaped in the
// background (StartWatchedProcess). The problem carries StartProcess's errno value.
Expected<StartedProgram> StartWatchedProgram(const std::string& installDir, const std::string& program,
                                             const std::string& version, uint32_t seconds);

// The program started to be watched, handed from the session (which goes with the face) to
// main (which watches once the face is gone). The last one handed over counts.
void HandOverStartedProgram(StartedProgram program);
std::optional<StartedProgram> TakeStartedProgram();

enum class WatchOutcome {
  Kept,             // it ran for the whole watch, or ended with exit code 0
  Confirmed,        // it ended the watch itself (--confirm)
  RolledBack,       // it could not start: the kept version was put back and started
  RollbackPending,  // it could not start, and another updater held the lock: left pending
  RollbackFailed,   // it could not start, and the kept version could not be put back
};
struct WatchResult {
  WatchOutcome outcome = WatchOutcome::Kept;
  std::string end;       // DescribeEnd of a program that could not start
  std::string restored;  // the version put back
  std::string problem;   // why nothing was put back
};

// Watches the started program for its seconds, polling every kWatchPollMs, and takes the way
// back when it could not start. `takeLock` tries the updater lock once, without waiting: true
// when the caller now holds it (or no lock can be had at all). The caller has released the
// lock before, so that the application may start the updater meanwhile. Everything is logged
// (LogDetail).
WatchResult WatchProgram(const StartedProgram& program, const std::function<bool()>& takeLock);

// --confirm: ends the running watch of the installation (as given to --path). True when a
// watch was ended; false when none runs (no watch file, or one its watcher left behind).
Expected<bool> ConfirmWatch(const std::string& installDir);

// Whether a rollback is pending for the installation (as given to --path).
bool HasPendingRollback(const std::string& installDir);
// At start-up, with the updater lock held, after FinishInstallJournal: a pending rollback
// is done when the installation is still at the version it is pending from, and otherwise
// dropped. Logged either way; one that failed for a failed call stays pending.
void FinishPendingRollback(const std::string& installDir);

}  // namespace velquin
