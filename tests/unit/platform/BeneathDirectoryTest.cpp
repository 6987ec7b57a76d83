// Reaching files beneath a directory: no symbolic link is followed on the way, nothing is made
// outside, and a file continued is only ever a regular file with one name.
#include "platform/BeneathDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/Process.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A tree with a way out: "out" and "lib/out" are links to a directory beside the tree,
// "inner" a link to a directory inside it, "file" a plain file.
class BeneathDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    m_top = m_dir.Path() + "/top";
    m_outside = m_dir.Path() + "/outside";
    fs::create_directories(m_top + "/lib/sub");
    fs::create_directories(m_outside);
    WriteFile(m_top + "/lib/sub/here.txt", "here");
    WriteFile(m_top + "/file", "file");
    fs::create_directory_symlink(m_outside, m_top + "/out");
    fs::create_directory_symlink(m_outside, m_top + "/lib/out");
    fs::create_directory_symlink(m_top + "/lib", m_top + "/inner");
  }

  TempDir m_dir;
  std::string m_top;
  std::string m_outside;
};

TEST_F(BeneathDirectoryTest, EveryLevelIsReachedWithoutALink) {
  const struct {
    const char* relative;
    bool create;
    int error;         // 0: reached
    const char* made;  // a directory that exists afterwards (below top), or ""
  } cases[] = {
      {"", false, 0, ""},
      {"lib/sub", false, 0, ""},
      {"./lib//sub/", false, 0, ""},
      {"lib/new/deeper", false, ENOENT, ""},
      {"lib/new/deeper", true, 0, "lib/new/deeper"},
      {"out", false, ELOOP, ""},
      {"out/made", true, ELOOP, ""},
      {"lib/out/made", true, ELOOP, ""},
      // Even a link that stays inside is refused: two names for one directory would let two
      // entries write one file unnoticed.
      {"inner/sub", false, ELOOP, ""},
      {"lib/../lib", false, EXDEV, ""},
      {"file/x", true, ENOTDIR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    errno = 0;
    const FileDescriptor dir = OpenDirectoryBeneath(m_top, c.relative, c.create);
    if (c.error != 0) {
      EXPECT_FALSE(dir.Valid());
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    } else {
      ASSERT_TRUE(dir.Valid()) << std::strerror(errno);
    }
    if (*c.made != '\0') {
      EXPECT_TRUE(fs::is_directory(m_top + "/" + c.made));
    }
  }
  // Reached "lib/sub" is the very directory: its file is found there.
  const FileDescriptor sub = OpenDirectoryBeneath(m_top, "lib/sub", false);
  ASSERT_TRUE(sub.Valid());
  struct stat info {};
  EXPECT_EQ(fstatat(sub.Get(), "here.txt", &info, AT_SYMLINK_NOFOLLOW), 0);
  // Nothing was made through a link.
  EXPECT_TRUE(fs::is_empty(m_outside));
}

TEST_F(BeneathDirectoryTest, AMissingTopIsMadeOnlyWhenAsked) {
  const std::string top = m_dir.Path() + "/new/top";
  EXPECT_FALSE(OpenDirectoryBeneath(top, "a", false).Valid());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(m_dir.Path() + "/new"));
  EXPECT_TRUE(OpenDirectoryBeneath(top, "a/b", true).Valid());
  EXPECT_TRUE(fs::is_directory(top + "/a/b"));
}

TEST_F(BeneathDirectoryTest, OnlyARegularFileWithOneNameIsContinued) {
  const FileDescriptor dir = OpenDirectoryBeneath(m_top, "lib", false);
  ASSERT_TRUE(dir.Valid());
  const std::string lib = m_top + "/lib/";
  WriteFile(lib + "alone.bak", "part");
  WriteFile(m_outside + "/victim", "victim");
  ASSERT_EQ(link((m_outside + "/victim").c_str(), (lib + "twice.bak").c_str()), 0);
  fs::create_symlink(m_outside + "/victim", lib + "linked.bak");
  ASSERT_EQ(mkfifo((lib + "fifo.bak").c_str(), 0600), 0);
  const struct {
    const char* name;
    int error;  // 0: opened
  } cases[] = {
      {"alone.bak", 0},
      {"twice.bak", EMLINK},
      {"linked.bak", ELOOP},
      {"fifo.bak", EINVAL},  // and its open does not wait for a reader
      {"sub", EISDIR},
      {"missing.bak", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    FileDescriptor fd = OpenFileToContinue(dir.Get(), c.name);
    if (c.error != 0) {
      EXPECT_FALSE(fd.Valid());
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      continue;
    }
    ASSERT_TRUE(fd.Valid()) << std::strerror(errno);
    // Open for writing, blocking, at the start.
    EXPECT_EQ(fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(lseek(fd.Get(), 0, SEEK_END), 4);
    EXPECT_EQ(write(fd.Get(), "+", 1), 1);
  }
  EXPECT_EQ(ReadFile(lib + "alone.bak"), "part+");
  EXPECT_EQ(ReadFile(m_outside + "/victim"), "victim");
}

}  // namespace
}  // namespace velquin
