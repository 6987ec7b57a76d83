/*
 * Creates windows from layout tag names and gives the simple controls their attributes, sizes,
 * painting and input. An attribute that a control does not know goes on to its base class, whose
 * result is returned. Painting works inside m_rect and mostly begins with the base class's
 * background. In buttons, a mouse press only sets the pushed state; the release, a key or Click()
 * leads to FireCommand. Groups and tab controls keep a strip at their top for titles and narrow
 * the children's layout area by its height.
 */
#include "kit/Controls.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "kit/SApplication.h"
#include "kit/SHostWnd.h"
#include "kit/SMCListView.h"
#include "kit/SRichEdit.h"

namespace velquin::kit {

namespace {

// The copy supplies the terminator atoi needs. Reading stops at the first character that is no
// digit, so "12px" gives 12, and text without a leading number gives 0.
int ToInt(std::string_view v) { return std::atoi(std::string(v).c_str()); }

const Color kDisabledText = Color::Rgb(0xa0, 0xa0, 0xa0);

}  // namespace

// A control can be made from a layout only if its tag is in this table. An unknown tag gives an
// empty pointer, so callers must check the result.
SAutoRefPtr<SWindow> SWindow::CreateByTag(std::string_view tag) {
  using Factory = std::function<SWindow*()>;
  // Built once, on the first call. The transparent comparison std::less<> lets find() take the
  // string_view without making a string of it.
  static const std::map<std::string, Factory, std::less<>> kFactories = {
      {"window", [] { return new SWindow; }},
      {"text", [] { return new SStatic; }},
      {"button", [] { return new SButton; }},
      {"imgbtn", [] { return new SImageButton; }},
      {"img", [] { return new SImageWnd; }},
      {"icon", [] { return new SIconWnd; }},
      {"hr", [] { return new SHr; }},
      {"caption", [] { return new SCaption; }},
      {"group", [] { return new SGroup; }},
      {"tabctrl", [] { return new STabCtrl; }},
      {"page", [] { return new STabPage; }},
      {"richedit", [] { return new SRichEdit; }},
      {"mclistview", [] { return new SMCListView; }},
      {"header", [] { return new SHeaderCtrl; }},
  };
  auto it = kFactories.find(tag);
  if (it == kFactories.end()) return {};
  return SAutoRefPtr<SWindow>::Adopt(it->second());
}

// The match is exact, including case: "Center" comes out as left.
unsigned ParseAlign(std::string_view value) {
  if (value == "center") return kAlignCenter;
  if (value == "right") return kAlignRight;
  return kAlignLeft;
}

// --- SStatic ---

bool SStatic::SetAttribute(std::string_view name, std::string_view value) {
  // For multiLines, any value but "0" turns wrapping on, even an empty one or "false".
  if (name == "align") m_align = ParseAlign(value);
  else if (name == "multiLines") m_multiLines = value != "0";
  else return SWindow::SetAttribute(name, value);
  return true;
}

// The text is either wrapped or centred vertically; the two flags are not combined. The disabled
// grey takes precedence over the window's own text colour.
void SStatic::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  Color color = IsDisabled(true) ? kDisabledText : GetEffectiveTextColor();
  unsigned format = m_align | (m_multiLines ? kWordWrap : kVCenter);
  painter.DrawText(m_text, m_rect, GetFont(), color, format);
}

// --- SButton ---

CSize SButton::GetDesiredSize() const {
  // Leaves 12 units on the left and right of the centred label and 6 above and below: a text of 40
  // by 16 asks for 64 by 28.
  CSize text = MeasureText(m_text, GetFont());
  return {text.cx + 24, text.cy + 12};
}

void SButton::OnPaint(SPainter& painter) {
  CRect rc = m_rect;
  int state = GetState();
  Color top, bottom, border, text = GetEffectiveTextColor();
  // Each case must set top, bottom and border, which have no starting value here. The text colour
  // has one, and only the disabled look replaces it.
  switch (state) {
    case kStateDisabled:
      top = bottom = Color::Rgb(0xf4, 0xf4, 0xf4);
      border = Color::Rgb(0xd9, 0xd9, 0xd9);
      text = kDisabledText;
      break;
    case kStatePushDown:
      top = Color::Rgb(0xd4, 0xe6, 0xf7);
      bottom = Color::Rgb(0xc4, 0xdc, 0xf2);
      border = Color::Rgb(0x3d, 0x7b, 0xc4);
      break;
    case kStateHover:
      top = Color::Rgb(0xf7, 0xfb, 0xff);
      bottom = Color::Rgb(0xe3, 0xef, 0xfb);
      border = Color::Rgb(0x5b, 0x9b, 0xd5);
      break;
    default:
      top = Color::Rgb(0xff, 0xff, 0xff);
      bottom = Color::Rgb(0xee, 0xee, 0xee);
      border = Color::Rgb(0xb4, 0xb4, 0xb4);
      break;
  }
  painter.FillRoundRect(rc, 3, top, bottom);
  painter.FrameRoundRect(rc, 3, border);
  // While pressed, the label sits one unit lower and the frame stays put, so the button seems to
  // sink.
  CRect textRc = state == kStatePushDown ? rc.Offset(0, 1) : rc;
  painter.DrawText(m_text, textRc, GetFont(), text, kAlignCenter | kVCenter);
}

void SButton::OnLButtonDown(CPoint) {
  if (IsDisabled(true)) return;
  SetPushDown(true);
}

void SButton::OnLButtonUp(CPoint pt) {
  // Read before SetPushDown(false) clears it. A release whose press began elsewhere finds false
  // here and fires nothing.
  bool wasDown = m_pushDown;
  SetPushDown(false);
  // A press counts as a click only when released over the same enabled button.
  if (wasDown && !IsDisabled(true) && IsVisible(true) && m_rect.Contains(pt)) FireCommand();
}

// Space and Return count as handled even when Click() does nothing because the button is disabled
// or hidden.
bool SButton::OnKeyDown(int key, unsigned) {
  if (key != kKeySpace && key != kKeyReturn) return false;
  Click();
  return true;
}

void SButton::Click() {
  if (IsDisabled(true) || !IsVisible(true)) return;
  SAutoRefPtr<SWindow> self(this);  // the handler may close the window
  FireCommand();
}

// --- SImageButton ---

bool SImageButton::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "animate") return true;  // state changes are drawn at once
  return SButton::SetAttribute(name, value);
}

CSize SImageButton::GetDesiredSize() const {
  // With a skin, the picture alone decides the size and the text is not measured.
  return m_skin ? m_skin->GetSkinSize() : SButton::GetDesiredSize();
}

void SImageButton::OnPaint(SPainter& painter) {
  // Filled here because the skinned path below does not call the base class's OnPaint.
  if (m_colorBkgnd) painter.FillRect(m_rect, *m_colorBkgnd);
  if (!m_skin) {
    SButton::OnPaint(painter);
    return;
  }
  // The state is an index from 0 into the skin, so the disabled look exists only if GetStates() is
  // greater than kStateDisabled; a count equal to it ends one short.
  int state = GetState();
  // A skin without a disabled look shows its normal state faded.
  if (state == kStateDisabled && m_skin->GetStates() <= kStateDisabled) {
    m_skin->Draw(painter, m_rect, kStateNormal, 0.4);
  } else {
    m_skin->Draw(painter, m_rect, state);
  }
  if (!m_text.empty()) painter.DrawText(m_text, m_rect, GetFont(), GetEffectiveTextColor(), kAlignCenter | kVCenter);
}

// --- SImageWnd ---

void SImageWnd::OnPaint(SPainter& painter) {
  if (m_colorBkgnd) painter.FillRect(m_rect, *m_colorBkgnd);
  if (m_skin) m_skin->Draw(painter, m_rect, 0);
}

// --- SIconWnd ---

bool SIconWnd::SetAttribute(std::string_view name, std::string_view value) {
  if (name != "src") return SWindow::SetAttribute(name, value);
  SApplication* app = SApplication::getSingletonPtr();
  m_icon = app ? app->GetUiDef().LoadIcon(value) : SAutoRefPtr<SImage>();
  // The size is the part after the name in "NAME:SIZE". If it is no number, m_size becomes 0 and
  // GetDesiredSize uses the picture's own size.
  auto [iconName, size] = SplitResId(value);
  m_size = std::atoi(size.c_str());
  return true;
}

// An explicit size wins over the picture's. With neither, 16 by 16 still reserves a place in the
// layout.
CSize SIconWnd::GetDesiredSize() const {
  if (m_size > 0) return {m_size, m_size};
  return m_icon ? CSize{m_icon->Width(), m_icon->Height()} : CSize{16, 16};
}

void SIconWnd::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  if (!m_icon) return;
  // The whole picture is scaled to the desired size and placed at the top left, not stretched over
  // the window: a 32 by 32 picture with size 16 is drawn 16 by 16.
  CSize sz = GetDesiredSize();
  painter.DrawImage(m_icon.get(), {0, 0, m_icon->Width(), m_icon->Height()},
                    {m_rect.left, m_rect.top, m_rect.left + sz.cx, m_rect.top + sz.cy});
}

// --- SHr ---

bool SHr::SetAttribute(std::string_view name, std::string_view value) {
  SApplication* app = SApplication::getSingletonPtr();
  if (name == "colorLine") {
    auto c = app ? app->GetUiDef().ResolveColor(value) : ParseColor(value);
    // A colour that cannot be read leaves the previous one in place.
    if (c) m_colorLine = *c;
  } else if (name == "mode") {
    m_vertical = value == "vertical";
  } else if (name == "lineSize" || name == "size") {
    // At least 1, so that "0" or text without a number still leaves a line to see.
    m_lineSize = std::max(1, ToInt(value));
  } else {
    return SWindow::SetAttribute(name, value);
  }
  return true;
}

void SHr::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  if (m_vertical) {
    // Centres the line across the width: in a window 11 wide, a line of 1 starts 5 from the left.
    int x = m_rect.left + (m_rect.Width() - m_lineSize) / 2;
    painter.FillRect({x, m_rect.top, x + m_lineSize, m_rect.bottom}, m_colorLine);
  } else {
    int y = m_rect.top + (m_rect.Height() - m_lineSize) / 2;
    painter.FillRect({m_rect.left, y, m_rect.right, y + m_lineSize}, m_colorLine);
  }
}

// --- SGroup ---

bool SGroup::SetAttribute(std::string_view name, std::string_view value) {
  SApplication* app = SApplication::getSingletonPtr();
  if (name == "round") m_round = ToInt(value);
  else if (name == "headerHeight") m_headerHeight = ToInt(value);
  else if (name == "align") m_align = ParseAlign(value);
  else if (name == "colorLine") {
    auto c = app ? app->GetUiDef().ResolveColor(value) : ParseColor(value);
    if (c) m_colorLine = *c;
  } else {
    return SWindow::SetAttribute(name, value);
  }
  return true;
}

// A negative m_headerHeight means the title is measured. An explicit height holds even without a
// title, and an explicit 0 removes the strip, so OnPaintChildren then draws no title.
int SGroup::HeaderHeight() const {
  if (m_headerHeight >= 0) return m_headerHeight;
  return m_text.empty() ? 0 : MeasureText(m_text, GetFont()).cy;
}

CRect SGroup::GetChildrenLayoutRect() const {
  return {m_rect.left, m_rect.top + HeaderHeight(), m_rect.right, m_rect.bottom};
}

void SGroup::OnPaint(SPainter& painter) { SWindow::OnPaint(painter); }

void SGroup::OnPaintChildren(SPainter& painter) {
  SWindow::OnPaintChildren(painter);
  // The frame goes over the children, so a child that fills the group keeps its border.
  int header = HeaderHeight();
  // The top line runs through the middle of the title strip. With the top at 100 and a header of
  // 16, the frame starts at 108, the title fills 100 to 116 and the children begin at 116.
  CRect frame{m_rect.left, m_rect.top + header / 2, m_rect.right, m_rect.bottom};
  if (m_round > 0) painter.FrameRoundRect(frame, m_round, m_colorLine);
  else painter.FrameRect(frame, m_colorLine);
  if (m_text.empty() || header == 0) return;
  FontDesc font = GetFont();
  CSize sz = MeasureText(m_text, font);
  // The title keeps 10 units from the side it is aligned to. In a group from 0 to 200 with a title
  // 40 wide, x is 10 for left, 80 for centre and 150 for right.
  int x = m_rect.left + 10;
  if (m_align == kAlignCenter) x = m_rect.left + (m_rect.Width() - sz.cx) / 2;
  if (m_align == kAlignRight) x = m_rect.right - 10 - sz.cx;
  // Reaches 4 units past the text on both sides, so the frame line does not touch the letters. The
  // fill is the group's background, or white if it has none.
  CRect title{x - 4, m_rect.top, x + sz.cx + 4, m_rect.top + header};
  // The title interrupts the frame's top line.
  painter.FillRect(title, m_colorBkgnd ? *m_colorBkgnd : Color::Rgb(255, 255, 255));
  painter.DrawText(m_text, {x, m_rect.top, x + sz.cx, m_rect.top + header}, font,
                   GetEffectiveTextColor(), kAlignLeft | kVCenter);
}

// --- STabPage / STabCtrl ---

bool STabPage::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "title") m_title = value;
  else return SWindow::SetAttribute(name, value);
  return true;
}

bool STabCtrl::SetAttribute(std::string_view name, std::string_view value) {
  SApplication* app = SApplication::getSingletonPtr();
  // Only stores the index; OnInitFinished later hands it to SetCurSel, which checks the range. The
  // tab width is kept at 1 or more because OnLButtonDown divides by it.
  if (name == "curSel") m_curSel = ToInt(value);
  else if (name == "tabHeight") m_tabHeight = std::max(0, ToInt(value));
  else if (name == "tabWidth") m_tabWidth = std::max(1, ToInt(value));
  else if (name == "colorTextHover") m_colorTextHover = app ? app->GetUiDef().ResolveColor(value) : ParseColor(value);
  else if (name == "focusable") {}
  else return SWindow::SetAttribute(name, value);
  return true;
}

void STabCtrl::OnInitFinished(pugi::xml_node) { SetCurSel(m_curSel); }

// Counts only the pages, since other children may stand among them. Tab indexes therefore follow
// the order of the pages, not positions in m_children.
size_t STabCtrl::GetItemCount() const {
  size_t n = 0;
  for (const auto& c : m_children) n += c->IsClass(STabPage::GetClassName()) ? 1 : 0;
  return n;
}

// Null for a negative index or one past the last page. The cast relies on the class test just
// before it.
STabPage* STabCtrl::GetItem(int index) const {
  int i = 0;
  for (const auto& c : m_children) {
    if (!c->IsClass(STabPage::GetClassName())) continue;
    if (i++ == index) return static_cast<STabPage*>(c.get());
  }
  return nullptr;
}

// A refused index changes neither the selection nor the pages. An accepted one shows that page and
// hides the others. This asks only for a repaint; OnLButtonDown requests the new layout itself.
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
  return {m_rect.left, m_rect.top + m_tabHeight, m_rect.right, m_rect.bottom};
}

void STabCtrl::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  if (m_tabHeight <= 0) return;
  FontDesc font = GetFont();
  // GetItem(i) cannot be null here, as GetItemCount uses the same class test. Tabs have a fixed
  // width: at 80, tab 2 spans 160 to 240 from the left edge.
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
  // With the left edge at 20 and tabs 80 wide, a click at x 190 gives 170 / 80 = 2, the third
  // page. Right of the last tab, SetCurSel refuses the index and nothing happens.
  int index = (pt.x - m_rect.left) / m_tabWidth;
  if (SetCurSel(index)) RequestRelayout();
}

}  // namespace velquin::kit
