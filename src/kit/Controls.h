// The kit's simple controls: text, button, image button, picture, icon, rule, caption, group,
// tab control with its pages. UI thread only.
#pragma once

#include "kit/SWindow.h"

namespace velquin::kit {

// Horizontal alignment attribute ("left", "center", "right").
unsigned ParseAlign(std::string_view value);

// A line of text; sized by its text when its position gives only a point.
class SStatic : public SWindow {
  VELQUIN_KIT_CLASS(SStatic, "text", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaint(SPainter& painter) override;

 protected:
  unsigned m_align = kAlignLeft;
  bool m_multiLines = false;
};

// A push button with normal, hover, pressed and disabled looks; fires the command event.
class SButton : public SWindow {
  VELQUIN_KIT_CLASS(SButton, "button", SWindow)
 public:
  void OnPaint(SPainter& painter) override;
  CSize GetDesiredSize() const override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  void OnLButtonDown(CPoint pt) override;
  void OnLButtonUp(CPoint pt) override;
  bool OnKeyDown(int key, unsigned mods) override;
  // Clicks the button from the program, as a user would.
  void Click();
};

// A button drawn from a skin with its states side by side.
class SImageButton : public SButton {
  VELQUIN_KIT_CLASS(SImageButton, "imgbtn", SButton)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaint(SPainter& painter) override;
  CSize GetDesiredSize() const override;
  bool IsFocusable() const override { return false; }
};

// A picture: the skin's first state stretched over the window.
class SImageWnd : public SWindow {
  VELQUIN_KIT_CLASS(SImageWnd, "img", SWindow)
 public:
  void OnPaint(SPainter& painter) override;
};

// An icon of an icon resource ("NAME:SIZE"), drawn at its size.
class SIconWnd : public SWindow {
  VELQUIN_KIT_CLASS(SIconWnd, "icon", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaint(SPainter& painter) override;
  CSize GetDesiredSize() const override;

 private:
  SAutoRefPtr<SImage> m_icon;
  int m_size = 0;
};

// A rule: a line across (or, with mode="vertical", down) the window.
class SHr : public SWindow {
  VELQUIN_KIT_CLASS(SHr, "hr", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaint(SPainter& painter) override;

 private:
  Color m_colorLine = Color::Rgb(0xd7, 0xd7, 0xd7);
  bool m_vertical = false;
  int m_lineSize = 1;
};

// The window's own title bar: dragging it moves the window.
class SCaption : public SWindow {
  VELQUIN_KIT_CLASS(SCaption, "caption", SWindow)
};

// A frame with an optional title on its top edge; children sit inside below the title.
class SGroup : public SWindow {
  VELQUIN_KIT_CLASS(SGroup, "group", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaint(SPainter& painter) override;
  void OnPaintChildren(SPainter& painter) override;
  CRect GetChildrenLayoutRect() const override;

 private:
  int HeaderHeight() const;
  int m_round = 4;
  int m_headerHeight = -1;  // -1: the title's height
  unsigned m_align = kAlignLeft;
  Color m_colorLine = Color::Rgb(0xcc, 0xcc, 0xcc);
};

// One page of a tab control.
class STabPage : public SWindow {
  VELQUIN_KIT_CLASS(STabPage, "page", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  const std::string& GetTitle() const { return m_title; }

 private:
  std::string m_title;
};

// Pages of which one shows at a time. Tab titles show only when tabHeight > 0.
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
