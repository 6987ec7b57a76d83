#include "platform/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/Tmpfs.h"

namespace velquin {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using Step = FileWriteResult::Step;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Content and permissions come out exactly as asked, whatever the umask and whatever was
// there before, and only the file itself is left in the directory.
TEST(WriteFileAtomically, GivesExactContentAndModeAndLeavesNothingElse) {
  const struct {
    const char* name;
    bool existed;
    std::string bytes;
    mode_t mode;
    mode_t umaskValue;
  } cases[] = {
      {"NewFile", false, "[Version]\nversion=2\n", 0644, 022},
      {"ReplacesAndKeepsNoOldByte", true, "short", 0600, 022},
      {"ModeNotReducedByTheUmask", true, "x", 0755, 077},
      {"EmptyContent", true, "", 0640, 022},
      {"BinaryBytes", false, std::string("\0\xff\n\0", 4), 0644, 0},
      {"LargerThanOneWrite", true, std::string(3 << 20, 'L'), 0644, 022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.Path() + "/version.ini";
    if (c.existed) WriteFile(file, "an older and longer content that must go entirely");
    const mode_t old = umask(c.umaskValue);
    const FileWriteResult result = WriteFileAtomically(file, c.bytes, c.mode);
    umask(old);
    ASSERT_TRUE(result) << static_cast<int>(result.failed) << " " << result.error;
    EXPECT_EQ(ReadFile(file), c.bytes);
    EXPECT_EQ(ModeOf(file), c.mode);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"version.ini"});
  }
}

// Whatever sits under the temporary name from an earlier run is taken away, and a link there
// is removed, never followed: the file it names stays as it was.
TEST(WriteFileAtomically, SomethingLeftUnderTheTemporaryNameIsRemovedNotFollowed) {
  enum class Left { File, LinkToFile, DanglingLink };
  for (const Left left : {Left::File, Left::LinkToFile, Left::DanglingLink}) {
    SCOPED_TRACE(static_cast<int>(left));
    TempDir dir;
    const std::string file = dir.Path() + "/version.xml";
    const std::string victim = dir.Path() + "/victim";
    const std::string temp = TemporaryPathFor(file);
    ASSERT_EQ(std::filesystem::path(temp).parent_path(), std::filesystem::path(dir.Path()));
    WriteFile(file, "old");
    WriteFile(victim, "victim");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    switch (left) {
      case Left::File: WriteFile(temp, "half a manifest from a crash"); break;
      case Left::LinkToFile: ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0); break;
      case Left::DanglingLink:
        ASSERT_EQ(symlink((dir.Path() + "/created-through-link").c_str(), temp.c_str()), 0);
        break;
    }
    ASSERT_TRUE(WriteFileAtomically(file, "new", 0644));
    EXPECT_EQ(ReadFile(file), "new");
    EXPECT_EQ(ReadFile(victim), "victim");
    EXPECT_EQ(ModeOf(victim), 0600u);
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"version.xml", "victim"}));
  }
}

// A directory that cannot be written (read-only; root ignores permission bits, so a read-only
// mount when running as root) and a disk that fills: an error with its step, the old file
// whole, no temporary file.
TEST(WriteFileAtomically, FailureReturnsTheStepAndLeavesTheOldFile) {
  struct Case {
    const char* name;
    bool diskFull;
    Step step;
    int error;
  };
  const Case cases[] = {
      {"ReadOnlyDirectory", false, Step::Create, geteuid() == 0 ? EROFS : EACCES},
      {"DiskFull", true, Step::Write, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string mountPoint = dir.Path() + "/fs";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    std::unique_ptr<test::ScopedTmpfs> tmpfs;
    if (geteuid() == 0 || c.diskFull) {
      tmpfs = std::make_unique<test::ScopedTmpfs>(mountPoint);
      if (!tmpfs->Error().empty()) GTEST_SKIP() << "needs a tmpfs of its own: " << tmpfs->Error();
    }
    const std::string file = mountPoint + "/version.ini";
    WriteFile(file, "[Version]\nversion=1\n");
    if (c.diskFull) {
      ASSERT_TRUE(tmpfs->LeaveOnly(64 << 10));
    } else if (tmpfs) {
      ASSERT_TRUE(tmpfs->MakeReadOnly());
    } else {
      ASSERT_EQ(chmod(mountPoint.c_str(), 0555), 0);
    }
    const FileWriteResult result = WriteFileAtomically(file, std::string(1 << 20, 'v'), 0644);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failed, c.step);
    EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
    EXPECT_EQ(ReadFile(file), "[Version]\nversion=1\n");
    EXPECT_EQ(Names(mountPoint), std::vector<std::string>{"version.ini"});
    if (!tmpfs) chmod(mountPoint.c_str(), 0755);
  }
}

// The helper for a file the caller wrote itself: in place with its bytes, or, when the rename
// fails, the temporary file left to the caller.
TEST(SyncAndRename, PutsTheCallersFileInPlaceOrLeavesItToTheCaller) {
  TempDir dir;
  const std::string temp = dir.Path() + "/app.bin.bak";
  const std::string final = dir.Path() + "/app.bin";
  WriteFile(final, "old");
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  const FileWriteResult failed = SyncAndRename(fd, temp, dir.Path() + "/missing/app.bin");
  EXPECT_EQ(failed.failed, Step::Rename);
  EXPECT_EQ(failed.error, ENOENT);
  EXPECT_EQ(ReadFile(temp), "new");
  EXPECT_TRUE(SyncAndRename(fd, temp, final));
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(ReadFile(final), "new");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"app.bin"});
}

}  // namespace
}  // namespace velquin
