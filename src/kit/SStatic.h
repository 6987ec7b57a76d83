// A line of text; sized by its text when its position gives only a point. With
// ellipsis="middle", a text wider than its parent leaves is shortened in its middle to fit
// (ShortenInMiddle). UI thread only.
#pragma once

#include "kit/SWindow.h"

namespace velquin::kit {

class SStatic : public SWindow {
  VELQUIN_KIT_CLASS(SStatic, "text", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnPaint(SPainter& painter) override;
  // The text as it is drawn now: the window text, or its shortened form.
  std::string GetShownText() const;

 protected:
  // Where the text is drawn: the window, cut at its parent's right edge when the text is
  // shortened to fit.
  CRect TextRect() const;

  unsigned m_align = kAlignLeft;
  bool m_multiLines = false;
  bool m_middleEllipsis = false;
};

}  // namespace velquin::kit
