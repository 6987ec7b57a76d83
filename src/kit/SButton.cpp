#include "kit/SButton.h"

namespace velquin::kit {

CSize SButton::GetDesiredSize() const {
  // The text is drawn centred, so this leaves 12 pixels on its left and right and 6 above and
  // below.
  CSize text = MeasureText(m_text, GetFont());
  return {text.cx + 24, text.cy + 12};
}

void SButton::OnPaint(SPainter& painter) {
  CRect rc = m_rect;
  int state = GetState();
  Color top, bottom, border, text = GetEffectiveTextColor();
  switch (state) {
    case kStateDisabled:
      top = bottom = Color::Rgb(0xf4, 0xf4, 0xf4);
      border = Color::Rgb(0xd9, 0xd9, 0xd9);
      text = kDisabledTextColor;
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
  // The label moves down one pixel while pressed; the frame stays in place.
  CRect textRc = state == kStatePushDown ? rc.Offset(0, 1) : rc;
  painter.DrawText(m_text, textRc, GetFont(), text, kAlignCenter | kVCenter);
}

void SButton::OnLButtonDown(CPoint) {
  if (IsDisabled(true)) return;
  SetPushDown(true);
}

void SButton::OnLButtonUp(CPoint pt) {
  // Read before the pressed state is cleared, since a release without an earlier press here must
  // not fire.
  bool wasDown = m_pushDown;
  SetPushDown(false);
  // A press counts as a click only when released over the same enabled button.
  if (wasDown && !IsDisabled(true) && IsVisible(true) && m_rect.Contains(pt)) FireCommand();
}

bool SButton::OnKeyDown(int key, unsigned) {
  // Space presses the focused button; Enter is the window's, for its default button
  // (OnUnhandledKey), as in the desktop's own dialogs.
  if (key != kKeySpace) return false;
  Click();
  return true;
}

void SButton::Click() {
  if (IsDisabled(true) || !IsVisible(true)) return;
  SAutoRefPtr<SWindow> self(this);  // the handler may close the window
  FireCommand();
}

}  // namespace velquin::kit
