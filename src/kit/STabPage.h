// One page of a tab control; its title shows on the control's tab. UI thread only.
#pragma once

#include <string>

#include "kit/SWindow.h"

namespace velquin::kit {

class STabPage : public SWindow {
  VELQUIN_KIT_CLASS(STabPage, "page", SWindow)
 public:
  bool SetAttribute(std::string_view name, std::string_view value) override;
  const std::string& GetTitle() const { return m_title; }

 private:
  std::string m_title;
};

}  // namespace velquin::kit
