// An icon of an icon resource ("NAME:SIZE"), drawn at its size. UI thread only.
#pragma once

#include "kit/SWindow.h"

namespace velquin::kit {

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

}  // namespace velquin::kit
