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

 private:
  const std::shared_ptr<const ProgressList> m_rows;
};

}  // namespace velquin
