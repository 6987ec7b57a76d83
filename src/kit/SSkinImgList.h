// A skin of one image holding its states side by side (or stacked when vertical). UI thread
// only.
#pragma once

#include "kit/ISkinObj.h"

namespace velquin::kit {

class SSkinImgList : public ISkinObj {
  VELQUIN_KIT_CLASS(SSkinImgList, "imglist", ISkinObj)
 public:
  SSkinImgList(SAutoRefPtr<SImage> image, int states, bool vertical);
  void Draw(SPainter& painter, const CRect& rc, int state, double alpha = 1.0) const override;
  CSize GetSkinSize() const override;
  int GetStates() const override { return m_states; }

 private:
  SAutoRefPtr<SImage> m_image;
  int m_states;
  bool m_vertical;
};

}  // namespace velquin::kit
