#include "platform/SingleInstance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "support/Process.h"

namespace velquin {
namespace {

using Result = SingleInstanceLock::Result;

TEST(SingleInstance, OneHolderAtATimeAndNoneInheritedByStartedPrograms) {
  test::TempDir dir;
  SingleInstanceLock first, second;
  ASSERT_EQ(first.TryAcquire(dir.Path(), "velquinupdate"), Result::Acquired);
  EXPECT_EQ(second.TryAcquire(dir.Path(), "velquinupdate"), Result::HeldByAnother);

  // A program started while the lock is held must not keep it after we let go.
  test::Process child({"sleep", "30"});
  ASSERT_TRUE(child.Started());
  first.Release();
  EXPECT_EQ(second.TryAcquire(dir.Path(), "velquinupdate"), Result::Acquired);
  child.Stop();
}

// Another start learns who holds the lock, to bring that process's window (and no other
// installation's) to the front.
TEST(SingleInstance, TheStartThatFindsTheLockHeldLearnsTheHolder) {
  test::TempDir dir;
  SingleInstanceLock first, second;
  ASSERT_EQ(first.TryAcquire(dir.Path(), "velquinupdate-a"), Result::Acquired);
  EXPECT_EQ(second.TryAcquire(dir.Path(), "velquinupdate-a"), Result::HeldByAnother);
  EXPECT_EQ(second.Holder(), getpid());
  // Another installation's lock is another file: both are held at once.
  EXPECT_EQ(second.TryAcquire(dir.Path(), "velquinupdate-b"), Result::Acquired);
  EXPECT_EQ(second.Holder(), 0);
}

TEST(SingleInstance, LockDirectoryIsPrivate) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedValue = saved != nullptr ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");
  test::TempDir base;
  const std::string own = base.Path() + "/velquin-update-" + std::to_string(getuid());

  // Made on first use, for this user only.
  EXPECT_EQ(LockDirectory(base.Path()), own);
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A directory that others can enter, or a symbolic link put there by someone, is refused.
  chmod(own.c_str(), 0777);
  EXPECT_EQ(LockDirectory(base.Path()), "");
  rmdir(own.c_str());
  const std::string elsewhere = base.Path() + "/elsewhere";
  mkdir(elsewhere.c_str(), 0700);
  ASSERT_EQ(symlink(elsewhere.c_str(), own.c_str()), 0);
  EXPECT_EQ(LockDirectory(base.Path()), "");

  // The user's runtime directory is preferred when the session has one.
  setenv("XDG_RUNTIME_DIR", elsewhere.c_str(), 1);
  EXPECT_EQ(LockDirectory(base.Path()), elsewhere);

  // But not one that others may write, nor one of another user's: there another user could
  // make the lock file first and hold it, and the updater would end at every start with
  // nothing shown. The user's own directory under the base takes its place.
  ASSERT_EQ(unlink(own.c_str()), 0);
  for (const mode_t shared : {01777, 0777, 0770}) {
    ASSERT_EQ(chmod(elsewhere.c_str(), shared), 0);
    EXPECT_EQ(LockDirectory(base.Path()), own) << std::oct << shared;
  }
  ASSERT_EQ(chmod(elsewhere.c_str(), 0700), 0);
  if (getuid() == 0) {
    ASSERT_EQ(chown(elsewhere.c_str(), 65534, 65534), 0);
    EXPECT_EQ(LockDirectory(base.Path()), own);
  }
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace velquin
