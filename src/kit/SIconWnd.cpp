/*
 * Loads an icon and draws it at its own size.
 */
#include "kit/SIconWnd.h"

#include "kit/AttrValues.h"
#include "kit/SApplication.h"
#include "kit/SResProvider.h"

namespace velquin::kit {

bool SIconWnd::SetAttribute(std::string_view name, std::string_view value) {
  if (name != "src") return SWindow::SetAttribute(name, value);
  SApplication* app = SApplication::getSingletonPtr();
  m_icon = app ? app->GetUiDef().LoadIcon(value) : SAutoRefPtr<SImage>();
  auto [iconName, size] = SplitResId(value);
  // The number after the colon, so "NAME:32" gives 32.
  m_size = ParseInt(size);
  return true;
}

// The size in the attribute wins, then the loaded image's own, then 16 by 16.
CSize SIconWnd::GetDesiredSize() const {
  if (m_size > 0) return {m_size, m_size};
  return m_icon ? CSize{m_icon->Width(), m_icon->Height()} : CSize{16, 16};
}

void SIconWnd::OnPaint(SPainter& painter) {
  SWindow::OnPaint(painter);
  if (!m_icon) return;
  // Drawn from the top-left corner at the desired size, whatever the window's size.
  CSize sz = GetDesiredSize();
  painter.DrawImage(m_icon.get(), {0, 0, m_icon->Width(), m_icon->Height()},
                    {m_rect.left, m_rect.top, m_rect.left + sz.cx, m_rect.top + sz.cy});
}

}  // namespace velquin::kit
