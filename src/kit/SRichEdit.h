// A text box for longer texts: read-only here, multi-line, wrapping, scrolled by the wheel,
// the keys and its scroll bar; text can be selected with the mouse and copied. UI thread only.
#pragma once

#include "kit/SWindow.h"
#include "kit/ScrollBar.h"

namespace velquin::kit {

class SRichEdit : public SWindow {
  VELQUIN_KIT_CLASS(SRichEdit, "richedit", SWindow)
 public:
  SRichEdit();
  bool SetAttribute(std::string_view name, std::string_view value) override;
  // Shows the text as BoundTextForLayout leaves it (see LayoutTextBound.h): a text too long,
  // or with too long a run of combining marks, is shortened, and GetWindowText gives what
  // shows.
  void SetWindowText(std::string_view text) override;
  void UpdateChildrenPosition() override;
  void OnPaint(SPainter& painter) override;
  bool WantsMouse() const override { return true; }
  bool IsFocusable() const override { return true; }
  void OnLButtonDown(CPoint pt) override;
  void OnLButtonDblClk(CPoint pt) override;
  void OnLButtonUp(CPoint pt) override;
  void OnMouseMove(CPoint pt) override;
  bool OnMouseWheel(CPoint pt, int delta) override;
  bool OnKeyDown(int key, unsigned mods) override;

  // The selected text (empty when nothing is selected).
  std::string GetSelectedText() const;
  void SetSel(size_t start, size_t end);
  void SelectAll() { SetSel(0, m_text.size()); }
  // Copies the selection to the clipboard; false when nothing is selected.
  bool Copy();
  int GetScrollPos() const { return m_vbar.pos; }
  int GetMaxScrollPos() const { return m_vbar.MaxPos(); }
  void ScrollTo(int pos);
  bool IsReadOnly() const { return m_readOnly; }

 private:
  CRect TextRect() const;
  void Relayout();
  size_t HitIndex(CPoint pt) const;

  STextLayout m_layout;
  // What the text was last laid out for. The host lays out all its windows again whenever one
  // of them asks (a progress text that changed its width), and long notes take seconds to lay
  // out, so they are laid out again only when they, their font or the box changed.
  bool m_layoutStale = true;
  CRect m_laidOutRect;
  FontDesc m_laidOutFont;
  VScrollBar m_vbar;
  bool m_readOnly = false;
  bool m_multiLines = true;
  bool m_wordWrap = true;
  int m_inset[4] = {3, 3, 3, 3};
  size_t m_anchor = 0;
  size_t m_caret = 0;
  bool m_selecting = false;
};

}  // namespace velquin::kit
