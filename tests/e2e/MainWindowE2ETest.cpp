// The main window in a real X server (Xvfb): found by class and title, its size and place,
// closed by its close buttons and by a close request, minimised by its minimise button, and
// an error box that is a window of its own. Clicks go through xdotool at the layout's
// rectangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/DesktopTest.h"
#include "support/Tool.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace main_window = test::main_window;

class MainWindowE2E : public test::DesktopTest {
 protected:
  // Starts the demo program and waits for its window to show. It says on stdout when its
  // window is ready and when the error box was dismissed, so only stdout is read.
  unsigned long StartApp(std::vector<std::string> args = {}) {
    args.insert(args.begin(), std::string(VELQUIN_BINARY_DIR) + "/velquin-main-window-demo");
    m_app = std::make_unique<test::Process>(args, /*captureStdout=*/true);
    std::string line;
    if (!m_app->ReadLine(line, 10s) || line.rfind("ready ", 0) != 0) return 0;
    return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
};

TEST_F(MainWindowE2E, WindowOpensWithItsClassTitleSizeAndPlace) {
  const unsigned long w = StartApp();
  ASSERT_NE(w, 0u);
  const std::vector<std::string> found =
      test::OutputLines({"xdotool", "search", "--class", kHostClassName}, 10s);
  EXPECT_NE(std::find(found.begin(), found.end(), std::to_string(w)), found.end());
  const auto [instance, wmClass] = m_desktop->ClassHint(w);
  EXPECT_EQ(wmClass, kHostClassName);
  EXPECT_EQ(instance, kHostClassName);
  EXPECT_EQ(m_desktop->Title(w), kMainWindowTitle);
  const test::Rect g = m_desktop->Geometry(w);
  EXPECT_EQ(g.width, 460);
  EXPECT_EQ(g.height, 332);
  // Centred on the 1280 x 1024 screen.
  EXPECT_EQ(g.x, (1280 - 460) / 2);
  EXPECT_EQ(g.y, (1024 - 332) / 2);
  EXPECT_TRUE(m_desktop->HasProperty(w, "_NET_WM_ICON"));
  EXPECT_TRUE(m_desktop->HasProperty(w, "_MOTIF_WM_HINTS")) << "borderless: no frame of the platform";
  if (const char* shot = std::getenv("VELQUIN_SCREENSHOT")) m_desktop->Screenshot(shot, w);
}

TEST_F(MainWindowE2E, CloseButtonsAndCloseRequestEndTheLoopWithCodeOne) {
  enum How { kCloseButton, kCaptionClose, kDeleteWindow };
  for (How how : {kCloseButton, kCaptionClose, kDeleteWindow}) {
    SCOPED_TRACE(how);
    const unsigned long w = StartApp();
    ASSERT_NE(w, 0u);
    switch (how) {
      case kCloseButton: m_desktop->Click(w, main_window::kClose); break;  // 375,294 - 455,326
      case kCaptionClose: m_desktop->Click(w, main_window::kCaptionClose); break;  // 415,0 - 453,25
      case kDeleteWindow: m_desktop->RequestClose(w); break;
    }
    EXPECT_EQ(m_app->ExitCode(10s), 1);
  }
}

TEST_F(MainWindowE2E, MinimiseButtonAsksToIconifyTheWindow) {
  const unsigned long w = StartApp();
  ASSERT_NE(w, 0u);
  // Without a window manager nobody iconifies the window; what the program asks for is the
  // WM_CHANGE_STATE message to the root window, which this test watches.
  m_desktop->WatchIconifyRequests();
  m_desktop->Click(w, main_window::kCaptionMinimise);  // 377,0 - 413,25
  EXPECT_TRUE(m_desktop->WaitForIconifyRequest(w, 5s));
  EXPECT_EQ(m_app->ExitCode(300ms), -1) << "minimising does not close";
}

TEST_F(MainWindowE2E, ErrorBoxIsAWindowTitledWithItsMessage) {
  const std::string message = "获取更新信息失败网络错误码(404)";
  const unsigned long main = StartApp({"--error", message});
  ASSERT_NE(main, 0u);
  // The box has its title from its creation and is placed before it shows, so take the one
  // that shows, once it stands still.
  const unsigned long box = m_desktop->WaitForWindow(kHostClassName, message, 5s);
  ASSERT_NE(box, 0u);
  m_desktop->WaitUntilStill(box, 2s);
  const test::Rect m = m_desktop->Geometry(main), b = m_desktop->Geometry(box);
  EXPECT_NEAR(b.x + b.width / 2, m.x + m.width / 2, 1);
  EXPECT_NEAR(b.y + b.height / 2, m.y + m.height / 2, 1);
  // The owner takes no clicks while the box is open.
  m_desktop->Click(main, main_window::kClose);
  EXPECT_EQ(m_app->ExitCode(300ms), -1);
  ASSERT_TRUE(m_desktop->DismissBox(box));
  std::string line;
  ASSERT_TRUE(m_app->ReadLine(line, 5s));
  EXPECT_EQ(line, "dismissed");
  m_desktop->Click(main, main_window::kClose);
  EXPECT_EQ(m_app->ExitCode(10s), 1);
}

// The window's pixels in grey, as ImageMagick converts a screenshot.
struct Grey {
  int width = 0;
  int height = 0;
  std::string pixels;
  int At(int x, int y) const { return static_cast<unsigned char>(pixels[static_cast<size_t>(y) * width + x]); }
};

Grey ShotInGrey(test::Desktop& desktop, unsigned long window, const std::string& dir) {
  const std::string png = dir + "/shot.png", pgm = dir + "/shot.pgm";
  desktop.Screenshot(png, window);
  if (test::RunTool({"convert", png, "-colorspace", "Gray", "-depth", "8", pgm}).exitCode != 0) return {};
  const std::string bytes = test::ReadFile(pgm);
  Grey grey;
  int maxValue = 0, offset = 0;
  if (std::sscanf(bytes.c_str(), "P5 %d %d %d%n", &grey.width, &grey.height, &maxValue, &offset) != 3) return {};
  const size_t start = static_cast<size_t>(offset) + 1, size = static_cast<size_t>(grey.width) * grey.height;
  if (maxValue != 255 || bytes.size() < start + size) return {};
  grey.pixels = bytes.substr(start, size);
  return grey;
}

// The progress page with a long name: each row's text as the kit draws it, and the pixels of
// the first row's "[" beside the list's frame.
TEST_F(MainWindowE2E, ProgressRowsClearTheFrameAndShortenLongNamesInTheMiddle) {
  const unsigned long w = StartApp({"--fill", "--page", "1", "--rows"});
  ASSERT_NE(w, 0u);
  std::vector<std::string> rows;
  std::string line;
  while (rows.size() < 4 && m_app->ReadLine(line, 10s)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "row 0 [正在下载]bin/demo-app") << "a name that fits stays whole";
  EXPECT_EQ(rows[3].rfind("row 3 [正在下载]lib/…/", 0), 0u) << rows[3];
  EXPECT_TRUE(rows[3].ends_with("/libdemo-gl.so")) << "the file name stays whole: " << rows[3];

  test::TempDir dir;
  const Grey grey = ShotInGrey(*m_desktop, w, dir.Path());
  ASSERT_EQ(grey.width, 460);
  ASSERT_EQ(grey.height, 332);
  // The first row lies 20 below the list's top (y 35, below the caption and a gap of 5); the
  // list's frame is the first line met going right from the picture's gap (x 128).
  const int top = 35 + 20, bottom = top + 20, middle = (top + bottom) / 2;
  int frame = 128;
  while (frame < 200 && grey.At(frame, middle) > 240) ++frame;
  ASSERT_LT(frame, 200) << "no frame";
  for (int y = top + 1; y < bottom - 1; ++y) {
    for (int x = frame + 1; x < frame + 4; ++x) {
      EXPECT_GT(grey.At(x, y), 240) << "ink at " << x - frame << " from the frame, y " << y;
    }
  }
  int ink = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = frame + 4; x < frame + 12; ++x) ink += grey.At(x, y) < 128;
  }
  EXPECT_GT(ink, 6) << "the \"[\" is drawn right of the frame";
  if (const char* shot = std::getenv("VELQUIN_SCREENSHOT_PROGRESS")) m_desktop->Screenshot(shot, w);
}

}  // namespace
}  // namespace velquin
