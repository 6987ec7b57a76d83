#include "support/Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <thread>

namespace velquin::test {
namespace {

using namespace std::chrono;

std::string TitleOf(Display* d, Window w) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type,
                         &format, &n, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

bool ClassIs(Display* d, Window w, const std::string& wmClass) {
  if (wmClass.empty()) return true;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return false;
  const bool ok = (hint.res_class != nullptr && wmClass == hint.res_class) ||
                  (hint.res_name != nullptr && wmClass == hint.res_name);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return ok;
}

}  // namespace

XvfbServer::XvfbServer() {
  // Xvfb finds a free display number itself (the socket it manages to bind decides) and writes
  // it to its standard output once it takes connections. A number chosen here could be taken
  // by a parallel test's server in the same instant; that server's socket then looked like
  // ours, and the two tests worked on one screen, each acting on the other's windows.
  auto process = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp"},
      /*captureStdout=*/true, std::vector<std::string>{}, /*quiet=*/true);
  std::string number;
  if (!process->Started() || !process->ReadLine(number, seconds(30)) || number.empty() ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return;
  }
  m_display = ":" + number;
  m_process = std::move(process);
}

// Windows of the program under test come and go at any moment; asking about one that has just
// gone is no failure of the test (the default handler would end the test process).
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

Desktop::Desktop() : m_display(XOpenDisplay(nullptr)) { XSetErrorHandler(&IgnoreXErrors); }

Desktop::~Desktop() {
  if (m_display != nullptr) XCloseDisplay(m_display);
}

std::vector<std::pair<unsigned long, std::string>> Desktop::Windows(const std::string& wmClass) {
  std::vector<std::pair<unsigned long, std::string>> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      if (ClassIs(m_display, children[i], wmClass)) {
        found.emplace_back(children[i], TitleOf(m_display, children[i]));
      }
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

unsigned long Desktop::WaitForWindow(const std::string& wmClass, const std::string& title,
                                     milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  while (true) {
    for (const auto& [window, name] : Windows(wmClass)) {
      if (name == title && IsShown(window)) return window;
    }
    if (steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

bool Desktop::IsShown(unsigned long window) {
  XWindowAttributes attrs{};
  return XGetWindowAttributes(m_display, window, &attrs) && attrs.map_state == IsViewable;
}

void Desktop::Origin(unsigned long window, int& x, int& y) {
  Window child = 0;
  XTranslateCoordinates(m_display, window, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
}

void Desktop::Size(unsigned long window, int& width, int& height) {
  XWindowAttributes attrs{};
  XGetWindowAttributes(m_display, window, &attrs);
  width = attrs.width;
  height = attrs.height;
}

bool Desktop::ClickUntil(unsigned long window, int x, int y, const std::function<bool()>& done,
                         std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    Click(window, x, y);
    for (int i = 0; i < 25; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return done();
}

void Desktop::Click(unsigned long window, int x, int y) {
  int ox = 0, oy = 0;
  Origin(window, ox, oy);
  // xdotool moves the real pointer, so the window sees motion, press and release as from a
  // mouse.
  Process click({"xdotool", "mousemove", std::to_string(ox + x), std::to_string(oy + y), "sleep",
                 "0.1", "click", "1"},
                false, {}, /*quiet=*/true);
  click.Wait(seconds(10));
}

void Desktop::RequestClose(unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(m_display, window, False, NoEventMask, &ev);
  XSync(m_display, False);
}

void Desktop::Unmap(unsigned long window) {
  XUnmapWindow(m_display, window);
  XSync(m_display, False);
}

void Desktop::Screenshot(const std::string& path) {
  Process shot({"import", "-window", "root", path}, false, {}, /*quiet=*/true);
  shot.Wait(seconds(10));
}

void UseTestDisplay(const std::string& displayName) {
  setenv("DISPLAY", displayName.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velquin-test-bus", 1);
}

}  // namespace velquin::test
