// What an update syncs at its end: whatever a later step of the same update removed or turned
// into something else is passed over, a FIFO that took a written file's name cannot hold the
// update up, and an install directory that went away is a failure, not "nothing to sync".
#include "update/WrittenSet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "support/Process.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WrittenSetTest, WhatIsGoneOrNoLongerAFileIsPassedOverAndAFifoDoesNotWait) {
  test::TempDir dir;
  const std::string install = dir.Path() + "/app/";
  fs::create_directories(install + "a/b");
  test::WriteFile(install + "a/b/kept.txt", "bytes");
  test::WriteFile(install + "top.txt", "bytes");
  ASSERT_EQ(mkfifo((install + "a/fifo").c_str(), 0644), 0);
  fs::create_directory(install + "a/now-a-directory");
  fs::create_symlink("b/kept.txt", install + "a/now-a-link");

  WrittenSet set(install);
  set.AddFile("a/b/kept.txt");
  set.AddFile("top.txt");
  set.AddFile("a\\b\\kept.txt.bak");  // removed again by a later step
  set.AddFile("a/fifo");
  set.AddFile("a/now-a-directory");
  set.AddFile("a/now-a-link");
  set.AddFile("gone/deeper/file.txt");  // its directory went with a removal
  set.AddDirectoryOf("a/b/c/d/e.txt");
  EXPECT_FALSE(set.Empty());

  auto synced = std::async(std::launch::async, [&] { return set.Sync(); });
  if (synced.wait_for(60s) != std::future_status::ready) {
    // Let the blocked open go before failing, so the test ends.
    const int writer = open((install + "a/fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    FAIL() << "the sync waited on the FIFO";
  }
  const Expected<void> result = synced.get();
  EXPECT_TRUE(result) << result.problem().what;
  EXPECT_TRUE(set.Empty()) << "a sync empties the set";
}

TEST(WrittenSetTest, AnInstallDirectoryThatWentAwayIsAFailure) {
  test::TempDir dir;
  const std::string install = dir.Path() + "/app/";
  fs::create_directories(install + "lib");
  test::WriteFile(install + "lib/x.so", "bytes");
  WrittenSet set(install);
  set.AddFile("lib/x.so");
  fs::rename(install, dir.Path() + "/moved");
  const Expected<void> result = set.Sync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.problem().error, ENOENT);
  EXPECT_NE(result.problem().what.find(install), std::string::npos) << result.problem().what;
  // Nothing is synced twice: the set is empty afterwards, and syncing it again succeeds.
  EXPECT_TRUE(set.Empty());
  EXPECT_TRUE(set.Sync());
}

}  // namespace
}  // namespace velquin
