#include "support/Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <deque>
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
  // -noreset: by default the server resets when its last client leaves and refuses clients
  // while it does, so a window started just after another had closed could find no display.
  auto process = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp", "-noreset"},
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

bool Desktop::Exists(unsigned long window) {
  XWindowAttributes attrs{};
  return XGetWindowAttributes(m_display, window, &attrs) != 0;
}

Rect Desktop::Geometry(unsigned long window) {
  Rect rect;
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(m_display, window, &attrs) == 0) return rect;
  Window child = 0;
  XTranslateCoordinates(m_display, window, DefaultRootWindow(m_display), 0, 0, &rect.x, &rect.y,
                        &child);
  rect.width = attrs.width;
  rect.height = attrs.height;
  return rect;
}

bool Desktop::WaitUntilStill(unsigned long window, milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  Rect last = Geometry(window);
  while (steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    const Rect now = Geometry(window);
    if (now.x == last.x && now.y == last.y) return true;
    last = now;
  }
  return false;
}

std::string Desktop::Title(unsigned long window) { return TitleOf(m_display, window); }

std::pair<std::string, std::string> Desktop::ClassHint(unsigned long window) {
  std::pair<std::string, std::string> names;
  XClassHint hint{};
  if (XGetClassHint(m_display, window, &hint) == 0) return names;
  if (hint.res_name != nullptr) {
    names.first = hint.res_name;
    XFree(hint.res_name);
  }
  if (hint.res_class != nullptr) {
    names.second = hint.res_class;
    XFree(hint.res_class);
  }
  return names;
}

bool Desktop::HasProperty(unsigned long window, const std::string& name) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool ok = XGetWindowProperty(m_display, window, XInternAtom(m_display, name.c_str(), False),
                                     0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                                     &data) == Success;
  if (data != nullptr) XFree(data);
  return ok && n > 0;
}

long Desktop::Pid(unsigned long window) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(m_display, window, XInternAtom(m_display, "_NET_WM_PID", False), 0, 1,
                         False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && n == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

void Desktop::Click(unsigned long window, Point at) {
  const Rect place = Geometry(window);
  // xdotool moves the real pointer, so the window sees motion, press and release as from a
  // mouse.
  Process click({"xdotool", "mousemove", std::to_string(place.x + at.x),
                 std::to_string(place.y + at.y), "sleep", "0.1", "click", "1"},
                false, {}, /*quiet=*/true);
  click.Wait(seconds(10));
}

bool Desktop::ClickUntil(unsigned long window, Point at, const std::function<bool()>& done,
                         milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  while (steady_clock::now() < deadline) {
    Click(window, at);
    for (int i = 0; i < 25; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  return done();
}

bool Desktop::DismissBox(unsigned long box) {
  WaitUntilStill(box, seconds(2));
  // A busy program may take longer than the wait after a click to act on it; a click that
  // missed is made again while the box still shows.
  for (int attempt = 0; attempt < 10 && IsShown(box); ++attempt) {
    const Rect place = Geometry(box);
    // OK sits at the box's bottom right (-92,-40, 80 x 30).
    Click(box, {place.width - 52, place.height - 25});
    for (int i = 0; i < 50 && IsShown(box); ++i) std::this_thread::sleep_for(milliseconds(20));
  }
  const auto deadline = steady_clock::now() + seconds(10);
  while (Exists(box) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  return !Exists(box);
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

void Desktop::WatchIconifyRequests() {
  XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
  XSync(m_display, False);
}

bool Desktop::WaitForIconifyRequest(unsigned long window, milliseconds bound) {
  const Atom changeState = XInternAtom(m_display, "WM_CHANGE_STATE", False);
  const auto deadline = steady_clock::now() + bound;
  while (true) {
    while (XPending(m_display) > 0) {
      XEvent ev;
      XNextEvent(m_display, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == changeState &&
          ev.xclient.window == window && ev.xclient.data.l[0] == IconicState) {
        return true;
      }
    }
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

void Desktop::Screenshot(const std::string& path, unsigned long window) {
  Process shot({"import", "-window", window == 0 ? "root" : std::to_string(window), path}, false,
               {}, /*quiet=*/true);
  shot.Wait(seconds(10));
}

PassingWindows::PassingWindows() : m_display(XOpenDisplay(nullptr)) {
  if (m_display != nullptr) m_thread = std::thread([this] { Run(); });
}

PassingWindows::~PassingWindows() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_display != nullptr) XCloseDisplay(m_display);
}

void PassingWindows::Run() {
  // Some tens of windows at a time, the oldest destroyed as each new one comes, a thousand or
  // so a second: enough that a look at every window meets one that has just gone, without
  // keeping the server too busy to serve the program under test.
  std::deque<Window> alive;
  while (!m_stop) {
    const Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 10, 10,
                                         0, 0, 0);
    XLowerWindow(m_display, w);
    alive.push_back(w);
    if (alive.size() > 40) {
      XDestroyWindow(m_display, alive.front());
      alive.pop_front();
      ++m_passed;
    }
    XSync(m_display, False);
    std::this_thread::sleep_for(milliseconds(1));
  }
  for (Window w : alive) XDestroyWindow(m_display, w);
  XSync(m_display, False);
}

void UseTestDisplay(const std::string& displayName) {
  setenv("DISPLAY", displayName.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
}

}  // namespace velquin::test
