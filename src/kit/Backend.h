// What the kit needs of a windowing system: native top-level windows that show painted frames
// and report input, a wait for input that another thread can interrupt, the work area and the
// clipboard. Two implementations: SDL2 (a real window) and offscreen (tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/Geometry.h"

namespace velquin::kit {

class SHostWnd;
class SImage;

struct NativeWindowDesc {
  std::string className;  // the host class name (WM_CLASS on X11)
  std::string title;
  int width = 0;
  int height = 0;
  bool appWnd = true;        // has a task-bar button
  SHostWnd* owner = nullptr;  // the window it is modal for, if any
};

// UI thread only. One top-level window, created hidden. Sizes and places are in device
// pixels of the screen; the frames it shows are as large as the window.
class INativeWindow {
 public:
  virtual ~INativeWindow() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetIcons(const SImage* big, const SImage* small) = 0;
  virtual void Resize(int width, int height) = 0;
  virtual void Move(int x, int y) = 0;
  // Position and size on the screen.
  virtual CRect GetScreenRect() const = 0;
  // Shows with one of the SW_ modes.
  virtual void Show(int cmd) = 0;
  virtual bool IsShown() const = 0;
  virtual bool IsMinimized() const = 0;
  // Shows a painted frame of the window's size.
  virtual void Present(const SImage& frame) = 0;
  // An identifier of the window on the system (the X11 window), 0 when there is none.
  virtual uint64_t SystemId() const = 0;
};

class IBackend {
 public:
  virtual ~IBackend() = default;
  // UI thread. Creates a hidden window whose input goes to host.
  virtual std::unique_ptr<INativeWindow> CreateNativeWindow(SHostWnd* host,
                                                            const NativeWindowDesc& desc) = 0;
  // UI thread. Waits at most timeoutMs (-1: no limit) for input or a wake-up and hands every
  // input that arrived to its host window.
  virtual void WaitAndDispatch(int timeoutMs) = 0;
  // Any thread. Ends a wait of WaitAndDispatch early.
  virtual void Wakeup() = 0;
  // UI thread. The usable area of the screen nearest to the rectangle.
  virtual CRect GetWorkArea(const CRect& near) const = 0;
  virtual void SetClipboardText(const std::string& text) = 0;
  // UI thread. Device pixels per layout unit of the windows it makes (DisplayScale.h): the
  // kit lays out in layout units, draws frames of the window's size times this, and the
  // backend hands input over in layout units.
  virtual double Scale() { return 1.0; }
};

// className: the host class name the windows will have (see NativeWindowDesc). Given here,
// before the program starts other threads, SDL is told about it without touching the
// environment later.
std::unique_ptr<IBackend> CreateSdlBackend(const std::string& className = {});

}  // namespace velquin::kit
