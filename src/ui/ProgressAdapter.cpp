#include "ui/ProgressAdapter.h"

#include <cstdio>

#include "kit/SStatic.h"

namespace velquin {

int ProgressAdapter::getCount() { return static_cast<int>(m_rows->Count()); }

void ProgressAdapter::getView(int position, kit::SWindow* pItem, pugi::xml_node xmlTemplate) {
  // Row windows are reused: build a row's children only the first time.
  if (pItem->GetChildrenCount() == 0) pItem->InitFromXml(xmlTemplate);
  // The copy keeps the entry alive while the row is filled; the list only grows.
  const std::shared_ptr<tagFileItem> entry = m_rows->At(static_cast<size_t>(position));
  if (!entry) return;
  if (auto* file = pItem->FindChildByName2<kit::SStatic>("txt_file")) {
    file->SetWindowText("[正在下载]" + entry->name);
  }
  if (auto* progress = pItem->FindChildByName2<kit::SStatic>("txt_progress")) {
    progress->SetWindowText(FormatPercent(entry->downloaded.load(std::memory_order_relaxed),
                                          entry->totalSize.load(std::memory_order_relaxed)));
  }
}

std::string ProgressAdapter::GetColumnName(int iCol) const {
  return "col" + std::to_string(iCol + 1);
}

std::string ProgressAdapter::FormatPercent(uint64_t downloaded, uint64_t total) {
  const double share =
      total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%%", share);
  return text;
}

}  // namespace velquin
