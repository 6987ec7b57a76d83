#include "kit/SStatic.h"

#include "kit/AttrValues.h"

namespace velquin::kit {

bool SStatic::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "align") m_align = ParseAlign(value);
  else if (name == "multiLines") m_multiLines = value != "0";
  else return SWindow::SetAttribute(name, value);
  return true;
}

void SStatic::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  Color color = IsDisabled(true) ? kDisabledTextColor : GetEffectiveTextColor();
  unsigned format = m_align | (m_multiLines ? kWordWrap : kVCenter);
  painter.DrawText(m_text, m_rect, GetFont(), color, format);
}

}  // namespace velquin::kit
