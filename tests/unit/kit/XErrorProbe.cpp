// A program with one window of the SDL backend whose X connection gets error replies, as when
// a request names a window that has just gone: an event sent to it and a map of it, after it
// was destroyed. Prints "provoked <window>" once the server has answered both, then runs its
// loop until its window is closed, and exits with the main window's code 1. For
// SdlBackendXErrorTest, under the test's X server.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <cstdio>

#include "kit/Messages.h"
#include "kit/SApplication.h"
#include "kit/SHostWnd.h"

using namespace velquin::kit;

namespace {

// The X connection of the backend: the one of the SDL window that is the X window xid. SDL
// numbers its windows from 1 and has no list of them, so each number is asked.
Display* BackendDisplay(uint64_t xid) {
  for (Uint32 id = 1; id < 64; ++id) {
    SDL_Window* window = SDL_GetWindowFromID(id);
    if (window == nullptr) continue;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 &&
        info.info.x11.window == xid) {
      return info.info.x11.display;
    }
  }
  return nullptr;
}

// Requests about a window that no longer exists; each gets a BadWindow error.
void RequestsToAGoneWindow(Display* display) {
  Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(display, gone);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = gone;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  XSendEvent(display, gone, False, NoEventMask, &ev);
  XMapWindow(display, gone);
  // The errors come back, and go to the error handler, before this returns.
  XSync(display, False);
}

}  // namespace

int main() {
  SApplication app(CreateSdlBackend("velquin-xerror-probe"), "velquin-xerror-probe");
  SHostWnd wnd;
  wnd.SetLayoutXml(
      "<layout wndType=\"appMain\" width=\"160\" height=\"90\"><root colorBkgnd=\"#ffffff\"/></layout>");
  if (!wnd.Create()) {
    std::fprintf(stderr, "the window could not be created\n");
    return 2;
  }
  wnd.ShowWindow(SW_SHOWNORMAL);
  uint64_t xid = wnd.GetNative()->SystemId();
  Display* display = BackendDisplay(xid);
  if (display == nullptr) {
    std::fprintf(stderr, "the backend's X connection was not found\n");
    return 2;
  }
  // From inside the loop, where the updater met these errors.
  app.GetMsgLoop().Post([display, xid] {
    RequestsToAGoneWindow(display);
    std::printf("provoked %llu\n", static_cast<unsigned long long>(xid));
    std::fflush(stdout);
  });
  return app.Run(&wnd);
}
