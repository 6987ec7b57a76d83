/*
 * Draws a line centred in the window, across or down.
 */
#include "kit/SHr.h"

#include <algorithm>

#include "kit/AttrValues.h"
#include "kit/SApplication.h"

namespace velquin::kit {

bool SHr::SetAttribute(std::string_view name, std::string_view value) {
  SApplication* app = SApplication::getSingletonPtr();
  if (name == "colorLine") {
    auto c = app ? app->GetUiDef().ResolveColor(value) : ParseColor(value);
    if (c) m_colorLine = *c;
  } else if (name == "mode") {
    // Any value other than "vertical" gives a horizontal line.
    m_vertical = value == "vertical";
  } else if (name == "lineSize" || name == "size") {
    // At least 1, so a zero or negative size cannot make the line vanish.
    m_lineSize = std::max(1, ParseInt(value));
  } else {
    return SWindow::SetAttribute(name, value);
  }
  return true;
}

void SHr::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  if (m_vertical) {
    int x = m_rect.left + (m_rect.Width() - m_lineSize) / 2;
    painter.FillRect({x, m_rect.top, x + m_lineSize, m_rect.bottom}, m_colorLine);
  } else {
    // In a height of 21 a line of size 1 covers 10 to 11.
    int y = m_rect.top + (m_rect.Height() - m_lineSize) / 2;
    painter.FillRect({m_rect.left, y, m_rect.right, y + m_lineSize}, m_colorLine);
  }
}

}  // namespace velquin::kit
