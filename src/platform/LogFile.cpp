#include "platform/LogFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace velquin {
namespace {

// The one log of the process. The mutex keeps rotation and writing apart; every line is one
// write on an O_APPEND descriptor, so lines of other processes writing the same log do not
// mix with ours either.
struct Log {
  std::mutex mutex;
  int fd = -1;
  std::string path;
};

Log& TheLog() {
  // Never destroyed: threads may still log while the process ends.
  static Log* log = new Log;
  return *log;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// "2024-05-01 13:45:07.123 [4242] ", local time.
std::string LinePrefix() {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) now = {};
  struct tm local {};
  if (localtime_r(&now.tv_sec, &local) == nullptr) local = {};
  char text[64];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char tail[48];
  std::snprintf(tail, sizeof tail, ".%03ld [%ld] ", now.tv_nsec / 1000000,
                static_cast<long>(getpid()));
  return std::string(text, n) + tail;
}

// Opens the log file for appending; -1 when it cannot be opened or is not a regular file.
int OpenForAppend(const std::string& path) {
  // Non-blocking only for the open: a FIFO in the log's place must not hold it.
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Shifts <path>.1 .. .N-1 up by one and <path> to <path>.1, replacing the oldest. A rename
// that fails (a file that is not there yet, mostly) leaves that file where it is: rotation is
// housekeeping, and the log goes on either way. Another process that rotates the same log at
// the same moment at worst loses an old file.
void ShiftFiles(const std::string& path) {
  for (int i = kLogKeptFiles - 1; i >= 1; --i) {
    const std::string from = path + "." + std::to_string(i);
    const std::string to = path + "." + std::to_string(i + 1);
    if (rename(from.c_str(), to.c_str()) != 0) continue;
  }
  if (rename(path.c_str(), (path + ".1").c_str()) != 0) return;
}

bool TooLarge(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_size > kLogRotateBytes;
}

// Rotates when the open log has grown too large, and opens a fresh file in its place.
// Caller holds the mutex.
void RotateIfLargeLocked(Log& log) {
  if (log.fd < 0 || !TooLarge(log.fd)) return;
  ShiftFiles(log.path);
  close(log.fd);
  log.fd = OpenForAppend(log.path);
}

void WriteLineLocked(Log& log, std::string_view text) {
  if (log.fd < 0) return;
  // A line break becomes a space, so one detail stays one line; every other control
  // character is escaped, so a name from a server cannot steer the terminal that shows the
  // log (a cleared screen, a new title, a line that seems to be ours).
  std::string plain(text);
  for (char& c : plain) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string line = LinePrefix() + EscapeControls(plain);
  line.push_back('\n');
  // A log that cannot be written (a full disk) loses the line; the program goes on.
  if (!WriteAll(log.fd, line)) return;
  RotateIfLargeLocked(log);
}

}  // namespace

std::string StateDirectory() {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const std::string home = HomeDirectory();
    if (home.empty()) return {};
    base = home + "/.local/state";
  }
  return base + "/velquin-update";
}

std::string LogFilePath(std::string_view program) {
  const std::string state = StateDirectory();
  if (state.empty()) return {};
  return state + "/" + std::string(program) + ".log";
}

bool OpenLogFile(std::string_view program) {
  const std::string path = LogFilePath(program);
  Log& log = TheLog();
  std::lock_guard lock(log.mutex);
  if (log.fd >= 0) close(log.fd);
  log.fd = -1;
  log.path.clear();
  if (path.empty() || !CreateDirectoryTree(path.substr(0, path.rfind('/')), 0700)) return false;
  int fd = OpenForAppend(path);
  if (fd >= 0 && TooLarge(fd)) {
    close(fd);
    ShiftFiles(path);
    fd = OpenForAppend(path);
  }
  if (fd < 0) return false;
  log.fd = fd;
  log.path = path;
  WriteLineLocked(log, "--- " + std::string(program) + " started, pid " +
                           std::to_string(getpid()));
  return true;
}

void CloseLogFile() {
  Log& log = TheLog();
  std::lock_guard lock(log.mutex);
  if (log.fd >= 0) close(log.fd);
  log.fd = -1;
  log.path.clear();
}

void LogDetail(std::string_view text) {
  Log& log = TheLog();
  std::lock_guard lock(log.mutex);
  WriteLineLocked(log, text);
}

}  // namespace velquin
