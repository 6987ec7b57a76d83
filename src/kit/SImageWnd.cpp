/*
 * Paints the background colour, if set, then skin state 0 over it.
 */
#include "kit/SImageWnd.h"

namespace velquin::kit {

void SImageWnd::OnPaint(SPainter& painter) {
  if (m_colorBkgnd) painter.FillRect(m_rect, *m_colorBkgnd);
  if (m_skin) m_skin->Draw(painter, m_rect, 0);
}

}  // namespace velquin::kit
