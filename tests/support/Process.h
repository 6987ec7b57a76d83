// Child processes and temporary directories for tests. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velquin::test {

// A directory under $TMPDIR (or /tmp) removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// A started program. The destructor stops it by its PID (SIGTERM, then SIGKILL after a bounded
// wait) and reaps it, so no test leaves a process behind.
class Process {
 public:
  // Starts argv[0] (searched in PATH) with the given arguments. Its stdout goes to a pipe that
  // ReadLine reads when captureStdout is true; otherwise stdout and stderr are inherited.
  // extraEnv holds "NAME=value" entries added to the environment, each in place of an
  // inherited one of the same name.
  // quiet sends the child's stderr (and stdout unless captured) to /dev/null; captureStderr
  // sends stderr into the same pipe as stdout (with captureStdout).
  Process(const std::vector<std::string>& argv, bool captureStdout = false,
          const std::vector<std::string>& extraEnv = {}, bool quiet = false,
          bool captureStderr = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  // Reads one line of the child's stdout, waiting at most timeout; false on timeout or EOF.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
  // Waits at most timeout for the child to end; returns its exit status (as waitpid gives
  // it) or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout);
  // Waits at most bound for the child to end; returns its exit code as a shell reports it
  // (128 + the signal when a signal ended it), or -1 while it still runs.
  int ExitCode(std::chrono::milliseconds bound);
  // Holds the child where it is (SIGSTOP) and lets it go on (SIGCONT): for a test that needs
  // the child to stay in the middle of its work while something else happens.
  void Pause();
  void Continue();
  // Stops the child (SIGTERM, SIGKILL after a bounded wait) and reaps it; a paused child is
  // let go on so that it can end.
  void Stop();

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
  std::string m_buffer;
  bool m_reaped = false;
  int m_status = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();
// Waits at most timeout until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Runs a command to its end, waiting at most bound, and returns the lines it printed.
std::vector<std::string> OutputLines(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds bound);
// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace velquin::test
