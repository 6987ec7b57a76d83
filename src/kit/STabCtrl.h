// Pages (STabPage children) of which one shows at a time. Tab titles show only when
// tabHeight > 0. UI thread only.
#pragma once

#include <optional>

#include "kit/STabPage.h"
#include "kit/SWindow.h"

namespace velquin::kit {

class STabCtrl : public SWindow {
  VELQUIN_KIT_CLASS(STabCtrl, "tabctrl", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnInitFinished(pugi::xml_node) override;
  CRect GetChildrenLayoutRect() const override;
  void OnPaint(SPainter& painter) override;
  bool WantsMouse() const override { return m_tabHeight > 0; }
  void OnLButtonDown(CPoint pt) override;
  // Shows page index; false when there is no such page.
  bool SetCurSel(int index);
  int GetCurSel() const { return m_curSel; }
  size_t GetItemCount() const;
  STabPage* GetItem(int index) const;

 private:
  int m_curSel = 0;
  int m_tabHeight = 0;
  int m_tabWidth = 80;
  std::optional<Color> m_colorTextHover;
};

}  // namespace velquin::kit
