// A line of text; sized by its text when its position gives only a point. UI thread only.
#pragma once

#include "kit/SWindow.h"

namespace velquin::kit {

class SStatic : public SWindow {
  VELQUIN_KIT_CLASS(SStatic, "text", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaint(SPainter& painter) override;

 protected:
  unsigned m_align = kAlignLeft;
  bool m_multiLines = false;
};

}  // namespace velquin::kit
