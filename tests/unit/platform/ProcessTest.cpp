/*
 * Lowers the soft limit on open files, expects RaiseOpenFilesLimit to bring it up to the hard
 * limit, then restores the saved limits.
 */
#include "platform/Process.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace velquin {
namespace {

TEST(ProcessLimits, OpenFilesSoftLimitIsRaisedToTheHardLimit) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
  struct rlimit low = saved;
  // The hard limit stays as saved, because an unprivileged process could not raise it again.
  low.rlim_cur = saved.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseOpenFilesLimit(), static_cast<unsigned long>(saved.rlim_max));
  struct rlimit now {};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace velquin
