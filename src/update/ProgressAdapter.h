// Feeds the progress list view one row per queued download: "[正在下载]name" and the share
// received. UI thread only; reads the controller's progress list under its lock.
#pragma once

#include <string>

#include "kit/SAdapter.h"

namespace velquin {

class CUIHandler;

class ProgressAdapter : public kit::SMcAdapterBase {
 public:
  explicit ProgressAdapter(CUIHandler* handler) : m_handler(handler) {}

  int getCount() override;
  void getView(int position, kit::SWindow* pItem, pugi::xml_node xmlTemplate) override;
  std::string GetColumnName(int iCol) const override;

  // The percentage text of a row: downloaded / total with two decimals. A total of 0 (no
  // size known yet) shows "0.00%" rather than the "nan%" that the division would give.
  static std::string FormatPercent(uint64_t downloaded, uint64_t total);

 private:
  CUIHandler* m_handler;  // not owned; the controller outlives the list view's rows
};

}  // namespace velquin
