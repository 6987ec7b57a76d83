/*
 * Shows one page child at a time by switching the visibility of the pages, and draws and hit-tests
 * a strip of equally wide tabs above them. Page indexes count only the STabPage children, in child
 * order, so other children neither take a tab nor get hidden. SetCurSel is the one place that
 * changes which page shows, both at the end of initialisation and on a click.
 */
#include "kit/STabCtrl.h"

#include <algorithm>

#include "kit/AttrValues.h"
#include "kit/SApplication.h"

namespace velquin::kit {

bool STabCtrl::SetAttribute(std::string_view name, std::string_view value) {
  SApplication* app = SApplication::getSingletonPtr();
  if (name == "curSel") m_curSel = ParseInt(value);
  else if (name == "tabHeight") m_tabHeight = std::max(0, ParseInt(value));
  else if (name == "tabWidth") m_tabWidth = std::max(1, ParseInt(value));
  else if (name == "colorTextHover") m_colorTextHover = app ? app->GetUiDef().ResolveColor(value) : ParseColor(value);
  else if (name == "focusable") {}
  else return SWindow::SetAttribute(name, value);
  return true;
}

// SetAttribute merely stores curSel; the page is shown here, where the index can be checked
// against the children.
void STabCtrl::OnInitFinished(pugi::xml_node) { SetCurSel(m_curSel); }

size_t STabCtrl::GetItemCount() const {
  size_t n = 0;
  for (const auto& c : m_children) n += c->IsClass(STabPage::GetClassName()) ? 1 : 0;
  return n;
}

STabPage* STabCtrl::GetItem(int index) const {
  int i = 0;
  for (const auto& c : m_children) {
    if (!c->IsClass(STabPage::GetClassName())) continue;
    if (i++ == index) return static_cast<STabPage*>(c.get());
  }
  return nullptr;
}

// A bad index changes nothing, so the page shown before stays.
bool STabCtrl::SetCurSel(int index) {
  if (index < 0 || index >= static_cast<int>(GetItemCount())) return false;
  m_curSel = index;
  int i = 0;
  for (const auto& c : m_children) {
    if (c->IsClass(STabPage::GetClassName())) c->SetVisible(i++ == index);
  }
  Invalidate();
  return true;
}

CRect STabCtrl::GetChildrenLayoutRect() const {
  // With a tab height of 0 the pages get the whole window.
  return {m_rect.left, m_rect.top + m_tabHeight, m_rect.right, m_rect.bottom};
}

void STabCtrl::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  if (m_tabHeight <= 0) return;
  FontDesc font = GetFont();
  for (int i = 0; i < static_cast<int>(GetItemCount()); ++i) {
    CRect tab{m_rect.left + i * m_tabWidth, m_rect.top, m_rect.left + (i + 1) * m_tabWidth,
              m_rect.top + m_tabHeight};
    if (i == m_curSel) painter.FillRect(tab, Color::Rgb(0xe8, 0xf0, 0xfa));
    painter.FrameRect(tab, Color::Rgb(0xd7, 0xd7, 0xd7));
    painter.DrawText(GetItem(i)->GetTitle(), tab, font, GetEffectiveTextColor(), kAlignCenter | kVCenter);
  }
}

void STabCtrl::OnLButtonDown(CPoint pt) {
  if (m_tabHeight <= 0 || pt.y >= m_rect.top + m_tabHeight) return;
  // With the left edge at 10 and tabs 80 wide, x 175 gives 165 / 80, tab 2. SetAttribute keeps the
  // width at 1 or more, so this cannot divide by zero.
  int index = (pt.x - m_rect.left) / m_tabWidth;
  // A click beyond the last tab is refused by SetCurSel and costs no new layout.
  if (SetCurSel(index)) RequestRelayout();
}

}  // namespace velquin::kit
