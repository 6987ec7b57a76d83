/*
 * Watches a started program for a set number of seconds and, when it ends badly, withholds its
 * version and puts the previous one back. Processes share this state as small files in the
 * installation's updater folder: the watch file, the withheld list and the record of a pending
 * rollback. StartWatchedProgram writes the watch file and starts the program; WatchProgram then
 * polls until the program ends, ConfirmWatch removes that file from another process, or the time
 * is up. When takeLock refuses, the rollback is only recorded, and FinishPendingRollback carries
 * it out in a later run.
 */
#include "update/HealthWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/Manifest.h"
#include "core/Version.h"
#include "platform/BeneathDirectory.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Profile.h"
#include "platform/StartProcess.h"
#include "platform/Text.h"
#include "platform/TextConv.h"
#include "update/PreviousVersion.h"

namespace velquin {
namespace {

// The files here are a few lines; anything larger is not ours.
constexpr size_t kStateFileLimit = 64 * 1024;

// Paths here are built by plain concatenation, so the directory has to end with its slash before
// any helper below gets it.
std::string Dir(std::string installDir) {
  NormalizePath(installDir, true);
  return installDir;
}

// The installation's updater folder, never through a link; made when `create`.
Expected<FileDescriptor> OpenStateFolder(const std::string& installDir, bool create) {
  FileDescriptor folder = OpenUpdaterFolder(installDir, create);
  if (!folder.Valid()) {
    // Saved before the message is built, since that may change errno. The number travels in the
    // problem because callers tell a missing folder (ENOENT) from a real failure by it.
    const int error = errno;
    return Fail(installDir + std::string(kUpdaterFolderName) + ": " + std::strerror(error), error);
  }
  return folder;
}

// A path that reaches `name` through the folder already opened, so that the durable write's
// temporary file, rename and directory sync all happen in that folder and nowhere a link
// put in its place since would lead.
std::string PathIn(const FileDescriptor& folder, std::string_view name) {
  // The path names a descriptor of this process, so it holds only while `folder` stays open.
  return "/proc/self/fd/" + std::to_string(folder.Get()) + "/" + std::string(name);
}

// Replaces the whole file, so a caller that adds to one has to pass the old content too, as
// AddWithheld does.
Expected<void> WriteState(const std::string& installDir, std::string_view name,
                          std::string_view bytes) {
  Expected<FileDescriptor> folder = OpenStateFolder(installDir, true);
  if (!folder) return folder.problem();
  const FileWriteResult written = WriteFileAtomically(PathIn(*folder, name), bytes, 0644);
  if (!written.Ok()) {
    return Fail(installDir + std::string(kUpdaterFolderName) + "/" + std::string(name) +
                    " could not be written: " + std::strerror(written.error),
                written.error);
  }
  return {};
}

// The file's text; nullopt when there is none (no folder, no file), a problem when it is
// there and cannot be read.
Expected<std::optional<std::string>> ReadState(const std::string& installDir, std::string_view name) {
  Expected<FileDescriptor> folder = OpenStateFolder(installDir, false);
  if (!folder) {
    // An installation that never kept any state has no folder, which reads the same as a missing
    // file.
    if (folder.problem().error == ENOENT) return std::optional<std::string>();
    return folder.problem();
  }
  std::optional<std::string> text = ReadWholeFileAt(folder->Get(), std::string(name), kStateFileLimit);
  if (!text) {
    const int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    return Fail(installDir + std::string(kUpdaterFolderName) + "/" + std::string(name) + ": " +
                    std::strerror(error),
                error);
  }
  return text;
}

// Removes the file; true when it was there.
Expected<bool> RemoveState(const std::string& installDir, std::string_view name) {
  Expected<FileDescriptor> folder = OpenStateFolder(installDir, false);
  if (!folder) {
    if (folder.problem().error == ENOENT) return false;
    return folder.problem();
  }
  // Only one caller can remove a given file: when the watcher and ConfirmWatch both go for the
  // watch file, one gets true and the other, through ENOENT, false.
  if (::unlinkat(folder->Get(), std::string(name).c_str(), 0) != 0) {
    const int error = errno;
    if (error == ENOENT) return false;
    return Fail(installDir + std::string(kUpdaterFolderName) + "/" + std::string(name) +
                    " could not be removed: " + std::strerror(error),
                error);
  }
  return true;
}

bool StateExists(const FileDescriptor& folder, std::string_view name) {
  struct stat info {};
  return ::fstatat(folder.Get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string FirstLine(std::string_view text) {
  // Without a newline `end` is npos and substr takes the whole text, so a file lacking its last
  // newline still reads.
  const size_t end = text.find('\n');
  return std::string(TrimWhitespace(text.substr(0, end)));
}

std::string InstalledVersion(const std::string& installDir) {
  return ProfileReadString(installDir + std::string(kVersionFileName), "Version", "version", "", 23);
}

// The slot holds one program; handing over a second replaces the first.
std::mutex g_handOverMutex;
std::optional<StartedProgram> g_handedOver;  // guarded by g_handOverMutex

}  // namespace

std::vector<std::string> ParseWithheld(std::string_view text) {
  std::vector<std::string> versions;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = TrimWhitespace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || !IsUsableVersionText(line)) continue;
    if (std::find(versions.begin(), versions.end(), line) == versions.end()) {
      versions.emplace_back(line);
    }
  }
  return versions;
}

std::vector<std::string> ReadWithheld(const std::string& installDir) {
  const std::string dir = Dir(installDir);
  Expected<std::optional<std::string>> text = ReadState(dir, kWithheldFileName);
  if (!text) {
    LogDetail("withheld versions not read: " + text.problem().what);
    return {};
  }
  return *text ? ParseWithheld(**text) : std::vector<std::string>();
}

Expected<void> AddWithheld(const std::string& installDir, const std::string& version) {
  // ParseWithheld would skip such a line at the next read, so it is refused here instead of being
  // written without effect.
  if (!IsUsableVersionText(version)) return Fail("no version to withhold: " + JsonQuote(version));
  const std::string dir = Dir(installDir);
  Expected<std::optional<std::string>> text = ReadState(dir, kWithheldFileName);
  // A list that cannot be read stops the addition: going on from an empty one would overwrite the
  // versions already in it.
  if (!text) return text.problem();
  std::vector<std::string> versions = *text ? ParseWithheld(**text) : std::vector<std::string>();
  // Adding a version twice succeeds without a write, so FinishPendingRollback may repeat what
  // WatchProgram already did.
  if (std::find(versions.begin(), versions.end(), version) != versions.end()) return {};
  versions.push_back(version);
  std::string bytes;
  for (const std::string& v : versions) bytes += v + "\n";
  return WriteState(dir, kWithheldFileName, bytes);
}

// Takes the raw status from waitpid, not an exit code. On Linux 0 is Clean, 256 is exit code 1 and
// so ExitCode, and 11 is death by signal 11.
ProgramEnd ClassifyEnd(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return ProgramEnd::Signal;
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) return ProgramEnd::Clean;
  return ProgramEnd::ExitCode;
}

std::string DescribeEnd(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    // Null for a number that names no signal; the text then carries the number alone. Signal 11
    // gives "signal 11 (Segmentation fault)".
    const char* name = ::sigdescr_np(signal);
    return "signal " + std::to_string(signal) + (name ? " (" + std::string(name) + ")" : "");
  }
  if (WIFEXITED(waitStatus)) return "exit code " + std::to_string(WEXITSTATUS(waitStatus));
  return "wait status " + std::to_string(waitStatus);
}

// Call it in the process that will run WatchProgram: the watch file names this process as the
// watcher, and only the parent can wait for the child. The file is written before the start, so
// that a program that confirms at once finds it.
Expected<StartedProgram> StartWatchedProgram(const std::string& installDir,
                                             const std::string& program,
                                             const std::string& version, uint32_t seconds) {
  const std::string dir = Dir(installDir);
  // Without the file the program cannot confirm, but it is still watched: logged only.
  const Expected<void> marked =
      WriteState(dir, kWatchFileName, "watch " + std::to_string(::getpid()) + "\n");
  if (!marked) LogDetail("watch file not written: " + marked.problem().what);
  Expected<pid_t> pid = StartWatchedProcess(program, dir);
  if (!pid) {
    // With no program running, a file left here would let a later ConfirmWatch take it for a live
    // watch.
    if (marked) {
      if (const Expected<bool> removed = RemoveState(dir, kWatchFileName); !removed) {
        LogDetail(removed.problem().what);
      }
    }
    return pid.problem();
  }
  return StartedProgram{*pid, dir, program, version, seconds};
}

void HandOverStartedProgram(StartedProgram program) {
  std::lock_guard lock(g_handOverMutex);
  g_handedOver = std::move(program);
}

std::optional<StartedProgram> TakeStartedProgram() {
  std::lock_guard lock(g_handOverMutex);
  std::optional<StartedProgram> taken = std::move(g_handedOver);
  // Moving from an optional leaves it engaged with a moved-from value; without the reset a second
  // call would return that instead of nullopt.
  g_handedOver.reset();
  return taken;
}

// Blocks the calling thread until the watch is settled, and reaps the child if it ends in that
// time. takeLock is called at most once, and only after a bad end, just before the rollback.
WatchResult WatchProgram(const StartedProgram& program, const std::function<bool()>& takeLock) {
  WatchResult result;
  const std::string& dir = program.installDir;
  LogDetail("watching " + program.program + " (version " + program.version + ", process " +
            std::to_string(program.pid) + ") for " + std::to_string(program.seconds) + " s");
  // The folder is opened once: --confirm removes the file from this folder.
  Expected<FileDescriptor> folder = OpenStateFolder(dir, false);
  if (!folder) LogDetail("the watch cannot be confirmed: " + folder.problem().what);
  // The steady clock keeps the deadline in place when the system time is changed.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(program.seconds);
  bool ended = false;
  bool confirmed = false;
  int status = 0;
  for (;;) {
    // The end is looked at before the watch file, so a program that confirmed and then died within
    // the same pause is judged by how it died.
    const pid_t waited = ::waitpid(program.pid, &status, WNOHANG);
    if (waited == program.pid) {
      ended = true;
      break;
    }
    if (waited < 0) {
      if (errno == EINTR) continue;
      // Not our child after all (or reaped elsewhere): nothing can be judged.
      LogDetail("the watch of process " + std::to_string(program.pid) +
                " ended: waitpid: " + std::strerror(errno));
      // `ended` stays false, so the outcome is Kept and nothing is rolled back.
      break;
    }
    if (folder && !StateExists(*folder, kWatchFileName)) {
      confirmed = true;
      break;
    }
    // Checked after the other two, so even a watch of 0 seconds looks at the program once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPollMs));
  }
  // The watch is over, so the file goes; a later ConfirmWatch then finds none and returns false.
  if (!confirmed) {
    if (const Expected<bool> removed = RemoveState(dir, kWatchFileName); !removed) {
      LogDetail(removed.problem().what);
    }
  }
  // `status` means something only when the child was reaped, hence `ended` is tested first. Past
  // this point the program ended by a signal or with a nonzero exit code.
  if (!ended || ClassifyEnd(status) == ProgramEnd::Clean) {
    result.outcome = confirmed ? WatchOutcome::Confirmed : WatchOutcome::Kept;
    LogDetail(std::string("the watch of version ") + program.version + " ended: " +
              (confirmed ? "the program confirmed it"
               : ended   ? "the program ended with exit code 0"
                         : "the program ran through it"));
    return result;
  }
  result.end = DescribeEnd(status);
  LogDetail("version " + program.version + " could not start: " + program.program +
            " ended within " + std::to_string(program.seconds) + " s with " + result.end);
  // Withheld first: whatever happens to the rollback, the version is not offered again.
  if (const Expected<void> withheld = AddWithheld(dir, program.version); !withheld) {
    LogDetail("version " + program.version + " not withheld: " + withheld.problem().what);
  }
  if (!takeLock()) {
    result.outcome = WatchOutcome::RollbackPending;
    // Records the version that failed, not the one to restore, so that the later run can check
    // whether it is still installed.
    if (const Expected<void> pending = WriteState(dir, kRollbackPendingFileName, program.version + "\n");
        !pending) {
      LogDetail("rollback not recorded: " + pending.problem().what);
      result.outcome = WatchOutcome::RollbackFailed;
      result.problem = pending.problem().what;
      return result;
    }
    LogDetail("another updater holds the installation: the rollback from version " +
              program.version + " is left to the next start");
    return result;
  }
  Expected<std::string> restored = RollBack(dir);
  if (!restored) {
    result.outcome = WatchOutcome::RollbackFailed;
    result.problem = restored.problem().what;
    LogDetail("version " + program.version + " not rolled back: " + result.problem);
    return result;
  }
  result.outcome = WatchOutcome::RolledBack;
  result.restored = *restored;
  LogDetail("rolled back from version " + program.version + " to " + result.restored);
  // The version put back ran before: it is started without a watch.
  if (const int error = StartProcess(program.program, dir); error != 0) {
    // The outcome stays RolledBack, since the previous version is in place whether or not its
    // program starts.
    LogDetail(program.program + " could not be started after the rollback: " + std::strerror(error));
  }
  return result;
}

// The text is read before the file is removed, because the watcher's process number is needed
// afterwards. True means that a watch was confirmed.
Expected<bool> ConfirmWatch(const std::string& installDir) {
  const std::string dir = Dir(installDir);
  Expected<std::optional<std::string>> text = ReadState(dir, kWatchFileName);
  if (!text) return text.problem();
  if (!*text) return false;
  Expected<bool> removed = RemoveState(dir, kWatchFileName);
  // False here means that the file went between the read and the removal, so this call confirmed
  // nothing.
  if (!removed || !*removed) return removed;
  // A file whose watcher is gone (killed, say) watches nothing.
  const std::string line = FirstLine(**text);
  pid_t watcher = 0;
  if (line.rfind("watch ", 0) == 0) {
    // Skips the 6 characters of "watch ", so "watch 4321" gives 4321. A number that is missing,
    // too large or not positive becomes 0: kill would take 0 or a negative one for a process
    // group.
    const char* first = line.data() + 6;
    const char* last = line.data() + line.size();
    if (std::from_chars(first, last, watcher).ec != std::errc() || watcher <= 0) watcher = 0;
  }
  // With no process number to check, removing the file counts as the confirmation.
  if (watcher == 0) return true;
  // Signal 0 delivers nothing and only tests that the process exists; EPERM means that it does,
  // under another user.
  const bool alive = ::kill(watcher, 0) == 0 || errno == EPERM;
  if (!alive) LogDetail("--confirm: the watch file of process " + std::to_string(watcher) + " was left behind");
  return alive;
}

bool HasPendingRollback(const std::string& installDir) {
  Expected<std::optional<std::string>> text = ReadState(Dir(installDir), kRollbackPendingFileName);
  // A record that cannot be read counts as pending, so the problem is not mistaken for having
  // nothing to do.
  return !text || text->has_value();
}

void FinishPendingRollback(const std::string& installDir) {
  const std::string dir = Dir(installDir);
  Expected<std::optional<std::string>> text = ReadState(dir, kRollbackPendingFileName);
  // The record stays, so a later run can try again.
  if (!text) {
    LogDetail("pending rollback not read: " + text.problem().what);
    return;
  }
  if (!*text) return;
  const std::string failed = FirstLine(**text);
  const auto drop = [&dir] {
    if (const Expected<bool> removed = RemoveState(dir, kRollbackPendingFileName); !removed) {
      LogDetail(removed.problem().what);
    }
  };
  const std::string installed = InstalledVersion(dir);
  // With 2.0 recorded and 2.1 installed, the failed version is already gone, and a rollback would
  // undo the wrong one. The empty check keeps a blank record from matching an installation whose
  // version reads as empty.
  if (failed.empty() || installed != failed) {
    LogDetail("pending rollback from version " + JsonQuote(failed) + " dropped: the installation is at " +
              JsonQuote(installed));
    drop();
    return;
  }
  // Repeated because WatchProgram goes on to the rollback even when its own attempt to withhold
  // failed.
  if (const Expected<void> withheld = AddWithheld(dir, failed); !withheld) {
    LogDetail("version " + failed + " not withheld: " + withheld.problem().what);
  }
  Expected<std::string> restored = RollBack(dir);
  if (!restored) {
    // A call that failed may not fail next time; nothing to put back never changes.
    LogDetail("pending rollback from version " + failed + " failed: " + restored.problem().what +
              (restored.problem().error != 0 ? " (kept for the next start)" : " (dropped)"));
    if (restored.problem().error == 0) drop();
    return;
  }
  LogDetail("pending rollback done: version " + failed + " rolled back to " + *restored);
  // Dropped only after the rollback: if the process dies in between, the next run finds another
  // version installed and drops the record then.
  drop();
}

}  // namespace velquin
