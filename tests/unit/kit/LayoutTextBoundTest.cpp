// What the rich edit lays out of a text from outside: ordinary notes byte for byte, a text
// too long cut at a character boundary with the cut mark, runs of combining marks shortened
// each on its own, and bytes that are not UTF-8 kept without harm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/LayoutTextBound.h"

namespace velquin::kit {
namespace {

// Combining marks of the three general categories: a non-spacing (Mn), a spacing (Mc) and an
// enclosing (Me) one.
const std::string kAcute = "\xCC\x81";           // U+0301
const std::string kVisarga = "\xE0\xA4\x83";     // U+0903
const std::string kCircle = "\xE2\x83\x9D";      // U+20DD

std::string Times(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kMark(kLayoutTextCutMark);
const size_t kMax = kLayoutTextMaxBytes;
const size_t kRun = kLayoutMaxMarkRun;

struct Case {
  std::string name;
  std::string text;
  std::string expected;
};

std::vector<Case> Cases() {
  const std::string notes = "1. 下载更稳定，断线后给出提示\r\n2. Café, naïve, Tiếng Việt\n3. हिन्दी\n";
  return {
      // Ordinary notes, up to both bounds, come back unchanged.
      {"empty", "", ""},
      {"notes", notes, notes},
      {"long ordinary notes", Times(notes, 2000), Times(notes, 2000)},
      {"exactly the byte bound", std::string(kMax, 'a'), std::string(kMax, 'a')},
      {"a character ending at the bound", std::string(kMax - 3, 'a') + "中",
       std::string(kMax - 3, 'a') + "中"},
      {"a run of marks at the bound", "x" + Times(kAcute, kRun) + "y", "x" + Times(kAcute, kRun) + "y"},

      // Too long: cut where the next character would pass the bound, then the cut mark.
      {"one byte over the bound", std::string(kMax + 1, 'a'), std::string(kMax, 'a') + kMark},
      {"a character across the bound", std::string(kMax - 1, 'a') + "中" + "tail",
       std::string(kMax - 1, 'a') + kMark},
      {"four-byte character across the bound", std::string(kMax - 2, 'a') + "\xF0\x9F\x98\x80",
       std::string(kMax - 2, 'a') + kMark},

      // Runs of marks longer than the bound keep their first marks.
      {"100,000 marks on one letter", "a" + Times(kAcute, 100000), "a" + Times(kAcute, kRun)},
      {"one mark over", "a" + Times(kAcute, kRun + 1) + "b", "a" + Times(kAcute, kRun) + "b"},
      {"each letter its own run",
       "a" + Times(kAcute, 40) + "b" + Times(kAcute, 5) + "c" + Times(kVisarga, 1000) + "\n" + Times(kCircle, 33),
       "a" + Times(kAcute, kRun) + "b" + Times(kAcute, 5) + "c" + Times(kVisarga, kRun) + "\n" +
           Times(kCircle, kRun)},
      {"the three kinds of marks make one run", "a" + Times(kAcute + kVisarga + kCircle, 20),
       "a" + Times(kAcute + kVisarga + kCircle, 10) + kAcute + kVisarga},
      {"marks first, and after the cut", Times(kAcute, 50) + std::string(kMax, 'b'),
       Times(kAcute, kRun) + std::string(kMax - 50 * kAcute.size(), 'b') + kMark},

      // Bytes that are not UTF-8 stay as they are, each one a character that is not a mark.
      {"stray bytes", "a\xFF\xFE\x80z\xC0\xAF", "a\xFF\xFE\x80z\xC0\xAF"},
      {"truncated sequence at the end", "notes \xE4\xB8", "notes \xE4\xB8"},
      {"a stray byte ends a run", "a" + Times(kAcute, 40) + "\xFF" + Times(kAcute, 40),
       "a" + Times(kAcute, kRun) + "\xFF" + Times(kAcute, kRun)},
      {"a truncated mark is no mark", "a" + Times(kAcute, kRun) + "\xCC", "a" + Times(kAcute, kRun) + "\xCC"},
      {"stray bytes across the bound", std::string(kMax - 1, 'a') + "\xFF\xFF", std::string(kMax - 1, 'a') + "\xFF" + kMark},
      {"a nul byte", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
}

TEST(LayoutTextBound, KeepsOrdinaryTextAndBoundsTheRest) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string out = BoundTextForLayout(c.text);
    // Not EXPECT_EQ on the texts: a failure would print 256 KiB.
    EXPECT_EQ(out.size(), c.expected.size());
    size_t same = 0;
    while (same < out.size() && same < c.expected.size() && out[same] == c.expected[same]) ++same;
    EXPECT_TRUE(out == c.expected) << "first difference at byte " << same;
  }
}

}  // namespace
}  // namespace velquin::kit
