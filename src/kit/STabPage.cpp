/*
 * Stores the title attribute and hands other attributes to the base window.
 */
#include "kit/STabPage.h"

namespace velquin::kit {

bool STabPage::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "title") m_title = value;
  else return SWindow::SetAttribute(name, value);
  return true;
}

}  // namespace velquin::kit
