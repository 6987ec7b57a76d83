#include "kit/SMCListView.h"

#include <cstdlib>

#include "kit/SApplication.h"

namespace velquin::kit {

// Separate from the list because it is reference counted and the adapter may hold it. Detach cuts
// the way back, so a late notification does nothing.
class SMCListView::Observer : public TObjRefImpl<ILvDataSetObserver> {
 public:
  explicit Observer(SMCListView* owner) : m_owner(owner) {}
  void onChanged() override {
    if (m_owner) m_owner->OnDataSetChanged();
  }
  void Detach() { m_owner = nullptr; }

 private:
  SMCListView* m_owner;
};

// --- SHeaderCtrl ---

bool SHeaderCtrl::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "align") {
    // Any value other than "left" or "right" centres the titles.
    m_align = value == "left" ? kAlignLeft : value == "right" ? kAlignRight : kAlignCenter;
  } else if (name == "itemSwapEnable" || name == "fixWidth" || name == "sortHeader") {
    // Columns here are fixed: they can be neither moved nor resized.
  } else {
    return SWindow::SetAttribute(name, value);
  }
  return true;
}

// Reads the columns from the layout in order; an item without a width gets 80.
void SHeaderCtrl::OnInitFinished(pugi::xml_node node) {
  m_columns.clear();
  for (pugi::xml_node item : node.child("items").children("item")) {
    Column c;
    c.title = item.text().as_string();
    c.width = item.attribute("width").as_int(80);
    m_columns.push_back(c);
  }
}

void SHeaderCtrl::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  const Color line = Color::Rgb(0xd7, 0xd7, 0xd7);
  FontDesc font = GetFont();
  int x = m_rect.left;
  for (const Column& c : m_columns) {
    CRect cell{x, m_rect.top, x + c.width, m_rect.bottom};
    // The same padding as in PrepareRows, so a title lines up with the cells below it.
    painter.DrawText(c.title, cell.Deflated(SMCListView::kCellPadding, 0, SMCListView::kCellPadding, 0), font, GetEffectiveTextColor(), m_align | kVCenter);
    painter.FillRect({cell.right - 1, cell.top + 3, cell.right, cell.bottom - 3}, line);
    x += c.width;
  }
  painter.FillRect({m_rect.left, m_rect.bottom - 1, m_rect.right, m_rect.bottom}, line);
}

// --- SMCListView ---

SMCListView::SMCListView() : m_observer(SAutoRefPtr<Observer>::Adopt(new Observer(this))) {}

SMCListView::~SMCListView() {
  // Detached first, so nothing the adapter does from here on calls into a list being destroyed.
  m_observer->Detach();
  if (m_adapter) m_adapter->unregisterDataSetObserver(m_observer.get());
  for (auto& p : m_panels) {
    p->DestroyAllChildren();
    // A panel that is still referenced elsewhere must not point to a parent that is gone.
    p->SetDetachedParent(nullptr);
  }
}

bool SMCListView::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "headerHeight") {
    m_headerHeight = std::atoi(std::string(value).c_str());
  } else {
    return SWindow::SetAttribute(name, value);
  }
  return true;
}

void SMCListView::OnInitFinished(pugi::xml_node node) {
  for (const auto& c : m_children) {
    if (c->IsClass(SHeaderCtrl::GetClassName())) m_header = static_cast<SHeaderCtrl*>(c.get());
  }
  if (pugi::xml_node tpl = node.child("template")) {
    m_template.reset();
    // A copy is kept because the host's layout document lives only while the controls are built,
    // and the template is needed for every row filled later.
    m_template.append_copy(tpl);
    m_itemHeight = tpl.attribute("itemHeight").as_int(20);
    const SUiDef* def = SApplication::getSingletonPtr() ? &SApplication::getSingleton().GetUiDef() : nullptr;
    auto color = [&](const char* attr) -> std::optional<Color> {
      pugi::xml_attribute a = tpl.attribute(attr);
      if (!a) return std::nullopt;
      return def ? def->ResolveColor(a.value()) : ParseColor(a.value());
    };
    if (auto c = color("colorHover")) m_colorHover = *c;
    if (auto c = color("colorSelected")) m_colorSelected = *c;
  }
}

// Needs the template from OnInitFinished; before that the adapter would be given an empty node.
// The old panels are dropped, as they were filled by the previous adapter, and the row numbers in
// m_hot and m_sel no longer mean anything.
bool SMCListView::SetAdapter(IMcAdapter* adapter) {
  if (m_adapter) m_adapter->unregisterDataSetObserver(m_observer.get());
  m_adapter = adapter;
  for (auto& p : m_panels) p->SetDetachedParent(nullptr);
  m_panels.clear();
  m_panelRow.clear();
  if (m_adapter) {
    m_adapter->registerDataSetObserver(m_observer.get());
    m_adapter->InitByTemplate(m_template.first_child());
  }
  m_hot = m_sel = -1;
  OnDataSetChanged();
  return true;
}

void SMCListView::OnDataSetChanged() {
  m_count = m_adapter ? std::max(0, m_adapter->getCount()) : 0;
  // The selection is an index, not an item: it stays on the same row number and is cleared only
  // when that row no longer exists.
  if (m_sel >= m_count) m_sel = -1;
  if (m_hot >= m_count) m_hot = -1;
  UpdateScroll();
  Invalidate();
}

// The area below the header, less the scroll bar when one is needed. It relies on the figures set
// by UpdateScroll.
CRect SMCListView::RowsRect() const {
  CRect rc{m_rect.left, m_rect.top + m_headerHeight, m_rect.right, m_rect.bottom};
  if (m_vbar.Needed()) rc.right -= VScrollBar::kWidth;
  return rc;
}

void SMCListView::UpdateScroll() {
  m_vbar.page = std::max(0, m_rect.Height() - m_headerHeight);
  // 50 rows of 20 make 1000 units of content; a list 300 high with a header of 24 shows 276 of
  // them.
  m_vbar.content = m_count * m_itemHeight;
  m_vbar.track = {m_rect.right - VScrollBar::kWidth, m_rect.top + m_headerHeight, m_rect.right, m_rect.bottom};
  m_vbar.Clamp();
}

void SMCListView::UpdateChildrenPosition() {
  if (m_header) {
    m_header->Move({m_rect.left, m_rect.top, m_rect.right, m_rect.top + m_headerHeight});
  }
  UpdateScroll();
}

int SMCListView::RowAt(CPoint pt) const {
  CRect rows = RowsRect();
  if (!rows.Contains(pt)) return -1;
  // With rows 20 high and scrolled by 30, a point 15 below the header gives 45 / 20, row 2.
  int row = (pt.y - rows.top + m_vbar.pos) / std::max(1, m_itemHeight);
  return row < m_count ? row : -1;
}

// Finds the panel for a visible row; a row scrolled out of view has none and gives null.
SWindow* SMCListView::GetItemPanel(int index) const {
  for (size_t i = 0; i < m_panelRow.size(); ++i) {
    if (m_panelRow[i] == index) return m_panels[i].get();
  }
  return nullptr;
}

void SMCListView::PrepareRows() {
  // Panels not assigned below keep -1, which OnPaint skips.
  m_panelRow.assign(m_panels.size(), -1);
  if (!m_adapter || m_count == 0 || m_itemHeight <= 0) return;
  CRect rows = RowsRect();
  int first = m_vbar.pos / m_itemHeight;
  // Scrolled by 30 with 100 units of room and rows 20 high, first is 1 and last is 129 / 20 = 6,
  // so partly visible rows at both ends are included.
  int last = std::min(m_count - 1, (m_vbar.pos + rows.Height() - 1) / m_itemHeight);
  pugi::xml_node tpl = m_template.first_child();
  size_t slot = 0;
  for (int row = first; row <= last; ++row, ++slot) {
    if (slot == m_panels.size()) {
      // A new row window only when more rows show than ever before; others are reused.
      SAutoRefPtr<SWindow> panel = SAutoRefPtr<SWindow>::Adopt(new SWindow);
      panel->SetDetachedParent(this);
      m_panels.push_back(panel);
      m_panelRow.push_back(-1);
    }
    SWindow* panel = m_panels[slot].get();
    m_panelRow[slot] = row;
    CRect rc{rows.left, rows.top + row * m_itemHeight - m_vbar.pos, rows.right,
             rows.top + (row + 1) * m_itemHeight - m_vbar.pos};
    // Set on each pass because the panel may have shown a selected row before.
    panel->SetTextColor(row == m_sel ? std::optional<Color>(Color::Rgb(255, 255, 255)) : std::nullopt);
    m_adapter->getView(row, panel, tpl);
    panel->Move(rc);
    int x = rows.left;
    // Without a header the list of columns is empty and the adapter's layout of the row stands.
    // The const reference keeps the temporary vector alive through the loop.
    const auto& columns = m_header ? m_header->Columns() : std::vector<SHeaderCtrl::Column>{};
    for (size_t c = 0; c < columns.size(); ++c) {
      // A hidden column gets width 0, so the next one moves left into its place.
      int width = m_adapter->IsColumnVisible(static_cast<int>(c)) ? columns[c].width : 0;
      std::string name = m_adapter->GetColumnName(static_cast<int>(c));
      if (SWindow* col = panel->FindChildByName(name, 1)) {
        col->SetVisible(width > 0);
        const CRect cell{x, rc.top, x + width, rc.bottom};
        // A cell too narrow for padding on both sides is used whole, since deflating it would
        // leave nothing.
        col->Move(width > 2 * kCellPadding ? cell.Deflated(kCellPadding, 0, kCellPadding, 0) : cell);
      }
      x += width;
    }
  }
}

void SMCListView::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  // The scroll figures come first, then the panels, since PrepareRows depends on the current
  // position and rows area.
  UpdateScroll();
  PrepareRows();
  CRect rows = RowsRect();
  // The first and last rows can reach beyond the rows area, so they are clipped there and do not
  // cover the header.
  painter.PushClip(rows);
  for (size_t i = 0; i < m_panels.size(); ++i) {
    int row = m_panelRow[i];
    if (row < 0) continue;
    SWindow* panel = m_panels[i].get();
    if (row == m_sel) painter.FillRect(panel->GetWindowRect(), m_colorSelected);
    else if (row == m_hot) painter.FillRect(panel->GetWindowRect(), m_colorHover);
    panel->PaintTree(painter);
  }
  painter.PopClip();
  m_vbar.Paint(painter, m_hover);
}

void SMCListView::OnMouseMove(CPoint pt) {
  // While the scroll bar's thumb is dragged, the row under the pointer does not change.
  if (m_vbar.OnDrag(pt)) {
    Invalidate();
    return;
  }
  int hot = RowAt(pt);
  if (hot != m_hot) {
    m_hot = hot;
    Invalidate();
  }
}

void SMCListView::OnMouseLeave() {
  if (m_hot != -1) {
    m_hot = -1;
    Invalidate();
  }
}

void SMCListView::OnLButtonDown(CPoint pt) {
  if (m_vbar.OnDown(pt)) {
    Invalidate();
    return;
  }
  int row = RowAt(pt);
  // A press below the last row or on the header leaves the selection as it is.
  if (row >= 0) SetSel(row);
}

void SMCListView::OnLButtonUp(CPoint) {
  if (m_vbar.OnUp()) Invalidate();
}

// An index out of range, such as -1, clears the selection.
void SMCListView::SetSel(int index) {
  m_sel = index >= 0 && index < m_count ? index : -1;
  Invalidate();
}

void SMCListView::EnsureVisible(int row) {
  if (row < 0 || row >= m_count) return;
  UpdateScroll();
  const int top = row * m_itemHeight;
  const int before = m_vbar.pos;
  if (top < m_vbar.pos) {
    m_vbar.pos = top;
  } else if (top + m_itemHeight > m_vbar.pos + m_vbar.page) {
    m_vbar.pos = top + m_itemHeight - m_vbar.page;
  }
  m_vbar.Clamp();
  if (m_vbar.pos != before) Invalidate();
}

bool SMCListView::OnKeyDown(int key, unsigned) {
  // A page keeps one row of the last one in view.
  if (!m_vbar.ScrollByKey(key, m_itemHeight, std::max(m_itemHeight, m_vbar.page - m_itemHeight))) {
    return false;
  }
  Invalidate();
  return true;
}

bool SMCListView::OnMouseWheel(CPoint, int delta) {
  // Refusing the wheel lets the host offer it to the parent windows.
  if (!m_vbar.Needed()) return false;
  // One step of delta moves three rows: with rows 20 high, delta 1 scrolls back by 60, and Clamp
  // then keeps the position in range.
  m_vbar.pos -= delta * 3 * m_itemHeight;
  m_vbar.Clamp();
  Invalidate();
  return true;
}

}  // namespace velquin::kit
