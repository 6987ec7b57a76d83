// The real velquin-update on screens of 96, 144 and 192 dots per inch (Xft.dpi, set with xrdb
// on the test's own Xvfb): the window and its error box are that many times larger, centred
// as before, every button takes a click at its scaled place, and the text is drawn at the
// screen's resolution rather than enlarged from a smaller picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/DesktopTest.h"
#include "support/Tool.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace main_window = test::main_window;
using test::ReadFile;
using test::WriteFile;

// The main window's size in layout units.
constexpr int kWidth = 460;
constexpr int kHeight = 332;

int Scaled(int length, double scale) { return static_cast<int>(std::lround(length * scale)); }
test::Point Scaled(test::Point at, double scale) { return {Scaled(at.x, scale), Scaled(at.y, scale)}; }

// A grey picture read from a PGM file that ImageMagick wrote.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  int At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Grey ReadPgm(const std::string& path) {
  const std::string bytes = ReadFile(path);
  Grey grey;
  int maxValue = 0, offset = 0;
  if (std::sscanf(bytes.c_str(), "P5 %d %d %d%n", &grey.width, &grey.height, &maxValue, &offset) != 3 ||
      maxValue != 255) {
    return {};
  }
  const size_t start = static_cast<size_t>(offset) + 1;
  const size_t size = static_cast<size_t>(grey.width) * grey.height;
  if (bytes.size() < start + size) return {};
  grey.pixels.assign(bytes.begin() + start, bytes.begin() + start + size);
  return grey;
}

// Of the steps between neighbouring pixels that are an edge at all (16 levels or more), the
// share that is sharp (96 or more): high for text drawn at the screen's resolution, low for
// text enlarged with smoothing, whose every edge is spread over several pixels.
double SharpEdgeShare(const Grey& grey) {
  int edges = 0, sharp = 0;
  for (int y = 0; y < grey.height; ++y) {
    for (int x = 1; x < grey.width; ++x) {
      const int step = std::abs(grey.At(x, y) - grey.At(x - 1, y));
      if (step >= 16) ++edges;
      if (step >= 96) ++sharp;
    }
  }
  return edges == 0 ? 0 : double(sharp) / edges;
}

class ScaleE2E : public test::UpdaterTest, public testing::WithParamInterface<int> {
 protected:
  double Scale() const { return GetParam() / 96.0; }

  // The X resource database of the test's display, as a desktop's settings write it.
  void SetDpi(int dpi) {
    const std::string file = m_dir.Path() + "/resources";
    WriteFile(file, "Xft.dpi: " + std::to_string(dpi) + "\n");
    const test::ToolRun run = test::RunTool({"xrdb", "-nocpp", "-load", file});
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }

  // Starts the updater against a site without a manifest, waits for its error box and
  // returns it with the main window. Once the box is gone, "启动" stands in "关闭"'s place
  // (the check failed, the installation is whole); the program it starts does nothing.
  std::pair<unsigned long, unsigned long> StartWithErrorBox() {
    WriteFile(m_install + "run.sh", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(m_install + "run.sh", std::filesystem::perms::owner_all);
    const unsigned long window = StartUpdater(SiteUrl() + "missing/");
    if (window == 0) return {0, 0};
    const unsigned long box =
        m_desktop->WaitForWindow("", "获取更新信息失败网络错误码(404)", 30s);
    if (box != 0) m_desktop->WaitUntilStill(box, 2s);
    return {window, box};
  }

  // Presses the box's OK at its scaled place (-92,-40, 80 x 30 from the bottom right).
  bool PressOk(unsigned long box, double scale) {
    const test::Rect place = m_desktop->Geometry(box);
    return m_desktop->ClickUntil(
        box, {place.width - Scaled(52, scale), place.height - Scaled(25, scale)},
        [&] { return !m_desktop->IsShown(box); }, 10s);
  }
};

TEST_P(ScaleE2E, WindowBoxAndButtonsTakeTheScale) {
  const double scale = Scale();
  // The box's size at scale 1 first, for comparison.
  SetDpi(96);
  auto [plainWindow, plainBox] = StartWithErrorBox();
  ASSERT_NE(plainBox, 0u);
  const test::Rect plain = m_desktop->Geometry(plainBox);
  m_app.reset();

  SetDpi(GetParam());
  // The window: scaled, centred on the 1280 x 1024 screen.
  auto [window, box] = StartWithErrorBox();
  ASSERT_NE(window, 0u);
  ASSERT_NE(box, 0u);
  const test::Rect w = m_desktop->Geometry(window);
  EXPECT_EQ(w.width, Scaled(kWidth, scale));
  EXPECT_EQ(w.height, Scaled(kHeight, scale));
  EXPECT_NEAR(w.x + w.width / 2, 640, 1);
  EXPECT_NEAR(w.y + w.height / 2, 512, 1);
  // The error box: its size at scale 1 times the scale (one pixel either way for rounding),
  // centred on the window.
  const test::Rect b = m_desktop->Geometry(box);
  EXPECT_NEAR(b.width, plain.width * scale, 1);
  EXPECT_NEAR(b.height, plain.height * scale, 1);
  EXPECT_NEAR(b.x + b.width / 2, w.x + w.width / 2, 1);
  EXPECT_NEAR(b.y + b.height / 2, w.y + w.height / 2, 1);
  ASSERT_TRUE(PressOk(box, scale));

  // The caption's minimise button asks to iconify; its close button ends with 1.
  m_desktop->WatchIconifyRequests();
  m_desktop->Click(window, Scaled(main_window::kCaptionMinimise, scale));
  EXPECT_TRUE(m_desktop->WaitForIconifyRequest(window, 10s));
  m_desktop->Click(window, Scaled(main_window::kCaptionClose, scale));
  EXPECT_EQ(m_app->ExitCode(15s), 1);

  // "启动", in "关闭"'s place after the failed check, ends with 1.
  std::tie(window, box) = StartWithErrorBox();
  ASSERT_NE(box, 0u);
  ASSERT_TRUE(PressOk(box, scale));
  m_desktop->Click(window, Scaled(main_window::kClose, scale));
  EXPECT_EQ(m_app->ExitCode(15s), 1);

  // "更新" updates, then the window starts the program and closes.
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "run.sh", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(m_install + "run.sh", std::filesystem::perms::owner_all);
  Publish("1.1", {{"data.dat", "new"}});
  window = StartUpdater(SiteUrl());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(m_desktop->ClickUntil(
      window, Scaled(main_window::kStart, scale),
      [&] { return ReadFile(m_install + "version.ini").find("1.1") != std::string::npos; }, 20s));
  EXPECT_EQ(m_app->ExitCode(15s), 1);
  EXPECT_EQ(ReadFile(m_install + "data.dat"), "new");
}

// The label of the button in "关闭"'s place ("启动" after the failed check) on a scaled
// screen has edges as sharp as the screen allows; the same picture made from a scale-1 one,
// enlarged smoothly, has much softer ones.
TEST_P(ScaleE2E, TextEdgesAreSharpAtTheScale) {
  const double scale = Scale();
  if (scale < 1.5) GTEST_SKIP() << "nothing is enlarged at scale " << scale;
  SetDpi(GetParam());
  auto [window, box] = StartWithErrorBox();
  ASSERT_NE(box, 0u);
  ASSERT_TRUE(PressOk(box, scale));
  const std::string shot = m_dir.Path() + "/window.png";
  m_desktop->Screenshot(shot, window);
  // The button is at 375,294 - 455,326 in layout units; its label in the middle.
  const int x = Scaled(385, scale), y = Scaled(298, scale);
  const int width = Scaled(60, scale), height = Scaled(24, scale);
  const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                           std::to_string(x) + "+" + std::to_string(y);
  const std::string drawn = m_dir.Path() + "/drawn.pgm", enlarged = m_dir.Path() + "/enlarged.pgm";
  ASSERT_EQ(test::RunTool({"convert", shot, "-crop", crop, "+repage", "-colorspace", "Gray",
                           drawn})
                .exitCode,
            0);
  // What a scale-1 picture stretched to this size looks like.
  const std::string percent = std::to_string(100.0 / scale) + "%";
  ASSERT_EQ(test::RunTool({"convert", drawn, "-resize", percent, "-resize",
                           std::to_string(width) + "x" + std::to_string(height) + "!", enlarged})
                .exitCode,
            0);
  const double sharp = SharpEdgeShare(ReadPgm(drawn));
  const double soft = SharpEdgeShare(ReadPgm(enlarged));
  EXPECT_GT(sharp, 0.3);
  EXPECT_GT(sharp, soft * 1.5) << "drawn " << sharp << ", enlarged " << soft;
  m_desktop->Click(window, Scaled(main_window::kClose, scale));
  EXPECT_EQ(m_app->ExitCode(15s), 1);
}

INSTANTIATE_TEST_SUITE_P(Dpi, ScaleE2E, testing::Values(96, 144, 192),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "dpi";
                         });

}  // namespace
}  // namespace velquin
