/*
 * Draws the window's text in its font and colour. TextRect settles the room, GetShownText shortens
 * the text to that width, and OnPaint draws the result into the same rectangle.
 */
#include "kit/SStatic.h"

#include <algorithm>

#include "kit/AttrValues.h"
#include "kit/TextShorten.h"

namespace velquin::kit {

bool SStatic::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "align") m_align = ParseAlign(value);
  else if (name == "multiLines") m_multiLines = value != "0";
  else if (name == "ellipsis") m_middleEllipsis = value == "middle";
  else return SWindow::SetAttribute(name, value);
  return true;
}

void SStatic::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  Color color = IsDisabled(true) ? kDisabledTextColor : GetEffectiveTextColor();
  unsigned format = m_align | (m_multiLines ? kWordWrap : kVCenter);
  painter.DrawText(GetShownText(), TextRect(), GetFont(), color, format);
}

CRect SStatic::TextRect() const {
  CRect rc = m_rect;
  if (m_middleEllipsis && m_parent != nullptr) {
    // A window from 10 to 300 in a parent ending at 200 gets 10 to 200; the outer max keeps the
    // width from going negative.
    rc.right = std::max(rc.left, std::min(rc.right, m_parent->GetWindowRect().right));
  }
  return rc;
}

std::string SStatic::GetShownText() const {
  // Text of several lines wraps and so is not shortened.
  if (!m_middleEllipsis || m_multiLines) return m_text;
  return ShortenInMiddle(m_text, TextRect().Width(), GetFont());
}

}  // namespace velquin::kit
