#include "desktop/WindowActivation.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace velquin {
namespace {

std::string WindowTitle(Display* display, Window window) {
  // Prefer the UTF-8 title that toolkits set; fall back to the legacy one.
  const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && type == utf8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// The _NET_WM_PID of the window; 0 when it has none.
pid_t WindowPid(Display* display, Window window) {
  const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
    // Xlib hands 32-bit items as longs.
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

bool Matches(Display* display, Window window, const std::string& wmClass,
             const std::string& title, pid_t pid) {
  if (WindowPid(display, window) != pid) return false;
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  const bool classOk = (hint.res_name != nullptr && wmClass == hint.res_name) ||
                       (hint.res_class != nullptr && wmClass == hint.res_class);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return classOk && WindowTitle(display, window) == title;
}

// Searches the children of parent, and their children (a window manager puts each top-level
// window into a frame of its own), for a match.
Window Find(Display* display, Window parent, const std::string& wmClass, const std::string& title,
            pid_t pid, int depth) {
  Window root = 0, parentOut = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root, &parentOut, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    if (Matches(display, children[i], wmClass, title, pid)) found = children[i];
  }
  for (unsigned int i = 0; i < count && found == 0 && depth > 0; ++i) {
    found = Find(display, children[i], wmClass, title, pid, depth - 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Other programs' windows come and go while they are looked at; asking about one that has just
// gone is an X error, which Xlib's default handler answers by ending the process (with 1, and
// without bringing the other instance's window back).
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool ActivateWindow(const std::string& wmClass, const std::string& title, pid_t pid) {
  if (pid <= 0) return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // Errors reach the handler as their replies arrive, up to the closing round trip; the
  // handler is the process's, so the previous one is put back afterwards.
  const XErrorHandler previous = XSetErrorHandler(&IgnoreXError);
  const Window root = DefaultRootWindow(display);
  const Window window = Find(display, root, wmClass, title, pid, 2);
  if (window != 0) {
    XMapRaised(display, window);
    // The window manager's way to activate a window; without one, the raise above stands.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // a request from a pager or tool, not from the application
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  XSetErrorHandler(previous);
  return window != 0;
}

}  // namespace velquin
