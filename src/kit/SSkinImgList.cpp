/*
 * Cuts one image into equal cells, one for each state, and draws the chosen cell scaled into the
 * target rectangle.
 */
#include "kit/SSkinImgList.h"

#include <algorithm>

namespace velquin::kit {

// At least one state is kept, because GetSkinSize divides by the count.
SSkinImgList::SSkinImgList(SAutoRefPtr<SImage> image, int states, bool vertical)
    : m_image(std::move(image)), m_states(std::max(1, states)), m_vertical(vertical) {}

CSize SSkinImgList::GetSkinSize() const {
  if (!m_image) return {};
  if (m_vertical) return {m_image->Width(), m_image->Height() / m_states};
  // Integer division drops a remainder: 100 pixels in 3 states give cells of 33, and state 2
  // covers 66 to 99.
  return {m_image->Width() / m_states, m_image->Height()};
}

void SSkinImgList::Draw(SPainter& painter, const CRect& rc, int state, double alpha) const {
  if (!m_image) return;
  // A state the image does not hold falls back to the first one.
  if (state < 0 || state >= m_states) state = 0;
  CSize sz = GetSkinSize();
  CRect src = m_vertical ? CRect{0, state * sz.cy, sz.cx, (state + 1) * sz.cy}
                         : CRect{state * sz.cx, 0, (state + 1) * sz.cx, sz.cy};
  painter.DrawImage(m_image.get(), src, rc, alpha);
}

}  // namespace velquin::kit
