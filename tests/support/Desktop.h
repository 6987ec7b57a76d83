// A private X server (Xvfb) for tests that open real windows, and what a user does with
// windows there: find them by class and title, look at them, click, dismiss a message box,
// ask them to close. Test thread only, but for the thread of PassingWindows.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Process.h"

struct _XDisplay;

namespace velquin::test {

// A point in window coordinates.
struct Point {
  int x = 0;
  int y = 0;
};

// A window's place on the screen and its size.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Points of the updater's main window that a user clicks (window coordinates, from its
// layout). The demo window has the same layout.
namespace main_window {
inline constexpr Point kStart{330, 310};            // "更新"
inline constexpr Point kClose{415, 310};            // "关闭", and "启动" in the same place
inline constexpr Point kRun = kClose;               // "启动"
inline constexpr Point kCaptionMinimise{395, 12};   // the caption's minimise button
inline constexpr Point kCaptionClose{434, 12};      // the caption's close button
}  // namespace main_window

// A session bus address that leads nowhere. Without one, libdbus (which SDL uses at start)
// launches a bus for the display and waits for it, which on a busy machine took longer than a
// test waits for the window; and it forks to do so while the updater's other threads run,
// which under AddressSanitizer left the child waiting for ever on the allocator's lock.
inline constexpr const char* kNoSessionBus = "unix:path=/nonexistent/velquin-test-bus";

// Points the programs a test starts at the test's X server, and at no session bus
// (kNoSessionBus).
void UseTestDisplay(const std::string& displayName);

class XvfbServer {
 public:
  // Starts Xvfb on a display number that the server itself finds free; stopped by its PID.
  XvfbServer();
  bool Ok() const { return m_process != nullptr; }
  // ":N", to set as DISPLAY.
  const std::string& DisplayName() const { return m_display; }

 private:
  std::unique_ptr<Process> m_process;
  std::string m_display;
};

// Talks to the X server of DISPLAY through one connection.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  bool Ok() const { return m_display != nullptr; }

  // The first shown top-level window whose WM_CLASS and title match; waits at most bound. 0
  // when none appeared. An empty wmClass matches any class.
  unsigned long WaitForWindow(const std::string& wmClass, const std::string& title,
                              std::chrono::milliseconds bound);
  // Every top-level window with this class, shown or not, with its title.
  std::vector<std::pair<unsigned long, std::string>> Windows(const std::string& wmClass);
  bool IsShown(unsigned long window);
  // False once the window has been destroyed.
  bool Exists(unsigned long window);
  // The window's place on the screen and its size.
  Rect Geometry(unsigned long window);
  // Waits, at most bound, until two looks 100 ms apart find the window in the same place: a
  // window that has just appeared may still be moving there. False when it kept moving.
  bool WaitUntilStill(unsigned long window, std::chrono::milliseconds bound);
  std::string Title(unsigned long window);
  // WM_CLASS: the instance name and the class name.
  std::pair<std::string, std::string> ClassHint(unsigned long window);
  bool HasProperty(unsigned long window, const std::string& name);
  // The process that made the window, as its _NET_WM_PID says; 0 when it says none.
  long Pid(unsigned long window);

  // A left click at a point of the window.
  void Click(unsigned long window, Point at);
  // Clicks at the point, again every half second, until done() holds; false when the bound
  // passed first. For a control that may not take clicks yet.
  bool ClickUntil(unsigned long window, Point at, const std::function<bool()>& done,
                  std::chrono::milliseconds bound);
  // Presses a message box's OK (at its bottom right) once the box stands still, again while
  // it shows, and waits until the box is destroyed: true when it went. A click before the box
  // is in place could land on the window beneath; and a box that is hidden but not yet
  // destroyed still counts among the program's windows.
  bool DismissBox(unsigned long box);
  // A close request as a window manager sends it (WM_DELETE_WINDOW).
  void RequestClose(unsigned long window);
  void Unmap(unsigned long window);

  // Iconifying is the window manager's job; without one, what a program asks for is a
  // WM_CHANGE_STATE message to the root window. Watch from now on, then wait at most bound
  // for such a request for the window.
  void WatchIconifyRequests();
  bool WaitForIconifyRequest(unsigned long window, std::chrono::milliseconds bound);

  // Saves the whole screen, or one window, as PNG.
  void Screenshot(const std::string& path, unsigned long window = 0);

 private:
  ::_XDisplay* m_display = nullptr;
};

// Other programs' windows that come and go all the time, as tooltips and menus do on a real
// desktop: top-level windows, each put at the bottom of the stack, made and destroyed on a
// thread of its own (with a connection of its own) until the object goes.
class PassingWindows {
 public:
  PassingWindows();
  ~PassingWindows();
  PassingWindows(const PassingWindows&) = delete;
  PassingWindows& operator=(const PassingWindows&) = delete;
  bool Ok() const { return m_display != nullptr; }
  // How many windows have come and gone so far.
  long Passed() const { return m_passed.load(); }

 private:
  void Run();

  ::_XDisplay* m_display = nullptr;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_passed{0};
  std::thread m_thread;
};

}  // namespace velquin::test
