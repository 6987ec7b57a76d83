// A picture: the skin's first state stretched over the window. UI thread only.
#pragma once

#include "kit/SWindow.h"

namespace velquin::kit {

class SImageWnd : public SWindow {
  VELQUIN_KIT_CLASS(SImageWnd, "img", SWindow)
 public:
  void OnPaint(SPainter& painter) override;
};

}  // namespace velquin::kit
