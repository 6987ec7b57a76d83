// MappedFile and the bus-error guard against files that really shrink under their mappings
// (memfd files cut with ftruncate): the fault is real, the guard turns it into an error of the
// call, guards nest, and the guard leaves nothing armed behind it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/MappedFile.h"

namespace velquin {
namespace {

// A file of `size` bytes of 'v', mapped read-only; the descriptor stays open to cut it.
struct Shrinkable {
  explicit Shrinkable(size_t size) : fd(memfd_create("mapped", MFD_CLOEXEC)) {
    EXPECT_GE(fd, 0);
    const std::string bytes(size, 'v');
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    map = MappedFile::ReadOnly(fd, size);
    EXPECT_TRUE(map.Valid());
  }
  ~Shrinkable() { close(fd); }
  void Cut() { ASSERT_EQ(ftruncate(fd, 0), 0); }
  int fd;
  MappedFile map;
};

constexpr size_t kSize = 3 * 4096;

// The fixture's fault is a real one: without a guard, the read ends the process with SIGBUS.
// And a guard that caught a fault leaves nothing armed: the next unguarded read still does.
TEST(MappedFileDeathTest, AFileCutUnderItsMappingRaisesSigbusWithoutAGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto readCut = [](bool guardedFirst) {
    Shrinkable file(kSize);
    file.Cut();
    std::vector<char> copy(kSize);
    if (guardedFirst && file.map.CopyOut(0, copy.data(), kSize)) std::_Exit(0);
    volatile char byte = file.map.Data()[kSize - 1];
    static_cast<void>(byte);
    std::_Exit(0);
  };
  // A sanitizer's build reports the same fault itself and exits with its own code, or aborts
  // when its options say to (abort_on_error, as scripts/test runs it).
  const auto diedOfIt = [](int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) return true;
#endif
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) ||
           (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  };
  EXPECT_EXIT(readCut(false), diedOfIt, "");
  EXPECT_EXIT(readCut(true), diedOfIt, "");
}

TEST(MappedFileTest, CopyOutOfACutFileIsAProblemAndTheWholeFileCopiesWhole) {
  Shrinkable file(kSize);
  std::vector<char> copy(kSize);
  ASSERT_TRUE(file.map.CopyOut(0, copy.data(), kSize));
  EXPECT_EQ(std::string(copy.begin(), copy.end()), std::string(kSize, 'v'));
  EXPECT_FALSE(file.map.CopyOut(kSize - 10, copy.data(), 11));  // beyond the mapping
  file.Cut();
  const Expected<void> cut = file.map.CopyOut(4096, copy.data(), 100);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.problem().what.find("changed size"), std::string::npos) << cut.problem().what;
  // The same thread goes on copying, and faulting, as often as it is asked.
  EXPECT_FALSE(file.map.CopyOut(0, copy.data(), 1));
}

// A guard inside a guarded call restores the outer guard whether its own call ended or
// faulted: a fault after it, still inside the outer call, is caught by the outer guard, with
// the address that faulted.
TEST(MappedFileTest, GuardsNestAndEachRestoresTheOneItReplaced) {
  Shrinkable inner(kSize);
  Shrinkable outer(kSize);
  inner.Cut();
  outer.Cut();
  BusFault innerFault;
  BusFault innerClean;
  bool afterInner = false;
  auto call = [&] {
    auto nothing = [] {};
    innerClean = GuardBusErrors(nothing);
    auto readInner = [&] {
      volatile char byte = inner.map.Data()[10];
      static_cast<void>(byte);
    };
    innerFault = GuardBusErrors(readInner);
    afterInner = true;
    volatile char byte = outer.map.Data()[kSize - 1];
    static_cast<void>(byte);
  };
  const BusFault outerFault = GuardBusErrors(call);
  EXPECT_FALSE(innerClean);
  ASSERT_TRUE(innerFault);
  EXPECT_TRUE(inner.map.Holds(innerFault.address));
  EXPECT_TRUE(afterInner);
  ASSERT_TRUE(outerFault);
  EXPECT_TRUE(outer.map.Holds(outerFault.address));
  EXPECT_FALSE(inner.map.Holds(outerFault.address));
}

}  // namespace
}  // namespace velquin
