// A button drawn from a skin with its states side by side. UI thread only.
#pragma once

#include "kit/SButton.h"

namespace velquin::kit {

class SImageButton : public SButton {
  VELQUIN_KIT_CLASS(SImageButton, "imgbtn", SButton)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaint(SPainter& painter) override;
  CSize GetDesiredSize() const override;
  bool IsFocusable() const override { return false; }
};

}  // namespace velquin::kit
