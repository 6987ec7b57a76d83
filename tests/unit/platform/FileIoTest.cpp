// WriteAll and ReadWholeFile: the loops every writer and reader of whole files goes through.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/FileSystem.h"
#include "support/Process.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::WriteFile;

constexpr auto kBound = 20s;

void Ignore(int) {}

// A writer that keeps being interrupted by a signal (installed without SA_RESTART, so a
// blocked write returns EINTR or a short count) still writes every byte once, in order.
TEST(WriteAll, InterruptedAndShortWritesStillWriteEverything) {
  struct sigaction action {};
  action.sa_handler = Ignore;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string bytes(4 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);

  // The reader drains slowly, so the pipe is full and the writer blocks most of the time.
  auto received = std::async(std::launch::async, [fd = fds[0]] {
    std::string got;
    char buffer[8192];
    while (true) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(20us);
    }
    return got;
  });
  std::atomic<bool> writing{true};
  const pthread_t writer = pthread_self();
  std::thread interrupter([&] {
    while (writing) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(100us);
    }
  });
  const bool written = WriteAll(fds[1], bytes);
  writing = false;
  interrupter.join();
  close(fds[1]);
  ASSERT_EQ(received.wait_for(kBound), std::future_status::ready);
  const std::string got = received.get();
  close(fds[0]);
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

TEST(WriteAll, AFailingWriteReportsItsErrno) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  errno = 0;
  EXPECT_FALSE(WriteAll(fd, "x"));
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

TEST(ReadWholeFile, RegularFilesAndWhatIsRefused) {
  TempDir dir;
  const std::string root = dir.Path() + "/";
  const std::string binary("a\0b\xff\r\n", 6);
  WriteFile(root + "binary", binary);
  WriteFile(root + "empty", "");
  WriteFile(root + "exact", std::string(100, 'e'));
  WriteFile(root + "over", std::string(101, 'o'));
  WriteFile(root + "large", std::string(200000, 'l'));
  ASSERT_EQ(mkdir((root + "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink((root + "binary").c_str(), (root + "link").c_str()), 0);
  const struct {
    std::string name;
    size_t limit;
    std::optional<std::string> content;
    int error;  // when content is nullopt
  } cases[] = {
      {"binary", 100, binary, 0},
      {"empty", 100, "", 0},
      {"exact", 100, std::string(100, 'e'), 0},
      {"over", 100, std::nullopt, EFBIG},
      {"large", 1 << 20, std::string(200000, 'l'), 0},
      {"link", 100, binary, 0},
      {"missing", 100, std::nullopt, ENOENT},
      {"dir", 100, std::nullopt, EISDIR},
  };
  for (const auto& c : cases) {
    for (const ReadFrom from : {ReadFrom::RegularFile, ReadFrom::AnyFile}) {
      SCOPED_TRACE(c.name + (from == ReadFrom::AnyFile ? " any" : " regular"));
      errno = 0;
      const std::optional<std::string> read = ReadWholeFile(root + c.name, c.limit, from);
      EXPECT_EQ(read, c.content);
      if (!c.content) {
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
      }
    }
  }
}

// A FIFO in a file's place: refused at once where only regular files are read (nobody ever
// writes into it, so a blocking open would never return), read to its end otherwise, within
// the limit.
TEST(ReadWholeFile, FifoIsRefusedOrReadToItsEnd) {
  TempDir dir;
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    auto refused = std::async(std::launch::async, [&] {
      errno = 0;
      const bool empty = !ReadWholeFile(fifo, 100, ReadFrom::RegularFile);
      return std::make_pair(empty, errno);
    });
    if (refused.wait_for(kBound) != std::future_status::ready) {
      // Free the blocked reader so that the test ends.
      close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      FAIL() << "the read of a FIFO blocked";
    }
    EXPECT_EQ(refused.get(), std::make_pair(true, EINVAL));
  }
  for (const size_t limit : {size_t{100}, size_t{10}}) {
    SCOPED_TRACE(limit);
    auto writer = std::async(std::launch::async, [&] {
      const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = WriteAll(fd, "piped notes\n");
      close(fd);
      return ok;
    });
    errno = 0;
    const std::optional<std::string> read = ReadWholeFile(fifo, limit, ReadFrom::AnyFile);
    if (limit == 100) {
      EXPECT_EQ(read, "piped notes\n");
    } else {
      EXPECT_EQ(read, std::nullopt);
      EXPECT_EQ(errno, EFBIG);
    }
    ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
  }
}

}  // namespace
}  // namespace velquin
