// A private X server (Xvfb) for tests that open real windows, and what a user does with
// windows there: find them by class and title, click, ask them to close. Test
// thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"

struct _XDisplay;

namespace velquin::test {

// Points the programs a test starts at the test's X server, and at no session bus: without a
// bus address, libdbus (which SDL uses at start) launches a bus for the display and waits for
// it, which on a busy machine took longer than a test waits for the window.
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

  // The first top-level window whose WM_CLASS and title match; waits at most bound. 0 when
  // none appeared. An empty wmClass matches any class.
  unsigned long WaitForWindow(const std::string& wmClass, const std::string& title,
                              std::chrono::milliseconds bound);
  // Every top-level window with this class, with its title.
  std::vector<std::pair<unsigned long, std::string>> Windows(const std::string& wmClass);
  bool IsShown(unsigned long window);
  // Window position on the screen, and size.
  void Origin(unsigned long window, int& x, int& y);
  void Size(unsigned long window, int& width, int& height);
  // A left click at a point of the window (window coordinates).
  void Click(unsigned long window, int x, int y);
  // Clicks at (x, y) of the window, again every half second, until done() holds; false when
  // the bound passed first. For a control that may not take clicks yet.
  bool ClickUntil(unsigned long window, int x, int y, const std::function<bool()>& done,
                  std::chrono::milliseconds bound);
  // A close request as a window manager sends it (WM_DELETE_WINDOW).
  void RequestClose(unsigned long window);
  void Unmap(unsigned long window);
  // Saves the whole screen as PNG (for failures).
  void Screenshot(const std::string& path);

 private:
  ::_XDisplay* m_display = nullptr;
};

}  // namespace velquin::test
