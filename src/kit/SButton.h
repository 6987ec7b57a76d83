// A push button with normal, hover, pressed and disabled looks; fires the command event. UI
// thread only.
#pragma once

#include "kit/SWindow.h"

namespace velquin::kit {

class SButton : public SWindow {
  VELQUIN_KIT_CLASS(SButton, "button", SWindow)
 public:
  void OnPaint(SPainter& painter) override;
  CSize GetDesiredSize() const override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  void OnLButtonDown(CPoint pt) override;
  void OnLButtonUp(CPoint pt) override;
  bool OnKeyDown(int key, unsigned mods) override;
  // Clicks the button from the program, as a user would.
  void Click();
};

}  // namespace velquin::kit
