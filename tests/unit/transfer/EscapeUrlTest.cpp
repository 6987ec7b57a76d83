/*
 * Checks EscapeUrl first on whole strings with fixed results, then on each of the 256 byte values
 * alone, against a rule the test computes itself.
 */
#include <gtest/gtest.h>

#include "transfer/CurlRequest.h"

namespace velquin {
namespace {

TEST(EscapeUrl, KeepsOnlyTheUnreservedSetAndEscapesEveryOtherByte) {
  // The percent sign is escaped too, so input that is already escaped changes again: /a%41 becomes
  // /a%2541.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h:80/dir/a b.txt", "http://h:80/dir/a%20b.txt"},
      {"/v?x=1&y=2", "/v?x=1&y=2"},
      {"/a%41", "/a%2541"},
      {"/a+b#c@d", "/a%2Bb%23c%40d"},
      {"/\xC3\xA9", "/%C3%A9"},
      {"!&'()*-./:=?_~", "!&'()*-./:=?_~"},
      {"\"$,;[]\\^`{|}<>", "%22%24%2C%3B%5B%5D%5C%5E%60%7B%7C%7D%3C%3E"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeUrl(c.in), c.out) << c.in;
  // Every byte value: kept ones are exactly letters, digits and the fourteen marks.
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = EscapeUrl(in);
    // The bound keeps out high bytes that a locale's isalnum may count as letters.
    const bool kept = std::isalnum(b) != 0 && b < 128;
    const bool mark = std::string_view("!&'()*-./:=?_~").find(static_cast<char>(b)) !=
                          std::string_view::npos && b != 0;
    if (kept || mark) {
      EXPECT_EQ(out, in) << b;
    } else {
      // Holds the percent sign, two upper-case hex digits and the terminating NUL: byte 32 gives
      // %20.
      char expected[4];
      std::snprintf(expected, sizeof expected, "%%%02X", b);
      EXPECT_EQ(out, expected) << b;
    }
  }
}

}  // namespace
}  // namespace velquin
