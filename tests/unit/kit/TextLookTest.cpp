// How the kit's text looks: anti-aliased and hinted as the desktop's fontconfig says, drawn
// from outlines rather than a face's embedded bitmaps, in the UI's face where it is installed
// and else in Noto Serif CJK SC; and long names shortened in their middle.
//
// The whole binary runs under tests/fixtures/fonts/desktop.conf: the system's fonts and rules
// plus a desktop's choice of full hinting, which the kit's own default (slight) is not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kit/FontConfig.h"
#include "kit/SPainter.h"
#include "kit/TextShorten.h"

namespace velquin::kit {
namespace {

// Before anything of fontconfig's starts: it reads the variable once.
const bool kDesktopConfig =
    setenv("FONTCONFIG_FILE", VELQUIN_SOURCE_DIR "/tests/fixtures/fonts/desktop.conf", 1) == 0;

constexpr const char* kNoto = "Noto Serif CJK SC";

TEST(TextLook, KitDrawsWithTheDesktopsAntialiasingAndHinting) {
  ASSERT_TRUE(kDesktopConfig);
  const TextRendering inEffect = TextRenderingInEffect();
  EXPECT_EQ(inEffect.antialias, TextAntialias::kGray);
  EXPECT_EQ(inEffect.hintStyle, TextHintStyle::kFull) << "the desktop's choice, not the kit's default";
  EXPECT_TRUE(inEffect.hintMetrics);
  EXPECT_EQ(inEffect, DesktopTextRendering(ResolveFontFamilies("宋体"), 15));
}

// Fontconfig files of their own, each read on its own: what each asks for is what comes back,
// down to a rule that holds for one family only.
TEST(TextLook, RenderingFollowsTheFontconfigRules) {
  struct Case {
    const char* name;
    std::string rules;
    std::string families;
    TextRendering expected;
  };
  auto edit = [](const std::string& name, const std::string& value) {
    return "<edit name=\"" + name + "\" mode=\"assign\">" + value + "</edit>";
  };
  auto match = [](const std::string& body, const std::string& family = {}) {
    std::string test = family.empty() ? "" : "<test name=\"family\"><string>" + family + "</string></test>";
    return "<match target=\"pattern\">" + test + body + "</match>";
  };
  const std::string families = ResolveFontFamilies("宋体");
  const std::vector<Case> cases = {
      {"nothing said", "", families, {TextAntialias::kGray, TextHintStyle::kFull, TextSubpixelOrder::kDefault, true}},
      {"slight", match(edit("hintstyle", "<const>hintslight</const>")), families,
       {TextAntialias::kGray, TextHintStyle::kSlight, TextSubpixelOrder::kDefault, true}},
      {"no antialiasing", match(edit("antialias", "<bool>false</bool>") + edit("hintstyle", "<const>hintmedium</const>")),
       families, {TextAntialias::kNone, TextHintStyle::kMedium, TextSubpixelOrder::kDefault, true}},
      {"no hinting", match(edit("hinting", "<bool>false</bool>")), families,
       {TextAntialias::kGray, TextHintStyle::kNone, TextSubpixelOrder::kDefault, false}},
      {"subpixel", match(edit("rgba", "<const>bgr</const>") + edit("hintstyle", "<const>hintslight</const>")),
       families, {TextAntialias::kSubpixel, TextHintStyle::kSlight, TextSubpixelOrder::kBgr, true}},
      {"for the Noto face", match(edit("hintstyle", "<const>hintnone</const>"), kNoto), families,
       {TextAntialias::kGray, TextHintStyle::kNone, TextSubpixelOrder::kDefault, false}},
      {"for another face", match(edit("hintstyle", "<const>hintnone</const>"), kNoto), "DejaVu Sans",
       {TextAntialias::kGray, TextHintStyle::kFull, TextSubpixelOrder::kDefault, true}},
  };
  const std::string file = testing::TempDir() + "velquin-text-look.conf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << "<?xml version=\"1.0\"?><fontconfig>" << c.rules << "</fontconfig>\n";
    EXPECT_EQ(DesktopTextRendering(c.families, 13, file), c.expected);
  }
  std::remove(file.c_str());
}

// Noto Serif CJK SC comes from fonts-noto-cjk, which scripts/setup-deps installs.
TEST(TextLook, UisFaceFirstWhereInstalledElseNotoSerif) {
  struct Case {
    std::string face;
    std::string family;
  };
  const std::vector<Case> cases = {
      {"宋体", kNoto},  // only an alias here: fontconfig would map it to the first CJK face
      {"Velquin No Such Face", kNoto},
      {"", kNoto},
      {"DejaVu Sans", "DejaVu Sans"},
      {"AR PL UMing CN", "AR PL UMing CN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.face);
    FontDesc font;
    font.face = c.face;
    EXPECT_EQ(ResolvedFamily(font), c.family);
    EXPECT_EQ(CountUnknownGlyphs("更新内容 Update 1.0.3", font), 0);
  }
}

// AR PL UMing embeds bitmap strikes for small sizes: drawn from those, every pixel of a glyph
// is ink or background. Drawn from the outlines, anti-aliased, many edge pixels are partly
// covered.
TEST(TextLook, SongFaceIsDrawnFromItsOutlinesNotItsBitmaps) {
  for (int size : {12, 13, 15, 16}) {
    SCOPED_TRACE(size);
    FontDesc font;
    font.face = "AR PL UMing CN";
    font.size = size;
    SAutoRefPtr<SImage> image = SImage::Create(160, 40);
    {
      SPainter painter(image->Surface());
      painter.FillRect({0, 0, 160, 40}, Color::Rgb(255, 255, 255));
      painter.DrawText("更新内容文件", {2, 2, 158, 38}, font, Color::Rgb(0, 0, 0), kAlignLeft);
    }
    int ink = 0, partial = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 160; ++x) {
        const int level = image->PixelAt(x, y) & 0xff;  // blue: the same as red and green
        if (level < 0xf0) ++ink;
        if (level > 0x30 && level < 0xd0) ++partial;
      }
    }
    ASSERT_GT(ink, 50);
    EXPECT_GT(partial * 5, ink) << partial << " partly covered pixels of " << ink;
  }
}

// Shortening measured in characters, so that each case reads exactly.
TEST(TextLook, LongNamesAreShortenedInTheirMiddle) {
  auto chars = [](std::string_view t) {
    int n = 0;
    for (char c : t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  struct Case {
    std::string text;
    int width;
    std::string shown;
  };
  const std::string path = "lib/plugins/deep/plugin.so";
  const std::vector<Case> cases = {
      {path, 26, path},
      {path, 25, "lib/…/deep/plugin.so"},
      {path, 20, "lib/…/deep/plugin.so"},
      {path, 19, "lib/…/plugin.so"},
      {path, 15, "lib/…/plugin.so"},
      {"[正在下载]" + path, 21, "[正在下载]lib/…/plugin.so"},
      // The file name does not fit beside the first folder: characters go from the middle.
      {path, 14, "lib/pl…ugin.so"},
      {"averyveryverylongname.so", 9, "aver…e.so"},
      {"下载文件名称很长.txt", 6, "下载…txt"},
      {"a/b/c", 5, "a/b/c"},
      {"a/b/c", 4, "a…/c"},
      {path, 1, "…"},
      {path, 0, "…"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.width));
    EXPECT_EQ(ShortenInMiddle(c.text, c.width, chars), c.shown);
  }
}

TEST(TextLook, ShortenedNameFitsInItsFont) {
  FontDesc font;
  font.size = 13;
  const std::string text = "[正在下载]lib/plugins/deep/very/far/down/plugin.so";
  const int width = MeasureText("[正在下载]lib/plugins/deep/plugin.so", font).cx;
  const std::string shown = ShortenInMiddle(text, width, font);
  EXPECT_LE(MeasureText(shown, font).cx, width);
  EXPECT_EQ(shown.rfind("[正在下载]lib/…/", 0), 0u) << shown;
  EXPECT_NE(shown.find("/down/plugin.so"), std::string::npos) << shown;
}

}  // namespace
}  // namespace velquin::kit
