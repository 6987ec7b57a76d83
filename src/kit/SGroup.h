// A frame with an optional title on its top edge; children sit inside below the title. UI
// thread only.
#pragma once

#include "kit/SWindow.h"

namespace velquin::kit {

class SGroup : public SWindow {
  VELQUIN_KIT_CLASS(SGroup, "group", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaintChildren(SPainter& painter) override;
  CRect GetChildrenLayoutRect() const override;

 private:
  int HeaderHeight() const;
  int m_round = 4;
  int m_headerHeight = -1;  // -1: the title's height
  unsigned m_align = kAlignLeft;
  Color m_colorLine = Color::Rgb(0xcc, 0xcc, 0xcc);
};

}  // namespace velquin::kit
