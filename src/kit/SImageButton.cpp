#include "kit/SImageButton.h"

namespace velquin::kit {

bool SImageButton::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "animate") return true;  // state changes are drawn at once
  return SButton::SetAttribute(name, value);
}

CSize SImageButton::GetDesiredSize() const {
  return m_skin ? m_skin->GetSkinSize() : SButton::GetDesiredSize();
}

void SImageButton::OnPaint(SPainter& painter) {
  if (m_colorBkgnd) painter.FillRect(m_rect, *m_colorBkgnd);
  if (!m_skin) {
    SButton::OnPaint(painter);
    return;
  }
  int state = GetState();
  // A skin without a disabled look shows its normal state faded.
  if (state == kStateDisabled && m_skin->GetStates() <= kStateDisabled) {
    m_skin->Draw(painter, m_rect, kStateNormal, 0.4);
  } else {
    m_skin->Draw(painter, m_rect, state);
  }
  if (!m_text.empty()) painter.DrawText(m_text, m_rect, GetFont(), GetEffectiveTextColor(), kAlignCenter | kVCenter);
}

}  // namespace velquin::kit
