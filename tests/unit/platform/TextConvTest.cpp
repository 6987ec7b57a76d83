#include "platform/TextConv.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

TEST(TextConv, RoundTripsAcrossPlanes) {
  const std::string text = "a\u00e9\u4e2d\U0001F600z";
  const std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide, u"a\u00e9\u4e2d\U0001F600z");
  EXPECT_EQ(Utf16ToUtf8(wide), text);
}

TEST(TextConv, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string expected;
  };
  const Case cases[] = {
      {"\x80x", u"\uFFFDx"},             // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},     // overlong form of '/'
      {"a\xE4\xB8", u"a\uFFFD\uFFFD"},   // sequence cut at the end
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.expected);
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800') + u"x"), "\uFFFDx");
}

TEST(TextConv, TrimsTheWholeWhitespaceSet) {
  const char32_t set[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                          0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                          0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  static_assert(std::size(set) == 25);
  for (char32_t unit : set) {
    const std::string ws = Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(unit)));
    EXPECT_EQ(TrimWhitespace(ws + ws + "a b" + ws), "a b") << std::hex << static_cast<uint32_t>(unit);
  }
  // Near neighbours of the set are kept.
  for (char32_t unit : {0x08u, 0x0Eu, 0x200Bu, 0x3001u, 0xFEFFu}) {
    const std::string other = Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(unit)));
    EXPECT_EQ(TrimWhitespace(other + "a" + other), other + "a" + other) << std::hex << static_cast<uint32_t>(unit);
  }
  EXPECT_EQ(TrimWhitespace(" \t "), "");
  // A broken sequence at the end is not whitespace and is kept as it is.
  EXPECT_EQ(TrimWhitespace("a\xE3\x80"), "a\xE3\x80");
}

}  // namespace
}  // namespace velquin
