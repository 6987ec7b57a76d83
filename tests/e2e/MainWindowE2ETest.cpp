// The main window in a real X server (Xvfb): found by class and title, its size and place,
// closed by its close buttons and by a close request, minimised by its minimise button, and
// an error box that is a window of its own. Clicks go through xdotool at the layout's
// rectangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/DesktopTest.h"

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
      test::OutputLines({"xdotool", "search", "--class", "brightmoor"}, 10s);
  EXPECT_NE(std::find(found.begin(), found.end(), std::to_string(w)), found.end());
  const auto [instance, wmClass] = m_desktop->ClassHint(w);
  EXPECT_EQ(wmClass, "brightmoor");
  EXPECT_EQ(instance, "brightmoor");
  EXPECT_EQ(m_desktop->Title(w), "update");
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
  const unsigned long box = m_desktop->WaitForWindow("brightmoor", message, 5s);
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

}  // namespace
}  // namespace velquin
