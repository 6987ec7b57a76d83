// Feeds the progress list view one row per queued download: "[正在下载]name" and the share
// received. UI thread only; reads the session's progress list, which it shares.
#pragma once

#include <memory>
#include <string>

#include "kit/SAdapter.h"
#include "update/ProgressList.h"

namespace velquin {

class ProgressAdapter : public kit::SMcAdapterBase {
 public:
  explicit ProgressAdapter(std::shared_ptr<const ProgressList> rows) : m_rows(std::move(rows)) {}

  int getCount() override;
  void getView(int position, kit::SWindow* pItem, pugi::xml_node xmlTemplate) override;
  std::string GetColumnName(int iCol) const override;

  // The percentage text of a row: downloaded / total with two decimals. A total of 0 (no
  // size known yet) shows "0.00%" rather than the "nan%" that the division would give.
  static std::string FormatPercent(uint64_t downloaded, uint64_t total);

 private:
  const std::shared_ptr<const ProgressList> m_rows;
};

}  // namespace velquin
