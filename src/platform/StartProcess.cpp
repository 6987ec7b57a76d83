#include "platform/StartProcess.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error "StartProcess needs posix_spawn_file_actions_addclosefrom_np (glibc 2.34 or later)"
#endif

namespace velquin {
namespace {

// Waits for one started program so that it does not stay behind as a zombie. The updater
// usually exits right after a successful start, which ends this thread too and leaves the
// program to be reaped by init; when it stays (a later start failed and the user retries),
// the thread collects the program whenever it ends. A thread of its own, rather than a second
// process in between or ignoring SIGCHLD, keeps the program our direct child and leaves every
// other waitpid of the process undisturbed.
void* ReapChild(void* arg) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals meant for the process go elsewhere
  const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

void StartReaper(pid_t pid) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  // Without a thread the program still runs; it only stays a zombie until we exit.
  pthread_create(&thread, &attr, ReapChild, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
  pthread_attr_destroy(&attr);
}

// Resolves a relative program path against our current directory: the child changes its
// directory before it executes the program, which would otherwise move the path with it.
int AbsoluteProgramPath(const std::string& program, std::string& path) {
  if (!program.empty() && program.front() == '/') {
    path = program;
    return 0;
  }
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return errno;
    cwd.resize(cwd.size() * 2);
  }
  path = cwd.data();
  if (path.back() != '/') path.push_back('/');
  path += program;
  return 0;
}

// Starts the program (see StartProcess) and gives its process id; 0 or the errno value.
int Spawn(const std::string& program, const std::string& workingDirectory, pid_t& started) {
  if (program.empty()) return ENOENT;
  std::string path;
  if (int error = AbsoluteProgramPath(program, path); error != 0) return error;

  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
  posix_spawnattr_t attr;
  if (int error = posix_spawnattr_init(&attr); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }

  int error = 0;
  if (!workingDirectory.empty()) {
    error = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  }
  // Not every descriptor of the process is close-on-exec (libraries open their own), so the
  // child closes everything above the standard three before the program starts.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The program starts as it would from a desktop launcher: nothing blocked, and nothing
  // ignored that we happen to ignore (SIGPIPE, for instance).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (error == 0) error = posix_spawnattr_setsigmask(&attr, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &all);
  if (error == 0) error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (error == 0) {
    char* argv[] = {path.data(), nullptr};
    // glibc reports a failed chdir or exec in the child as this return value.
    error = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return error;
  started = pid;
  return 0;
}

}  // namespace

int StartProcess(const std::string& program, const std::string& workingDirectory) {
  pid_t pid = -1;
  if (const int error = Spawn(program, workingDirectory, pid); error != 0) return error;
  StartReaper(pid);
  return 0;
}

Expected<pid_t> StartWatchedProcess(const std::string& program,
                                    const std::string& workingDirectory) {
  pid_t pid = -1;
  if (const int error = Spawn(program, workingDirectory, pid); error != 0) {
    return Fail(program + " could not be started", error);
  }
  return pid;
}

}  // namespace velquin
