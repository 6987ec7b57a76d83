// The main window in a real X server (Xvfb): found by class and title, its size and place,
// closed by its close buttons and by a close request, minimised by its minimise button, and
// an error box that is a window of its own. Clicks go through xdotool at the layout's
// rectangles.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Desktop.h"
#include "support/Process.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using test::Process;

// An Xvfb of our own, the one the other e2e suites use, stopped by its PID with the fixture.
class XvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = std::make_unique<test::XvfbServer>();
    if (!s_server->Ok()) return;
    s_display = s_server->DisplayName();
    test::UseTestDisplay(s_display);
  }
  static void TearDownTestSuite() { s_server.reset(); }

  void SetUp() override {
    ASSERT_TRUE(s_server != nullptr && s_server->Ok()) << "Xvfb did not start";
    m_x = XOpenDisplay(s_display.c_str());
    ASSERT_NE(m_x, nullptr);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string shot = std::string(VELQUIN_BINARY_DIR) + "/e2e-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
      Process imp({"import", "-display", s_display, "-window", "root", shot});
      imp.Wait(10s);
    }
    m_app.reset();
    if (m_x) XCloseDisplay(m_x);
  }

  // Starts the demo program and waits for its window to show.
  Window StartApp(std::vector<std::string> args = {}) {
    args.insert(args.begin(), std::string(VELQUIN_BINARY_DIR) + "/velquin-main-window-demo");
    m_app = std::make_unique<Process>(args, true);
    std::string line;
    if (!m_app->ReadLine(line, 10s) || line.rfind("ready ", 0) != 0) return 0;
    return static_cast<Window>(std::strtoull(line.c_str() + 6, nullptr, 10));
  }

  // Output lines of a command (xdotool), waiting a bounded time.
  static std::vector<std::string> Run(const std::vector<std::string>& argv) {
    Process p(argv, true);
    std::vector<std::string> lines;
    std::string line;
    while (p.ReadLine(line, 5s)) lines.push_back(line);
    p.Wait(5s);
    return lines;
  }
  static void Click(int x, int y) {
    Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep", "0.1", "click", "1"});
  }

  XRectangle Geometry(Window w) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(m_x, w, &attrs);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(m_x, w, DefaultRootWindow(m_x), 0, 0, &x, &y, &child);
    return {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(attrs.width),
            static_cast<unsigned short>(attrs.height)};
  }
  std::string Title(Window w) {
    Atom utf8 = XInternAtom(m_x, "UTF8_STRING", False);
    Atom name = XInternAtom(m_x, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(m_x, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
      title.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return title;
  }
  bool HasProperty(Window w, const char* prop) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(m_x, w, XInternAtom(m_x, prop, False), 0, 1, False, AnyPropertyType, &type, &format, &n,
                       &after, &data);
    if (data) XFree(data);
    return n > 0;
  }
  // The exit code of the demo once it ended, -1 when it is still running after the bound.
  int ExitCode(std::chrono::milliseconds bound = 10s) {
    int status = m_app->Wait(bound);
    return status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

  static inline std::unique_ptr<test::XvfbServer> s_server;
  static inline std::string s_display;
  Display* m_x = nullptr;
  std::unique_ptr<Process> m_app;
};

TEST_F(XvfbTest, WindowOpensWithItsClassTitleSizeAndPlace) {
  Window w = StartApp();
  ASSERT_NE(w, 0u);
  std::vector<std::string> found = Run({"xdotool", "search", "--class", "brightmoor"});
  EXPECT_NE(std::find(found.begin(), found.end(), std::to_string(w)), found.end());
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(m_x, w, &hint));
  EXPECT_STREQ(hint.res_class, "brightmoor");
  EXPECT_STREQ(hint.res_name, "brightmoor");
  XFree(hint.res_name);
  XFree(hint.res_class);
  EXPECT_EQ(Title(w), "update");
  XRectangle g = Geometry(w);
  EXPECT_EQ(g.width, 460);
  EXPECT_EQ(g.height, 332);
  // Centred on the 1280 x 1024 screen.
  EXPECT_EQ(g.x, (1280 - 460) / 2);
  EXPECT_EQ(g.y, (1024 - 332) / 2);
  EXPECT_TRUE(HasProperty(w, "_NET_WM_ICON"));
  EXPECT_TRUE(HasProperty(w, "_MOTIF_WM_HINTS")) << "borderless: no frame of the platform";
  if (std::getenv("VELQUIN_SCREENSHOT")) {
    Process imp({"import", "-display", s_display, "-window", std::to_string(w), std::getenv("VELQUIN_SCREENSHOT")});
    imp.Wait(10s);
  }
}

TEST_F(XvfbTest, CloseButtonsAndCloseRequestEndTheLoopWithCodeOne) {
  enum How { kCloseButton, kCaptionClose, kDeleteWindow };
  for (How how : {kCloseButton, kCaptionClose, kDeleteWindow}) {
    SCOPED_TRACE(how);
    Window w = StartApp();
    ASSERT_NE(w, 0u);
    XRectangle g = Geometry(w);
    switch (how) {
      case kCloseButton: Click(g.x + 415, g.y + 310); break;  // "关闭": 375,294 - 455,326
      case kCaptionClose: Click(g.x + 434, g.y + 12); break;  // 415,0 - 453,25
      case kDeleteWindow: {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(m_x, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(m_x, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_x, w, False, NoEventMask, &ev);
        XFlush(m_x);
        break;
      }
    }
    EXPECT_EQ(ExitCode(), 1);
  }
}

TEST_F(XvfbTest, MinimiseButtonAsksToIconifyTheWindow) {
  Window w = StartApp();
  ASSERT_NE(w, 0u);
  // Without a window manager nobody iconifies the window; what the program asks for is the
  // WM_CHANGE_STATE message to the root window, which this test watches.
  Window root = DefaultRootWindow(m_x);
  XSelectInput(m_x, root, SubstructureNotifyMask);
  XSync(m_x, False);
  XRectangle g = Geometry(w);
  Click(g.x + 395, g.y + 12);  // 377,0 - 413,25
  Atom changeState = XInternAtom(m_x, "WM_CHANGE_STATE", False);
  bool iconify = false;
  for (int i = 0; i < 100 && !iconify; ++i) {
    while (XPending(m_x)) {
      XEvent ev;
      XNextEvent(m_x, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == changeState && ev.xclient.window == w &&
          ev.xclient.data.l[0] == IconicState) {
        iconify = true;
      }
    }
    if (!iconify) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(iconify);
  EXPECT_EQ(ExitCode(300ms), -1) << "minimising does not close";
}

TEST_F(XvfbTest, ErrorBoxIsAWindowTitledWithItsMessage) {
  const std::string message = "获取更新信息失败网络错误码(404)";
  Window main = StartApp({"--error", message});
  ASSERT_NE(main, 0u);
  // The box has its title from its creation and is placed before it shows, so take the one
  // that shows. A window that goes while we ask is no failure of the program.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window box = 0;
  for (int i = 0; i < 100 && !box; ++i) {
    for (const std::string& id : Run({"xdotool", "search", "--class", "brightmoor"})) {
      Window w = std::strtoul(id.c_str(), nullptr, 10);
      XWindowAttributes attrs{};
      if (w != main && Title(w) == message && XGetWindowAttributes(m_x, w, &attrs) &&
          attrs.map_state == IsViewable) {
        box = w;
      }
    }
    if (!box) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(box, 0u);
  XRectangle m = Geometry(main), b = Geometry(box);
  EXPECT_NEAR(b.x + b.width / 2, m.x + m.width / 2, 1);
  EXPECT_NEAR(b.y + b.height / 2, m.y + m.height / 2, 1);
  // The owner takes no clicks while the box is open.
  Click(m.x + 415, m.y + 310);
  EXPECT_EQ(ExitCode(300ms), -1);
  // OK sits at the box's bottom right (-92,-40, 80 x 30).
  Click(b.x + b.width - 52, b.y + b.height - 25);
  std::string line;
  ASSERT_TRUE(m_app->ReadLine(line, 5s));
  EXPECT_EQ(line, "dismissed");
  Click(m.x + 415, m.y + 310);
  EXPECT_EQ(ExitCode(), 1);
}

}  // namespace
}  // namespace velquin
