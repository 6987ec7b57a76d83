// The pure parts of the watch after an update: the withheld file's reading and writing in
// the updater's folder (never through a link), how a real child's end is judged, and
// --confirm's answer for a live, a missing and a left-behind watch file.
#include "update/HealthWatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/Manifest.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    char path[] = "/tmp/velquin-health-XXXXXX";
    EXPECT_NE(::mkdtemp(path), nullptr);
    m_path = std::string(path) + "/";
  }
  ~Dir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }
  std::string Folder() const { return m_path + std::string(kUpdaterFolderName) + "/"; }

 private:
  std::string m_path;
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(HealthWatchTest, WithheldFileIsReadLineByLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> versions;
  };
  const Case cases[] = {
      {"Empty", "", {}},
      {"OneWithoutNewline", "2.0", {"2.0"}},
      {"InOrder", "2.0\n1.5.3\n", {"2.0", "1.5.3"}},
      {"SpacesAndEmptyLines", "  2.0 \r\n\n\t3.1\n\n", {"2.0", "3.1"}},
      {"EachOnce", "2.0\n2.0\n3.0\n2.0\n", {"2.0", "3.0"}},
      // What could never be a version this updater installs is no entry.
      {"NoVersionTexts", "a/b\n..\\x\nok\n", {"ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseWithheld(c.text), c.versions);
  }
}

TEST(HealthWatchTest, WithheldVersionsAreAddedOnceAndReadBack) {
  Dir dir;
  EXPECT_TRUE(ReadWithheld(dir.Path()).empty());
  EXPECT_FALSE(fs::exists(dir.Folder())) << "reading makes nothing";
  ASSERT_TRUE(AddWithheld(dir.Path(), "2.0"));
  ASSERT_TRUE(AddWithheld(dir.Path(), "3.0"));
  ASSERT_TRUE(AddWithheld(dir.Path(), "2.0"));
  EXPECT_EQ(Read(dir.Folder() + "withheld"), "2.0\n3.0\n");
  EXPECT_EQ(ReadWithheld(dir.Path()), (std::vector<std::string>{"2.0", "3.0"}));
  // No temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Folder())) ++files;
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(AddWithheld(dir.Path(), "a/b")) << "no version text";
}

// The updater's folder is the updater's own: one that is a link leads elsewhere, so nothing
// is read through it nor written into it.
TEST(HealthWatchTest, AFolderThatIsALinkIsRefused) {
  Dir dir;
  Dir elsewhere;
  Write(elsewhere.Path() + "withheld", "2.0\n");
  fs::create_directory_symlink(elsewhere.Path(), dir.Path() + std::string(kUpdaterFolderName));
  EXPECT_TRUE(ReadWithheld(dir.Path()).empty());
  EXPECT_FALSE(AddWithheld(dir.Path(), "3.0"));
  EXPECT_EQ(Read(elsewhere.Path() + "withheld"), "2.0\n");
  // A folder that cannot be read counts as pending, so that start-up takes the lock and logs.
  EXPECT_TRUE(HasPendingRollback(dir.Path()));
}

// The wait status of a real child that ran `script`.
int StatusOf(const std::string& script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(HealthWatchTest, AChildThatEndsBySignalOrNonZeroCodeCouldNotStart) {
  struct Case {
    const char* script;
    ProgramEnd end;
    std::string words;
  };
  const Case cases[] = {
      {"exit 0", ProgramEnd::Clean, "exit code 0"},
      {"exit 1", ProgramEnd::ExitCode, "exit code 1"},
      {"exit 255", ProgramEnd::ExitCode, "exit code 255"},
      {"kill -SEGV $$", ProgramEnd::Signal, "signal 11 (Segmentation fault)"},
      {"kill -ABRT $$", ProgramEnd::Signal, "signal 6 (Aborted)"},
      {"kill -TERM $$", ProgramEnd::Signal, "signal 15 (Terminated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const int status = StatusOf(c.script);
    EXPECT_EQ(ClassifyEnd(status), c.end);
    EXPECT_EQ(DescribeEnd(status), c.words);
  }
}

TEST(HealthWatchTest, ConfirmEndsOnlyALiveWatch) {
  Dir dir;
  // Nothing watched: no folder, then a folder without the file.
  Expected<bool> ended = ConfirmWatch(dir.Path());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  fs::create_directory(dir.Folder());
  ended = ConfirmWatch(dir.Path());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);

  // A watch of this (live) process.
  Write(dir.Folder() + "watch", "watch " + std::to_string(::getpid()) + "\n");
  ended = ConfirmWatch(dir.Path());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(fs::exists(dir.Folder() + "watch"));

  // A file whose watcher is gone watches nothing, and goes.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  Write(dir.Folder() + "watch", "watch " + std::to_string(gone) + "\n");
  ended = ConfirmWatch(dir.Path());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  EXPECT_FALSE(fs::exists(dir.Folder() + "watch"));
}

// The watcher itself, on a real child, with a lock that is never taken: a program that
// could not start is withheld and its rollback left pending; one that confirms is kept.
TEST(HealthWatchTest, WatchJudgesTheRealChild) {
  Dir dir;
  Write(dir.Path() + "crash.sh", "#!/bin/sh\nkill -SEGV $$\n");
  Write(dir.Path() + "fine.sh", "#!/bin/sh\nexit 0\n");
  for (const char* name : {"crash.sh", "fine.sh"}) {
    ASSERT_EQ(::chmod((dir.Path() + name).c_str(), 0755), 0);
  }
  const auto never = [] { return false; };

  Expected<StartedProgram> fine = StartWatchedProgram(dir.Path(), dir.Path() + "fine.sh", "2.0", 30);
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fs::exists(dir.Folder() + "watch")) << "written before the program starts";
  WatchResult result = WatchProgram(*fine, never);
  EXPECT_EQ(result.outcome, WatchOutcome::Kept);
  EXPECT_FALSE(fs::exists(dir.Folder() + "watch"));
  EXPECT_TRUE(ReadWithheld(dir.Path()).empty());

  Expected<StartedProgram> crash = StartWatchedProgram(dir.Path(), dir.Path() + "crash.sh", "2.0", 30);
  ASSERT_TRUE(crash);
  result = WatchProgram(*crash, never);
  EXPECT_EQ(result.outcome, WatchOutcome::RollbackPending);
  EXPECT_EQ(result.end, "signal 11 (Segmentation fault)");
  EXPECT_EQ(ReadWithheld(dir.Path()), std::vector<std::string>{"2.0"});
  EXPECT_EQ(Read(dir.Folder() + "rollback-pending"), "2.0\n");
  EXPECT_TRUE(HasPendingRollback(dir.Path()));

  // The installation is no longer at 2.0 (version.ini says 1.0): the pending rollback goes.
  Write(dir.Path() + "version.ini", "[Version]\nversion=1.0\n");
  FinishPendingRollback(dir.Path());
  EXPECT_FALSE(HasPendingRollback(dir.Path()));
  EXPECT_EQ(Read(dir.Path() + "version.ini"), "[Version]\nversion=1.0\n");

  Expected<StartedProgram> missing = StartWatchedProgram(dir.Path(), dir.Path() + "none.sh", "2.0", 30);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.problem().error, ENOENT);
  EXPECT_FALSE(fs::exists(dir.Folder() + "watch")) << "no watch without a program";
}

}  // namespace
}  // namespace velquin
