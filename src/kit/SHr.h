// A rule: a line across (or, with mode="vertical", down) the window. UI thread only.
#pragma once

#include "kit/SWindow.h"

namespace velquin::kit {

class SHr : public SWindow {
  VELQUIN_KIT_CLASS(SHr, "hr", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaint(SPainter& painter) override;

 private:
  Color m_colorLine = Color::Rgb(0xd7, 0xd7, 0xd7);
  bool m_vertical = false;
  int m_lineSize = 1;
};

}  // namespace velquin::kit
