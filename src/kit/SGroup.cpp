/*
 * Draws a titled frame around its children and reserves room for the title. HeaderHeight decides
 * that room for both layout and painting, so the children start just where the title strip ends.
 */
#include "kit/SGroup.h"

#include "kit/AttrValues.h"
#include "kit/SApplication.h"

namespace velquin::kit {

bool SGroup::SetAttribute(std::string_view name, std::string_view value) {
  SApplication* app = SApplication::getSingletonPtr();
  if (name == "round") m_round = ParseInt(value);
  else if (name == "headerHeight") m_headerHeight = ParseInt(value);
  else if (name == "align") m_align = ParseAlign(value);
  else if (name == "colorLine") {
    auto c = app ? app->GetUiDef().ResolveColor(value) : ParseColor(value);
    // A colour that cannot be resolved leaves the earlier line colour in place.
    if (c) m_colorLine = *c;
  } else {
    return SWindow::SetAttribute(name, value);
  }
  return true;
}

int SGroup::HeaderHeight() const {
  // An explicit height wins, even 0, which hides the title.
  if (m_headerHeight >= 0) return m_headerHeight;
  return m_text.empty() ? 0 : MeasureText(m_text, GetFont()).cy;
}

CRect SGroup::GetChildrenLayoutRect() const {
  return {m_rect.left, m_rect.top + HeaderHeight(), m_rect.right, m_rect.bottom};
}

void SGroup::OnPaintChildren(SPainter& painter) {
  SWindow::OnPaintChildren(painter);
  // The frame goes over the children, so a child that fills the group keeps its border.
  int header = HeaderHeight();
  // The top line runs through the middle of the title: a header of 20 puts it 10 below the group's
  // top.
  CRect frame{m_rect.left, m_rect.top + header / 2, m_rect.right, m_rect.bottom};
  if (m_round > 0) painter.FrameRoundRect(frame, m_round, m_colorLine);
  else painter.FrameRect(frame, m_colorLine);
  if (m_text.empty() || header == 0) return;
  FontDesc font = GetFont();
  CSize sz = MeasureText(m_text, font);
  int x = m_rect.left + 10;
  // In a group 200 wide, a title 60 wide starts 70 from the left.
  if (m_align == kAlignCenter) x = m_rect.left + (m_rect.Width() - sz.cx) / 2;
  if (m_align == kAlignRight) x = m_rect.right - 10 - sz.cx;
  CRect title{x - 4, m_rect.top, x + sz.cx + 4, m_rect.top + header};
  // The title interrupts the frame's top line.
  painter.FillRect(title, m_colorBkgnd ? *m_colorBkgnd : Color::Rgb(255, 255, 255));
  painter.DrawText(m_text, {x, m_rect.top, x + sz.cx, m_rect.top + header}, font,
                   GetEffectiveTextColor(), kAlignLeft | kVCenter);
}

}  // namespace velquin::kit
