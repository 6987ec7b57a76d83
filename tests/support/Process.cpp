/*
 * Starts child processes with a chosen environment and output, reads their lines and ends them
 * within bounded times, and offers the temporary directories, loopback ports and file helpers that
 * go with them. The constructor spawns the child and may keep the read end of a pipe, which
 * ReadLine drains through m_buffer. Wait is the one place that reaps the child; ExitCode and Stop
 * go through it, and the signalling methods check m_reaped first. Time limits are measured against
 * a steady-clock deadline, so repeated short waits do not add up past the bound.
 */
#include "support/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace velquin::test {

using namespace std::chrono;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/velquin-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // With an error_code a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(m_path, ignored);
}

// argv must not be empty, since its first entry names the program. A failed spawn does not throw:
// m_pid stays -1 and Started() is false.
Process::Process(const std::vector<std::string>& argv, bool captureStdout,
                 const std::vector<std::string>& extraEnv, bool quiet, bool captureStderr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // An added entry replaces an inherited one of the same name: getenv takes the first of
  // two, so an inherited XDG_RUNTIME_DIR would otherwise win over the test's own.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t equals = entry.find('=');
    // The name keeps its equals sign so that only whole names match: an inherited "PATH=/bin"
    // yields "PATH=", which an added "PATHX=1" does not start with. An entry without the sign
    // yields an empty name and is always kept.
    const std::string_view name = entry.substr(0, equals == std::string_view::npos ? 0 : equals + 1);
    bool replaced = false;
    for (const auto& added : extraEnv) replaced = replaced || (!name.empty() && added.starts_with(name));
    if (!replaced) envStrings.emplace_back(entry);
  }
  for (const auto& e : extraEnv) envStrings.push_back(e);
  std::vector<char*> env;
  // Pointers are taken only now that envStrings is complete, because growing the vector could move
  // the strings.
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (captureStdout) {
    // Close-on-exec keeps the pipe's original descriptors out of the child; the dup2 copies made
    // below stay open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (captureStderr) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  }
  // File actions run in the order they were added, so quiet overrides captureStderr for stderr.
  if (quiet) {
    if (!captureStdout) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (captureStdout) {
    // The parent has to drop its write end, or reading would not reach end of file when the child
    // exits.
    close(pipeFds[1]);
    m_stdout = pipeFds[0];
  }
  if (rc == 0) m_pid = pid;
}

Process::~Process() {
  Stop();
  if (m_stdout >= 0) close(m_stdout);
}

// Buffered lines are served before the clock is looked at, so they come even with a zero or
// negative timeout. After a chunk "a\nb\nc" two calls give "a" and "b"; "c" stays in m_buffer
// until its newline arrives.
bool Process::ReadLine(std::string& line, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (true) {
    const size_t newline = m_buffer.find('\n');
    if (newline != std::string::npos) {
      line = m_buffer.substr(0, newline);
      m_buffer.erase(0, newline + 1);
      return true;
    }
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (m_stdout < 0 || left <= 0) return false;
    pollfd p{m_stdout, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(m_stdout, chunk, sizeof chunk);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
}

int Process::Wait(milliseconds timeout) {
  if (m_pid <= 0) return -1;
  // waitpid hands out a child's status only once, so later calls answer from the stored one.
  if (m_reaped) return m_status;
  const auto deadline = steady_clock::now() + timeout;
  while (true) {
    const pid_t r = waitpid(m_pid, &m_status, WNOHANG);
    if (r == m_pid) {
      m_reaped = true;
      return m_status;
    }
    if (steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

int Process::ExitCode(milliseconds bound) {
  const int status = Wait(bound);
  if (status == -1) return -1;
  // A child ended by SIGTERM, signal 15, gives 128 + 15 = 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Process::Pause() {
  // Once the child is reaped its PID may belong to another process, so it must not be signalled
  // any more.
  if (m_pid > 0 && !m_reaped) kill(m_pid, SIGSTOP);
}

void Process::Continue() {
  if (m_pid > 0 && !m_reaped) kill(m_pid, SIGCONT);
}

void Process::Stop() {
  if (m_pid <= 0 || m_reaped) return;
  // SIGTERM stays pending while a child is stopped, so sending it before SIGCONT has it waiting
  // when the child resumes.
  kill(m_pid, SIGTERM);
  kill(m_pid, SIGCONT);
  if (Wait(seconds(5)) == -1) {
    kill(m_pid, SIGKILL);
    Wait(seconds(5));
  }
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took. Nothing reserves it
  // after the close, so a caller must be ready to try another.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool WaitForPort(int port, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    // Each attempt takes a new socket, since a socket whose connect failed cannot be portably
    // reused.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

std::vector<std::string> OutputLines(const std::vector<std::string>& argv, milliseconds bound) {
  // Reading and the final wait share this one deadline. If it has passed, Wait still checks the
  // child once, and the destructor stops a command that is still running.
  const auto deadline = steady_clock::now() + bound;
  Process command(argv, /*captureStdout=*/true, {}, /*quiet=*/true);
  std::vector<std::string> lines;
  std::string line;
  while (command.ReadLine(line, duration_cast<milliseconds>(deadline - steady_clock::now()))) {
    lines.push_back(line);
  }
  command.Wait(duration_cast<milliseconds>(deadline - steady_clock::now()));
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // Missing parent directories are made first, so a published file may lie in a subfolder.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace velquin::test
