#include "core/Version.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velquin {
namespace {

TEST(Version, ComponentsReadLikeStrtolInto32Bits) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"7", 7},
      {"7b", 7},
      {" \t12", 12},
      {"+4", 4},
      {"-3", -3},
      {"--5", 0},
      {"+-5", 0},
      {"- 5", 0},
      {"", 0},
      {"b7", 0},
      {"00000000000000000000012", 12},
      {"2147483647", kMax},
      {"2147483648", kMax},
      {"99999999999999999999999999999", kMax},
      {"-2147483648", kMin},
      {"-2147483649", kMin},
      {"-99999999999999999999999999999", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersionComponent(c.text), c.value) << '"' << c.text << '"';
}

TEST(Version, IsNewerVersion) {
  const struct {
    const char* local;
    const char* remote;
    bool newer;
  } cases[] = {
      // The rule's own examples.
      {"1.0.2.7", "1.0.3.0", true},
      {"1.0.3.0", "1.0.2.9", false},
      {"1.0.3.0", "1.0.3.0", false},
      {"1.2", "1.2.3", true},
      {"1.2", "1.2.1", false},
      {"1.3.5", "1.3", false},
      // Numbers, not text: 10 is above 9.
      {"1.9", "1.10", true},
      {"1.10", "1.9", false},
      {"9", "10", true},
      // The first differing component decides, whatever follows.
      {"1.2.9.9", "1.3.0.0", true},
      {"2.0", "1.99.99", false},
      // The shorter version's last component is compared again with each further one, so a
      // shorter remote can still be newer.
      {"1.2.1", "1.2", true},
      {"1.2.3", "1.2", false},
      {"1.2.2", "1.2.2.3", true},
      // Blanks, signs and trailing letters as strtol reads them.
      {"1.7b", "1.8", true},
      {"1.7", "1.7b", false},
      {" 1. 2", "1.3", true},
      {"1.-1", "1.0", true},
      {"1.+2", "1.2", false},
      // Odd input ends in a result: empty and non-numeric components read as 0.
      {"", "", false},
      {"", "1", true},
      {"1", "", false},
      {"0.0.0.0", "", false},
      {"1..2", "1.0.3", true},
      {"1.0.3", "1..2", false},
      {"a.b", "1", true},
      {"1", "a.b", false},
      {"...", "...", false},
      {".", "1", true},
      // Beyond 32 bits the numbers clamp, so these compare equal.
      {"99999999999", "2147483647", false},
      {"2147483647", "99999999999", false},
      {"-99999999999", "-2147483648", false},
      {"-99999999999", "-2147483647", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.local, c.remote), c.newer)
        << "local \"" << c.local << "\", remote \"" << c.remote << '"';
  }
}

TEST(Version, LongVersionsEnd) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "1.";
  EXPECT_FALSE(IsNewerVersion(many, many));
  EXPECT_TRUE(IsNewerVersion(many, many + "2"));
  EXPECT_FALSE(IsNewerVersion("1", std::string(100000, '.')));
}

// The chosen version becomes a line of version.ini and a directory of every URL: nothing that
// would make another line or another directory passes.
TEST(Version, UsableVersionTexts) {
  const struct {
    std::string text;
    bool usable;
  } cases[] = {
      {"2.0", true},
      {"", true},
      {"1..2", true},
      {"2.0 beta", true},
      {"\xE7\x89\x88\xE6\x9C\xAC" "2", true},  // UTF-8 text passes
      {"2.0\n[Injected]", false},
      {"2.0\r", false},
      {"2\t0", false},
      {"2.0\x7f", false},
      {std::string("2\0", 2), false},
      {"2.0/x", false},
      {"2.0\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUsableVersionText(c.text), c.usable) << c.text;
}

}  // namespace
}  // namespace velquin
