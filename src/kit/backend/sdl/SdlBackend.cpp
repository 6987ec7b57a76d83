// The SDL2 backend: real top-level windows on X11 (or XWayland), painted frames copied to the
// window surface, input handed to the kit's host windows. UI thread only, except Wakeup.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <cairo.h>
#include <cstring>
#include <vector>

#include "kit/Backend.h"
#include "kit/DisplayScale.h"
#include "kit/KitLog.h"
#include "kit/Messages.h"
#include "kit/SApplication.h"
#include "kit/SHostWnd.h"
#include "kit/SPainter.h"
#include "kit/SWindow.h"

namespace velquin::kit {

namespace {

// Xlib's own error handler prints the error and ends the process. The errors met so far name
// a window that went away meanwhile (closing a message box from the window manager once drew
// BadWindow for X_SendEvent): worth one diagnostic line, never the end of the updater. The
// texts come from Xlib's local tables, so nothing here talks to the server, as Xlib requires
// of an error handler.
int LogXError(Display* display, XErrorEvent* error) {
  char text[160] = "";
  XGetErrorText(display, error->error_code, text, sizeof text);
  char code[16];
  std::snprintf(code, sizeof code, "%d", error->request_code);
  char request[96] = "";
  XGetErrorDatabaseText(display, "XRequest", code, "", request, sizeof request);
  char line[512];
  std::snprintf(line, sizeof line,
                "X error ignored: %s; request %d.%d%s%s%s; resource 0x%lx; serial %lu", text,
                error->request_code, error->minor_code, request[0] ? " (" : "", request,
                request[0] ? ")" : "", error->resourceid, error->serial);
  KitLog(line);
  return 0;
}

SDL_HitTestResult HitTest(SDL_Window*, const SDL_Point* area, void* data) {
  auto* host = static_cast<SHostWnd*>(data);
  SApplication* app = SApplication::getSingletonPtr();
  if (!app || !app->IsLiveHost(host) || host->IsModalLocked()) return SDL_HITTEST_NORMAL;
  return host->IsCaptionPoint(host->FromDevice({area->x, area->y})) ? SDL_HITTEST_DRAGGABLE
                                                                    : SDL_HITTEST_NORMAL;
}

int MapKey(SDL_Keycode k) {
  switch (k) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return kKeyReturn;
    case SDLK_ESCAPE: return kKeyEscape;
    case SDLK_TAB:
    case SDLK_KP_TAB: return kKeyTab;
    case SDLK_SPACE: return kKeySpace;
    case SDLK_UP: return kKeyUp;
    case SDLK_DOWN: return kKeyDown;
    case SDLK_PAGEUP: return kKeyPageUp;
    case SDLK_PAGEDOWN: return kKeyPageDown;
    case SDLK_HOME: return kKeyHome;
    case SDLK_END: return kKeyEnd;
    default: break;
  }
  if ((k >= SDLK_a && k <= SDLK_z) || (k >= SDLK_0 && k <= SDLK_9)) return static_cast<int>(k);
  return 0;
}

// An SDL surface of the image with straight (not premultiplied) alpha, as window icons want.
SDL_Surface* IconSurface(const SImage* image) {
  int w = image->Width(), h = image->Height();
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!s) return nullptr;
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(s->pixels) + y * s->pitch);
    for (int x = 0; x < w; ++x) {
      uint32_t p = image->PixelAt(x, y);
      uint32_t a = p >> 24;
      auto un = [&](uint32_t c) { return a ? std::min<uint32_t>(255, c * 255 / a) : 0; };
      row[x] = (a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
    }
  }
  return s;
}

class SdlWindow : public INativeWindow {
 public:
  SdlWindow(SDL_Window* window, SHostWnd* host, int width, int height)
      : m_window(window), m_host(host), m_width(width), m_height(height) {}
  ~SdlWindow() override { SDL_DestroyWindow(m_window); }

  void SetTitle(const std::string& title) override { SDL_SetWindowTitle(m_window, title.c_str()); }
  void SetIcons(const SImage* big, const SImage* small) override {
    const SImage* img = big ? big : small;
    if (!img) return;
    if (SDL_Surface* s = IconSurface(img)) {
      SDL_SetWindowIcon(m_window, s);
      SDL_FreeSurface(s);
    }
  }
  // SDL learns a new size from the X server only later; the kit's windows have a fixed size,
  // so the size asked for is the size.
  void Resize(int width, int height) override {
    m_width = width;
    m_height = height;
    SDL_SetWindowSize(m_window, width, height);
  }
  void Move(int x, int y) override {
    m_x = x;
    m_y = y;
    m_placed = true;
    SDL_SetWindowPosition(m_window, x, y);
  }
  CRect GetScreenRect() const override {
    int x = 0, y = 0;
    SDL_GetWindowPosition(m_window, &x, &y);
    return {x, y, x + m_width, y + m_height};
  }
  void Show(int cmd) override {
    switch (cmd) {
      case SW_HIDE: SDL_HideWindow(m_window); break;
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED: SDL_MinimizeWindow(m_window); break;
      case SW_RESTORE: SDL_RestoreWindow(m_window); break;
      default:
        SDL_ShowWindow(m_window);
        // A window mapped for the first time may land where it was created; put it back
        // where the kit placed it.
        if (m_placed) SDL_SetWindowPosition(m_window, m_x, m_y);
        SDL_RaiseWindow(m_window);
        break;
    }
  }
  bool IsShown() const override { return (SDL_GetWindowFlags(m_window) & SDL_WINDOW_SHOWN) != 0; }
  bool IsMinimized() const override { return (SDL_GetWindowFlags(m_window) & SDL_WINDOW_MINIMIZED) != 0; }
  void Present(const SImage& frame) override {
    SDL_Surface* surface = SDL_GetWindowSurface(m_window);
    if (!surface) return;
    cairo_surface_t* src = frame.Surface();
    cairo_surface_flush(src);
    int w = std::min(surface->w, frame.Width());
    int h = std::min(surface->h, frame.Height());
    if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
    SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_ARGB8888, cairo_image_surface_get_data(src),
                      cairo_image_surface_get_stride(src), surface->format->format, surface->pixels,
                      surface->pitch);
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(m_window);
  }
  uint64_t SystemId() const override {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(m_window, &info) && info.subsystem == SDL_SYSWM_X11) return info.info.x11.window;
    return 0;
  }
  SDL_Window* Window() const { return m_window; }
  SHostWnd* Host() const { return m_host; }

 private:
  SDL_Window* m_window;
  SHostWnd* m_host;
  int m_width;
  int m_height;
  int m_x = 0;
  int m_y = 0;
  bool m_placed = false;
};

class SdlBackend : public IBackend {
 public:
  // SDL names every window's WM_CLASS after SDL_VIDEO_X11_WMCLASS at start, and other
  // programs find our windows by it. Given here, it is set while the caller has no other
  // thread yet: changing the environment races with any thread that reads it.
  explicit SdlBackend(const std::string& className) {
    if (!className.empty()) SetClassVariable(className);
  }

  // SDL's video starts with the first window.
  bool EnsureInit(const std::string& className) {
    if (m_ok) return true;
    if (!className.empty()) SetClassVariable(className);
    // Closing the last window is the kit's business (the main window's type decides).
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // A terminating signal ends the process as usual; SDL would turn it into an event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Our frames are painted by Cairo in memory and only copied to the window. Left to
    // itself, SDL would copy them through an OpenGL texture: loading the GL driver (on a
    // machine without a GPU, Mesa's software rasteriser and its shader cache) cost about
    // 250 ms before the window could show, and left two rasteriser threads behind. The
    // plain X11 window surface (shared memory when the server offers it) does the same copy.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      KitLog(std::string("SDL_Init failed: ") + SDL_GetError());
      return false;
    }
    // Without a display SDL may settle for a driver that draws nowhere (offscreen, dummy):
    // a window there is never seen and never closed, so only a real display counts.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || (std::strcmp(driver, "x11") != 0 && std::strcmp(driver, "wayland") != 0)) {
      KitLog(std::string("no display: SDL chose the video driver ") + (driver ? driver : "(none)"));
      SDL_Quit();
      return false;
    }
    // SDL's video installs a handler of its own that ends in Xlib's, so ours goes in after it.
    // SDL's short-lived handlers around some of its requests put back whatever they found,
    // which is ours from now on.
    XSetErrorHandler(&LogXError);
    m_wakeEvent = SDL_RegisterEvents(1);
    m_ok = true;
    return true;
  }
  ~SdlBackend() override {
    if (m_ok) SDL_Quit();
  }

  std::unique_ptr<INativeWindow> CreateNativeWindow(SHostWnd* host, const NativeWindowDesc& desc) override {
    if (!EnsureInit(desc.className)) return nullptr;
    Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS;
    SDL_Window* w = SDL_CreateWindow(desc.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                     std::max(1, desc.width), std::max(1, desc.height), flags);
    if (!w) {
      KitLog(std::string("SDL_CreateWindow failed: ") + SDL_GetError());
      return nullptr;
    }
    SetClassAndFrame(w, desc.className);
    SDL_SetWindowHitTest(w, HitTest, host);
    if (desc.owner && desc.owner->GetNative()) {
      auto* owner = static_cast<SdlWindow*>(desc.owner->GetNative());
      SDL_SetWindowModalFor(w, owner->Window());
    }
    auto win = std::make_unique<SdlWindow>(w, host, std::max(1, desc.width), std::max(1, desc.height));
    return win;
  }

  void WaitAndDispatch(int timeoutMs) override {
    if (!m_ok) {
      // No window yet, so no input: just wait as asked (bounded, as wake-ups need SDL).
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 0 ? 10 : std::min(timeoutMs, 10)));
      return;
    }
    SDL_Event ev;
    bool got = timeoutMs < 0 ? SDL_WaitEvent(&ev) : SDL_WaitEventTimeout(&ev, timeoutMs);
    while (got) {
      Dispatch(ev);
      got = SDL_PollEvent(&ev);
    }
  }

  void Wakeup() override {
    if (!m_ok) return;
    // One wake event in SDL's queue is enough; the events themselves wait in the kit's FIFO.
    if (m_wakePending.exchange(true)) return;
    SDL_Event ev;
    SDL_zero(ev);
    ev.type = m_wakeEvent;
    if (SDL_PushEvent(&ev) <= 0) m_wakePending = false;
  }

  CRect GetWorkArea(const CRect& near) const override {
    SDL_Rect r{0, 0, 0, 0};
    SDL_Point centre{(near.left + near.right) / 2, (near.top + near.bottom) / 2};
    int index = SDL_GetPointDisplayIndex(&centre);
    if (index < 0) index = 0;
    if (SDL_GetDisplayUsableBounds(index, &r) != 0) SDL_GetDisplayBounds(index, &r);
    return {r.x, r.y, r.x + r.w, r.y + r.h};
  }

  void SetClipboardText(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }

  // Read once, before the first window: the scale a window is made at stays its scale.
  double Scale() override {
    if (!m_scaleKnown) {
      m_scale = ReadDesktopScale();
      m_scaleKnown = true;
    }
    return m_scale;
  }

 private:
  // Writes the variable only when it differs, so that a value set at construction is not
  // written again once other threads run.
  static void SetClassVariable(const std::string& className) {
    const char* current = std::getenv("SDL_VIDEO_X11_WMCLASS");
    if (current == nullptr || className != current) {
      ::setenv("SDL_VIDEO_X11_WMCLASS", className.c_str(), 1);
    }
  }

  static void SetClassAndFrame(SDL_Window* w, const std::string& className) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return;
    // WM_CLASS is how other programs (a second instance among them) find our windows.
    XClassHint hint;
    std::vector<char> name(className.begin(), className.end());
    name.push_back('\0');
    hint.res_name = name.data();
    hint.res_class = name.data();
    XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
    // No frame of the platform: the kit draws its own caption. SDL asks for this only when a
    // window manager runs already; one that starts later should know it as well.
    struct {
      unsigned long flags, functions, decorations;
      long inputMode;
      unsigned long status;
    } motif = {2 /* decorations */, 0, 0, 0, 0};
    Atom atom = XInternAtom(info.info.x11.display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(info.info.x11.display, info.info.x11.window, atom, atom, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&motif), 5);
    XFlush(info.info.x11.display);
  }

  static SHostWnd* HostOf(Uint32 windowId) {
    SDL_Window* w = SDL_GetWindowFromID(windowId);
    SApplication* app = SApplication::getSingletonPtr();
    if (!w || !app) return nullptr;
    for (SHostWnd* h : app->Hosts()) {
      auto* native = static_cast<SdlWindow*>(h->GetNative());
      if (native && native->Window() == w) return h;
    }
    return nullptr;
  }

  void Dispatch(const SDL_Event& ev) {
    if (ev.type == m_wakeEvent) {
      m_wakePending = false;
      return;
    }
    switch (ev.type) {
      case SDL_MOUSEMOTION:
        if (SHostWnd* h = HostOf(ev.motion.windowID)) {
          h->OnNativeMouseMove(h->FromDevice({ev.motion.x, ev.motion.y}));
        }
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        if (ev.button.button != SDL_BUTTON_LEFT) break;
        if (SHostWnd* h = HostOf(ev.button.windowID)) {
          h->OnNativeMouseButton(ev.type == SDL_MOUSEBUTTONDOWN,
                                 h->FromDevice({ev.button.x, ev.button.y}), ev.button.clicks);
        }
        break;
      case SDL_MOUSEWHEEL:
        if (SHostWnd* h = HostOf(ev.wheel.windowID)) {
          int x = 0, y = 0;
          SDL_GetMouseState(&x, &y);
          int delta = ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -ev.wheel.y : ev.wheel.y;
          if (delta != 0) h->OnNativeWheel(h->FromDevice({x, y}), delta);
        }
        break;
      case SDL_KEYDOWN:
        if (SHostWnd* h = HostOf(ev.key.windowID)) {
          int key = MapKey(ev.key.keysym.sym);
          unsigned mods = 0;
          if (ev.key.keysym.mod & KMOD_CTRL) mods |= kModCtrl;
          if (ev.key.keysym.mod & KMOD_SHIFT) mods |= kModShift;
          if (key) h->OnNativeKey(key, mods);
        }
        break;
      case SDL_WINDOWEVENT:
        if (SHostWnd* h = HostOf(ev.window.windowID)) {
          switch (ev.window.event) {
            case SDL_WINDOWEVENT_CLOSE: h->OnNativeCloseRequest(); break;
            case SDL_WINDOWEVENT_EXPOSED: h->OnNativeExposed(); break;
            case SDL_WINDOWEVENT_LEAVE: h->OnNativeMouseLeave(); break;
            default: break;
          }
        }
        break;
      default:
        break;
    }
  }

  // GDK_SCALE, or Xft.dpi from the X resource database, which the server keeps in a property
  // of the root window (xrdb writes it there): a connection of its own reads it, since SDL
  // opens its own only with the first window, which needs the scale for its size.
  static double ReadDesktopScale() {
    std::string resources;
    if (Display* display = XOpenDisplay(nullptr)) {
      if (const char* text = XResourceManagerString(display)) resources = text;
      XCloseDisplay(display);
    }
    return DesktopScale(std::getenv("GDK_SCALE"), resources);
  }

  std::atomic<bool> m_ok{false};
  bool m_scaleKnown = false;
  double m_scale = 1.0;
  Uint32 m_wakeEvent = 0;
  std::atomic<bool> m_wakePending{false};
};

}  // namespace

std::unique_ptr<IBackend> CreateSdlBackend(const std::string& className) {
  return std::make_unique<SdlBackend>(className);
}

}  // namespace velquin::kit
