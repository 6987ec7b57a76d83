// The position syntax and colour values of layouts.
#include <gtest/gtest.h>

#include "kit/Geometry.h"
#include "kit/LayoutPos.h"

namespace velquin::kit {
namespace {

struct PosCase {
  const char* pos;
  const char* offset;
  CRect parent;
  CRect prev;
  CSize desired;
  CRect expected;
};

TEST(LayoutPos, ComputesRectanglesFromEveryForm) {
  const CRect root{0, 0, 460, 332};
  const CRect caption{0, 0, 460, 30};
  const CRect picture{5, 35, 127, 279};
  const PosCase cases[] = {
      // plain, negative and -0
      {"0,0,-0,1", nullptr, root, {}, {}, {0, 0, 460, 1}},
      {"0,-1,-0,-0", nullptr, root, {}, {}, {0, 331, 460, 332}},
      {"-1,0,-0,-0", nullptr, root, {}, {}, {459, 0, 460, 332}},
      {"0dp,0dp,-0dp,-0dp", nullptr, {10, 20, 110, 220}, {}, {}, {10, 20, 110, 220}},
      // "[" beyond the previous sibling, "{" from its near edge, "@" sizes
      {"5,[5,@122,@244", nullptr, root, caption, {}, picture},
      {"[5,{0,-5,@244", nullptr, root, picture, {}, {132, 35, 455, 279}},
      {"-170,-38,@80,@32", nullptr, root, {}, {}, {290, 294, 370, 326}},
      // two values: the size comes from the content
      {"-45,0", nullptr, caption, {}, {38, 25}, {415, 0, 453, 25}},
      {"[15,{0", nullptr, root, {10, 15, 70, 30}, {40, 15}, {85, 15, 125, 30}},
      // "|" from the centre, with an offset by a fraction of the own size
      {"|0,|0", "-0.5,-0.5", {132, 35, 455, 279}, {}, {60, 20}, {263, 147, 323, 167}},
      {"0,|0", "0.0,-0.5", {0, 0, 220, 20}, {}, {100, 14}, {0, 3, 100, 17}},
      // no position: the parent's whole layout rectangle
      {nullptr, nullptr, picture, {}, {}, picture},
  };
  for (const PosCase& c : cases) {
    SCOPED_TRACE(c.pos ? c.pos : "(none)");
    SwndPos pos;
    if (c.pos) {
      ASSERT_TRUE(ParsePos(c.pos, pos));
    }
    if (c.offset) {
      ASSERT_TRUE(ParseOffset(c.offset, pos));
    }
    EXPECT_EQ(ComputeRect(pos, c.parent, c.prev, c.desired), c.expected);
  }
}

TEST(LayoutPos, RejectsMalformedPositions) {
  for (const char* bad : {"", "1", "1,2,3", "1,2,3,4,5", "@5,0", "0,@5", "a,b", "1,2,-x,4", "1,,3,4"}) {
    SCOPED_TRACE(bad);
    SwndPos pos;
    EXPECT_FALSE(ParsePos(bad, pos));
  }
}

TEST(Color, ParsesTheLayoutForms) {
  struct {
    const char* text;
    std::optional<Color> expected;
  } cases[] = {
      {"#d7d7d7", Color::Rgb(0xd7, 0xd7, 0xd7)},
      {"#fff", Color::Rgb(255, 255, 255)},
      {"#0000ff80", Color{0, 0, 255, 0x80}},
      {"rgb(122,122,122)", Color::Rgb(122, 122, 122)},
      {"rgba(1,2,3,4)", Color{1, 2, 3, 4}},
      {"rgb(256,0,0)", std::nullopt},
      {"rgb(1,2)", std::nullopt},
      {"@color/black", std::nullopt},
      {"#12345", std::nullopt},
      {"red", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseColor(c.text), c.expected);
  }
}

}  // namespace
}  // namespace velquin::kit
