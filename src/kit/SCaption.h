// The window's own title bar: dragging it moves the window (the host window asks its class).
// It has no code of its own, so no source file. UI thread only.
#pragma once

#include "kit/SWindow.h"

namespace velquin::kit {

class SCaption : public SWindow {
  VELQUIN_KIT_CLASS(SCaption, "caption", SWindow)
};

}  // namespace velquin::kit
