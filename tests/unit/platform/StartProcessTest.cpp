#include "platform/StartProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Process.h"

namespace velquin {
namespace {

using namespace std::chrono;

// Waits a bounded time for a file that a started script writes last.
bool WaitForFile(const std::string& path, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (access(path.c_str(), F_OK) != 0) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// True once the process is gone from the process table, that is, it has been reaped.
bool WaitUntilReaped(pid_t pid, milliseconds timeout) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = steady_clock::now() + timeout;
  while (access(proc.c_str(), F_OK) == 0) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string StatusField(const std::string& status, const std::string& name) {
  for (const std::string& line : Lines(status)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "(absent)";
}

void WriteScript(const std::string& path, const std::string& body) {
  test::WriteFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

TEST(StartProcess, FailuresGiveTheErrno) {
  test::TempDir dir;
  const std::string& root = dir.Path();
  test::WriteFile(root + "/plain.txt", "not a program");
  WriteScript(root + "/ok.sh", "exit 0\n");
  const struct {
    std::string program;
    std::string workingDirectory;
    int error;
  } cases[] = {
      {root + "/missing", root, ENOENT},
      {root + "/missing", "", ENOENT},
      {"", root, ENOENT},
      {root + "/ok.sh", root + "/no such directory", ENOENT},
      {root + "/plain.txt", root, EACCES},  // not executable, for root as well
      {root, root, EACCES},                 // a directory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartProcess(c.program, c.workingDirectory), c.error) << c.program << " in " << c.workingDirectory;
  }
}

// The started program runs in the given directory, holds none of our descriptors, starts
// with default signal handling and is reaped once it ends.
TEST(StartProcess, StartsTheProgramCleanly) {
  test::TempDir dir;
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir.Path().c_str(), resolved), nullptr);
  const std::string root = resolved;
  const std::string work = root + "/install dir";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // The script writes its results into its working directory; "pid" comes last and marks the
  // end. Blanks in both paths check that nothing splits them.
  WriteScript(work + "/my app.sh",
              "pwd > pwd.txt\n"
              "ls /proc/self/fd > fds.txt\n"
              "cat /proc/$$/status > status.txt\n"
              "echo $$ > pid.tmp && mv pid.tmp pid\n");
  test::WriteFile(work + "/mask.awk",
                  "#!/usr/bin/awk -f\n"
                  "BEGIN {\n"
                  "  getline stat < \"/proc/self/stat\"; split(stat, f, \" \"); print f[1] > \"awk.tmp\"\n"
                  "  while ((getline line < \"/proc/self/status\") > 0) print line > \"awk.tmp\"\n"
                  "  close(\"awk.tmp\"); system(\"mv awk.tmp awk.txt\")\n"
                  "}\n");
  ASSERT_EQ(chmod((work + "/mask.awk").c_str(), 0755), 0);

  // Descriptors without close-on-exec, one of them far above the usual range.
  const int devNull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  ASSERT_EQ(dup2(devNull, 50), 50);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A blocked and an ignored signal that the program must not inherit.
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  struct sigaction ignore = {}, oldPipe;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);

  const int result = StartProcess(work + "/my app.sh", work);
  // The shell clears its signal mask when it starts, so a program that does not shows
  // whether the mask was passed on.
  const int awkResult = StartProcess(work + "/mask.awk", work);

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  for (int fd : {devNull, 50, fds[0], fds[1]}) close(fd);

  ASSERT_EQ(result, 0);
  ASSERT_TRUE(WaitForFile(work + "/pid", seconds(10)));
  const pid_t pid = std::atoi(test::ReadFile(work + "/pid").c_str());
  ASSERT_GT(pid, 0);
  const bool reaped = WaitUntilReaped(pid, seconds(10));
  if (!reaped) kill(pid, SIGKILL);
  EXPECT_TRUE(reaped) << "the program stayed behind as a zombie";
  ASSERT_EQ(awkResult, 0);
  ASSERT_TRUE(WaitForFile(work + "/awk.txt", seconds(10)));
  const std::string awkStatus = test::ReadFile(work + "/awk.txt");
  const pid_t awkPid = std::atoi(awkStatus.c_str());
  if (awkPid > 0 && !WaitUntilReaped(awkPid, seconds(10))) kill(awkPid, SIGKILL);
  EXPECT_EQ(StatusField(awkStatus, "SigBlk"), "\t0000000000000000");

  EXPECT_EQ(test::ReadFile(work + "/pwd.txt"), work + "\n");
  // 0, 1 and 2, and the directory that ls opened to list them.
  std::vector<std::string> open = Lines(test::ReadFile(work + "/fds.txt"));
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2", "3"}));
  const std::string status = test::ReadFile(work + "/status.txt");
  const unsigned long long ignored = std::stoull(StatusField(status, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
}

// A relative program is found from our current directory, not from the working directory
// the program is started in.
TEST(StartProcess, RelativeProgramIsTakenFromOurDirectory) {
  test::TempDir dir;
  const std::string& root = dir.Path();
  ASSERT_EQ(mkdir((root + "/app").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/work").c_str(), 0755), 0);
  WriteScript(root + "/app/run.sh", "echo $$ > pid.tmp && mv pid.tmp pid\n");

  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(root.c_str()), 0);
  const int result = StartProcess("app/run.sh", root + "/work");
  ASSERT_EQ(chdir(previous), 0);

  ASSERT_EQ(result, 0);
  ASSERT_TRUE(WaitForFile(root + "/work/pid", seconds(10)));
  const pid_t pid = std::atoi(test::ReadFile(root + "/work/pid").c_str());
  if (pid > 0 && !WaitUntilReaped(pid, seconds(10))) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace velquin
