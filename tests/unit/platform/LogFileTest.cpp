#include "platform/LogFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "support/Process.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "2024-05-01 13:45:07.123 [4242] text": the text of a well-formed line, nullopt otherwise.
std::optional<std::string> TextOf(const std::string& line, pid_t pid) {
  static const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d+)\] (.*))");
  std::smatch match;
  if (!std::regex_match(line, match, kLine) || match[1] != std::to_string(pid)) return std::nullopt;
  return match[2].str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test gets a home of its own and the environment back afterwards; no log stays open.
class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
      const char* value = std::getenv(name);
      m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    setenv("HOME", m_home.Path().c_str(), 1);
    unsetenv("XDG_STATE_HOME");
  }
  void TearDown() override {
    CloseLogFile();
    for (const auto& [name, value] : m_saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  std::string DefaultDir() const { return m_home.Path() + "/.local/state/velquin-update"; }
  bool MakeDefaultDir() const { return CreateDirectoryTree(DefaultDir(), 0700); }

  TempDir m_home;
  std::map<std::string, std::optional<std::string>> m_saved;
};

TEST_F(LogFileTest, PathFollowsXdgStateHomeWithTheDefaultUnderHome) {
  const struct {
    std::optional<std::string> xdg;
    std::string path;
  } cases[] = {
      {std::nullopt, DefaultDir() + "/velquin-update.log"},
      {"", DefaultDir() + "/velquin-update.log"},
      // Relative values are invalid by the XDG rules and ignored.
      {"relative/state", DefaultDir() + "/velquin-update.log"},
      {"/var/lib/someone/state", "/var/lib/someone/state/velquin-update/velquin-update.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    if (c.xdg) setenv("XDG_STATE_HOME", c.xdg->c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(LogFilePath("velquin-update"), c.path);
  }
}

// The default place is made when missing, private to the user whatever the umask, and the
// first line marks the run; debug lines go to the log as well, details to the log only, and
// nothing goes anywhere once it is closed.
TEST_F(LogFileTest, OpenMakesPrivateFilesAndMarksTheRun) {
  const mode_t old = umask(0);
  const bool opened = OpenLogFile("velquin-update");
  umask(old);
  ASSERT_TRUE(opened);
  const std::string log = DefaultDir() + "/velquin-update.log";
  for (const std::string& dir : {m_home.Path() + "/.local", m_home.Path() + "/.local/state",
                                 DefaultDir()}) {
    EXPECT_EQ(ModeOf(dir), 0700u) << dir;
  }
  EXPECT_EQ(ModeOf(log), 0600u);
  OutputDebugLine("remote:2.0");
  LogDetail("cannot write /opt/app/a.bin.bak: No space left on device\nsecond part");
  CloseLogFile();
  LogDetail("after close");

  const std::vector<std::string> lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(log);
  const pid_t pid = getpid();
  EXPECT_EQ(TextOf(lines[0], pid), "--- velquin-update started, pid " + std::to_string(pid));
  EXPECT_EQ(TextOf(lines[1], pid), "remote:2.0");
  EXPECT_EQ(TextOf(lines[2], pid),
            "cannot write /opt/app/a.bin.bak: No space left on device second part");
}

// A name or comment from a server reaches the log and stderr with its control characters
// escaped: no cleared screen, no new terminal title, no line that seems to be the updater's.
TEST_F(LogFileTest, ControlCharactersAreEscapedInTheLogAndOnStderr) {
  ASSERT_TRUE(OpenLogFile("velquin-update"));
  const std::string hostile = "x\x1B[2J\x1B]0;pwned\x07\xC2\x9B" "31m\nupdated to 9.9";
  LogDetail("entry " + hostile);
  // OutputDebugLine's stderr, caught in a file for the moment.
  const std::string caught = m_home.Path() + "/stderr.txt";
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int file = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
  OutputDebugLine("trusted comment: " + hostile);
  ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
  close(file);
  close(saved);
  CloseLogFile();

  const std::string escaped = "x\\u001b[2J\\u001b]0;pwned\\u0007\\u009b31m";
  EXPECT_EQ(ReadFile(caught), "trusted comment: " + escaped + "\\nupdated to 9.9\n");
  const std::vector<std::string> lines = Lines(ReadFile(DefaultDir() + "/velquin-update.log"));
  ASSERT_EQ(lines.size(), 3u);
  const pid_t pid = getpid();
  EXPECT_EQ(TextOf(lines[1], pid), "entry " + escaped + " updated to 9.9");
  EXPECT_EQ(TextOf(lines[2], pid), "trusted comment: " + escaped + " updated to 9.9");
}

TEST_F(LogFileTest, ALinkOrFifoInTheLogsPlaceIsRefused) {
  ASSERT_TRUE(MakeDefaultDir());
  const std::string log = DefaultDir() + "/p.log";
  const std::string victim = m_home.Path() + "/victim";
  WriteFile(victim, "victim");
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  EXPECT_FALSE(OpenLogFile("p"));
  EXPECT_EQ(ReadFile(victim), "victim");
  const std::string fifo = DefaultDir() + "/q.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(OpenLogFile("q"));
}

// A log beyond 256 KiB is rotated when opened and again once a run's lines take it beyond;
// three old logs are kept, the oldest goes.
TEST_F(LogFileTest, RotationKeepsThreeOldLogs) {
  ASSERT_TRUE(MakeDefaultDir());
  const std::string log = DefaultDir() + "/p.log";
  const std::string big = std::string(kLogRotateBytes, 'b') + "\n";
  WriteFile(log, big);
  WriteFile(log + ".1", "one\n");
  WriteFile(log + ".2", "two\n");
  WriteFile(log + ".3", "three\n");
  ASSERT_TRUE(OpenLogFile("p"));
  EXPECT_EQ(ReadFile(log + ".1"), big);
  EXPECT_EQ(ReadFile(log + ".2"), "one\n");
  EXPECT_EQ(ReadFile(log + ".3"), "two\n");
  ASSERT_EQ(Lines(ReadFile(log)).size(), 1u);

  // Lines of 1 KiB: the log passes the bound after some 256 of them and starts again.
  const std::string detail(1000, 'd');
  for (int i = 0; i < 300; ++i) LogDetail(detail + std::to_string(i));
  const std::vector<std::string> rotated = Lines(ReadFile(log + ".1"));
  const std::vector<std::string> current = Lines(ReadFile(log));
  ASSERT_FALSE(rotated.empty());
  ASSERT_FALSE(current.empty());
  EXPECT_GT(static_cast<long>(ReadFile(log + ".1").size()), kLogRotateBytes);
  EXPECT_LT(static_cast<long>(ReadFile(log + ".1").size()), kLogRotateBytes + 2048);
  EXPECT_EQ(rotated.size() + current.size(), 301u);
  EXPECT_EQ(TextOf(current.back(), getpid()), detail + "299");
  EXPECT_EQ(ReadFile(log + ".2"), big);
  EXPECT_EQ(ReadFile(log + ".3"), "one\n");
}

// Threads of this process and another process write at once: every line arrives whole.
TEST_F(LogFileTest, ConcurrentWritersNeverMixTheirLines) {
  ASSERT_TRUE(OpenLogFile("p"));
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  const auto lineText = [](int writer, int i) {
    return "w" + std::to_string(writer) + " " + std::to_string(i) + " " +
           std::string(40 + (writer * 13 + i) % 50, static_cast<char>('a' + writer));
  };
  // The child shares the open log, as a second process appending to it would.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) LogDetail(lineText(kThreads, i));
    _exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) LogDetail(lineText(t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the writing child did not end";
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CloseLogFile();

  std::map<std::string, int> seen;
  for (const std::string& line : Lines(ReadFile(DefaultDir() + "/p.log"))) {
    const std::optional<std::string> text =
        TextOf(line, line.find("w" + std::to_string(kThreads) + " ") != std::string::npos
                         ? child
                         : getpid());
    ASSERT_TRUE(text) << line;
    ++seen[*text];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>((kThreads + 1) * kLines + 1));
  for (int w = 0; w <= kThreads; ++w) {
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[lineText(w, i)], 1) << w << " " << i;
  }
}

}  // namespace
}  // namespace velquin
