// The multi-column list view with its fixed header; rows come from an adapter and are drawn
// in reused row windows. UI thread only.
#pragma once

#include <pugixml.hpp>

#include <vector>

#include "kit/SAdapter.h"
#include "kit/SWindow.h"
#include "kit/ScrollBar.h"

namespace velquin::kit {

// The list's header: columns with fixed widths and centred titles.
class SHeaderCtrl : public SWindow {
  VELQUIN_KIT_CLASS(SHeaderCtrl, "header", SWindow)
 public:
  struct Column {
    std::string title;
    int width = 0;
  };
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnInitFinished(pugi::xml_node node) override;
  void OnPaint(SPainter& painter) override;
  const std::vector<Column>& Columns() const { return m_columns; }

 private:
  std::vector<Column> m_columns;
  unsigned m_align = kAlignCenter;
};

class SMCListView : public SWindow {
  VELQUIN_KIT_CLASS(SMCListView, "mclistview", SWindow)
 public:
  // Room between a column's edges and the window of its cell, as the header leaves around its
  // titles: the first character of a row stays clear of the list's frame.
  static constexpr int kCellPadding = 4;

  SMCListView();
  ~SMCListView() override;
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnInitFinished(pugi::xml_node node) override;
  void UpdateChildrenPosition() override;
  void OnPaint(SPainter& painter) override;
  bool WantsMouse() const override { return true; }
  void OnMouseMove(CPoint pt) override;
  void OnMouseLeave() override;
  void OnLButtonDown(CPoint pt) override;
  void OnLButtonUp(CPoint pt) override;
  bool OnMouseWheel(CPoint pt, int delta) override;
  // The keyboard scrolls the rows as the wheel does: a row, a page, the start or the end.
  bool IsFocusable() const override { return true; }
  bool OnKeyDown(int key, unsigned mods) override;

  // Takes its own reference to the adapter and drops the one to the previous adapter.
  bool SetAdapter(IMcAdapter* adapter);
  IMcAdapter* GetAdapter() const { return m_adapter.get(); }
  int GetSel() const { return m_sel; }
  void SetSel(int index);
  int GetScrollPos() const { return m_vbar.pos; }
  // Scrolls the least that brings the row wholly into view (nothing when it is).
  void EnsureVisible(int row);
  // The row window that shows row index now, null when the row is not visible (tests).
  SWindow* GetItemPanel(int index) const;
  // Called by the adapter's observer.
  void OnDataSetChanged();

 private:
  class Observer;
  CRect RowsRect() const;
  int RowAt(CPoint pt) const;
  void UpdateScroll();
  // Fills and places the row windows of the visible rows.
  void PrepareRows();

  SHeaderCtrl* m_header = nullptr;  // a child window
  int m_headerHeight = 20;
  int m_itemHeight = 20;
  Color m_colorHover = Color::Rgb(0xcc, 0xcc, 0xcc);
  Color m_colorSelected = Color::Rgb(0x00, 0x00, 0xff);
  pugi::xml_document m_template;
  SAutoRefPtr<IMcAdapter> m_adapter;
  SAutoRefPtr<Observer> m_observer;
  int m_count = 0;
  int m_hot = -1;
  int m_sel = -1;
  VScrollBar m_vbar;
  // Row windows of the visible rows, reused as rows scroll by; m_panelRow[i] is the row that
  // m_panels[i] shows.
  std::vector<SAutoRefPtr<SWindow>> m_panels;
  std::vector<int> m_panelRow;
};

}  // namespace velquin::kit
