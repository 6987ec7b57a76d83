/*
 * Shows a scrollable block of text and lets the user select and copy it. New text, attributes,
 * font or box size lead to Relayout, which measures the text and sets the scroll bar's page,
 * content and track. Painting and hit-testing both start from TextRect and the scroll position, so
 * they agree on where each byte lies. The selection is a pair of byte offsets into the window
 * text, the anchor where it began and the caret where it ends, in either order.
 */
#include "kit/SRichEdit.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "kit/LayoutTextBound.h"
#include "kit/SApplication.h"
#include "kit/SHostWnd.h"

namespace velquin::kit {

SRichEdit::SRichEdit() { m_colorBkgnd = Color::Rgb(255, 255, 255); }

bool SRichEdit::SetAttribute(std::string_view name, std::string_view value) {
  // Set before the name is known, as attributes handled by the base class may also affect the
  // layout.
  m_layoutStale = true;
  if (name == "readOnly") {
    m_readOnly = value != "0";
  } else if (name == "multiLines") {
    m_multiLines = value != "0";
  } else if (name == "wordWrap" || name == "autoWordSel") {
    if (name == "wordWrap") m_wordWrap = value != "0";
  } else if (name == "inset") {
    int v[4] = {0, 0, 0, 0};
    std::string s(value);
    // Parsed into a temporary, so a value with fewer than four numbers, such as "5,5", leaves the
    // insets unchanged.
    if (std::sscanf(s.c_str(), "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) == 4) std::copy(v, v + 4, m_inset);
  } else {
    return SWindow::SetAttribute(name, value);
  }
  return true;
}

CRect SRichEdit::TextRect() const {
  CRect rc = m_rect.Deflated(m_inset[0], m_inset[1], m_inset[2], m_inset[3]);
  // The bar's width replaces the right inset. Relayout wraps to this same right edge; change both
  // together, or lines get clipped.
  if (m_vbar.Needed()) rc.right = m_rect.right - VScrollBar::kWidth - 2;
  return rc;
}

void SRichEdit::Relayout() {
  FontDesc font = GetFont();
  if (!m_layoutStale && m_laidOutRect == m_rect && m_laidOutFont == font) return;
  m_layoutStale = false;
  m_laidOutRect = m_rect;
  m_laidOutFont = font;
  m_layout.SetFont(font);
  m_layout.SetText(m_text);
  CRect inner = m_rect.Deflated(m_inset[0], m_inset[1], m_inset[2], m_inset[3]);
  bool wrap = m_multiLines && m_wordWrap;
  // Lay out at full width first; a text that overflows makes room for the scroll bar.
  m_layout.SetWrapWidth(wrap ? std::max(1, inner.Width()) : -1);
  m_vbar.page = inner.Height();
  m_vbar.content = m_layout.GetSize().cy;
  if (m_vbar.Needed()) {
    int width = m_rect.right - VScrollBar::kWidth - 2 - inner.left;
    m_layout.SetWrapWidth(wrap ? std::max(1, width) : -1);
    // Measured again because the narrower width can wrap into more lines.
    m_vbar.content = m_layout.GetSize().cy;
  }
  m_vbar.track = {m_rect.right - VScrollBar::kWidth - 1, m_rect.top + 1, m_rect.right - 1, m_rect.bottom - 1};
  m_vbar.Clamp();
}

void SRichEdit::SetWindowText(std::string_view text) {
  // The text comes from outside (release notes from the server): bounded, so that laying it
  // out cannot hold the UI thread.
  m_text = BoundTextForLayout(text);
  m_layoutStale = true;
  // Old offsets could lie beyond the end of the new text.
  m_anchor = m_caret = 0;
  m_vbar.pos = 0;
  Relayout();
  Invalidate();
}

void SRichEdit::UpdateChildrenPosition() {
  Relayout();
  SWindow::UpdateChildrenPosition();
}

void SRichEdit::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  CRect text = TextRect();
  painter.PushClip(text);
  size_t s = std::min(m_anchor, m_caret), e = std::max(m_anchor, m_caret);
  Color textColor = IsDisabled(true) ? kDisabledTextColor : GetEffectiveTextColor();
  m_layout.Draw(painter, {text.left, text.top - m_vbar.pos}, textColor, s, e, Color::Rgb(255, 255, 255),
                Color::Rgb(0x33, 0x77, 0xdd));
  painter.PopClip();
  m_vbar.Paint(painter, m_hover);
}

size_t SRichEdit::HitIndex(CPoint pt) const {
  CRect text = TextRect();
  // Reverses the origin used in OnPaint: with the text's top at 10 and a scroll position of 40, a
  // click at y 25 hits layout y 55.
  return m_layout.HitTest({pt.x - text.left, pt.y - text.top + m_vbar.pos});
}

void SRichEdit::OnLButtonDown(CPoint pt) {
  if (m_vbar.OnDown(pt)) {
    Invalidate();
    return;
  }
  m_anchor = m_caret = HitIndex(pt);
  m_selecting = true;
  Invalidate();
}

void SRichEdit::OnLButtonDblClk(CPoint pt) {
  // A double click selects the word (a run of letters or digits) under the pointer.
  size_t i = HitIndex(pt);
  auto isWord = [&](size_t k) {
    unsigned char c = static_cast<unsigned char>(m_text[k]);
    // Bytes from 0x80 up count as word, so no UTF-8 character is split. In "see v1.2 now", a hit
    // at 5 selects bytes 4 to 8, "v1.2".
    return c >= 0x80 || std::isalnum(c) || c == '_' || c == '.';
  };
  size_t s = i, e = i;
  while (s > 0 && isWord(s - 1)) --s;
  while (e < m_text.size() && isWord(e)) ++e;
  SetSel(s, e);
}

void SRichEdit::OnMouseMove(CPoint pt) {
  if (m_vbar.OnDrag(pt)) {
    Invalidate();
    return;
  }
  if (!m_selecting) return;
  m_caret = HitIndex(pt);
  // Selecting beyond the edges scrolls the text along.
  CRect text = TextRect();
  if (pt.y < text.top) ScrollTo(m_vbar.pos - m_layout.LineHeight());
  if (pt.y >= text.bottom) ScrollTo(m_vbar.pos + m_layout.LineHeight());
  Invalidate();
}

void SRichEdit::OnLButtonUp(CPoint) {
  if (m_vbar.OnUp()) Invalidate();
  m_selecting = false;
}

bool SRichEdit::OnMouseWheel(CPoint, int delta) {
  if (!m_vbar.Needed()) return false;
  ScrollTo(m_vbar.pos - delta * 3 * m_layout.LineHeight());
  return true;
}

void SRichEdit::ScrollTo(int pos) {
  m_vbar.pos = pos;
  m_vbar.Clamp();
  Invalidate();
}

bool SRichEdit::OnKeyDown(int key, unsigned mods) {
  int line = m_layout.LineHeight();
  // The key counts as used even when nothing is selected.
  if ((mods & kModCtrl) && (key == 'c' || key == 'C')) return Copy() || true;
  if ((mods & kModCtrl) && (key == 'a' || key == 'A')) {
    SelectAll();
    return true;
  }
  if (!m_vbar.ScrollByKey(key, line, m_vbar.page)) return false;
  Invalidate();
  return true;
}

std::string SRichEdit::GetSelectedText() const {
  size_t s = std::min(m_anchor, m_caret), e = std::max(m_anchor, m_caret);
  return m_text.substr(s, e - s);
}

void SRichEdit::SetSel(size_t start, size_t end) {
  // Clamped so that GetSelectedText's substr cannot start past the end and throw.
  m_anchor = std::min(start, m_text.size());
  m_caret = std::min(end, m_text.size());
  Invalidate();
}

bool SRichEdit::Copy() {
  std::string sel = GetSelectedText();
  if (sel.empty()) return false;
  if (SApplication* app = SApplication::getSingletonPtr()) app->GetBackend().SetClipboardText(sel);
  return true;
}

}  // namespace velquin::kit
