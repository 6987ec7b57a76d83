#include "platform/Text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace velquin {
namespace {

// Only A-Z and a-z fold. The bytes next to them in the table, which a "+ 32" or a locale's
// tolower would also change, stay apart: '@' and '`', '[' and '{', and Latin-1 or UTF-8 bytes.
TEST(AsciiCase, OnlyAsciiLettersFold) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"Version", "vERSION", true},
      {"GrayID", "grayid", true},
      {"", "", true},
      {"a", "", false},
      {"abc", "abd", false},
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      {"\xC9", "\xE9", false},                   // Latin-1 E-acute in both cases
      {"\xC3\x89", "\xC3\xA9", false},           // the same in UTF-8
      {"\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9", true},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  };
  // A locale whose tolower folds more than ASCII must change nothing.
  const char* const saved = std::setlocale(LC_CTYPE, nullptr);
  const std::string savedLocale = saved ? saved : "C";
  std::setlocale(LC_CTYPE, "C.UTF-8");
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsNoCaseAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsNoCaseAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(AsciiLower(c.a) == AsciiLower(c.b), c.equal) << c.a << " / " << c.b;
  }
  std::setlocale(LC_CTYPE, savedLocale.c_str());
  EXPECT_EQ(AsciiLower("MD5 0A1B\xC3\x89Z"), "md5 0a1b\xC3\x89z");
  std::string text = "D41D8CD98F00B204E9800998ECF8427E";
  AsciiLowerInPlace(text);
  EXPECT_EQ(text, "d41d8cd98f00b204e9800998ecf8427e");
}

// What reaches a terminal or the log: control characters escaped as JSON escapes them, C1
// controls (which some terminals obey like ESC) too; text without them byte for byte.
TEST(EscapeControls, EscapesEveryControlAndKeepsTheRest) {
  const struct {
    std::string_view text;
    std::string_view escaped;
  } cases[] = {
      {"plain name/\\path \"quoted\"", "plain name/\\path \"quoted\""},
      {"\xC3\xA9t\xC3\xA9 \xE6\x9B\xB4\xE6\x96\xB0", "\xC3\xA9t\xC3\xA9 \xE6\x9B\xB4\xE6\x96\xB0"},
      {"a\x1B[2Jb", "a\\u001b[2Jb"},
      {"\x1B]0;pwned\x07", "\\u001b]0;pwned\\u0007"},
      {"x\nupdated to 9.9\r\t", "x\\nupdated to 9.9\\r\\t"},
      {std::string_view("nul\0", 4), "nul\\u0000"},
      {"del\x7F", "del\\u007f"},
      {"csi\xC2\x9B" "31m", "csi\\u009b31m"},
      {"nel\xC2\x85", "nel\\u0085"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // the first character after the C1 block stays
      {"bad\x9B\xFF", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.escaped) << JsonQuote(c.text);
  }
  // JSON escapes the C1 controls the same way, inside its quotes.
  EXPECT_EQ(JsonQuote("a\xC2\x9B\"\x1B"), "\"a\\u009b\\\"\\u001b\"");
}

}  // namespace
}  // namespace velquin
