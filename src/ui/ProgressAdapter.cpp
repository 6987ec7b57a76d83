#include "ui/ProgressAdapter.h"

#include "kit/SStatic.h"
#include "update/UserTexts.h"

namespace velquin {

int ProgressAdapter::getCount() { return static_cast<int>(m_rows->Count()); }

void ProgressAdapter::getView(int position, kit::SWindow* pItem, pugi::xml_node xmlTemplate) {
  // Row windows are reused: build a row's children only the first time.
  if (pItem->GetChildrenCount() == 0) pItem->InitFromXml(xmlTemplate);
  // The copy keeps the entry alive while the row is filled; the list only grows.
  const std::shared_ptr<ManifestEntry> entry = m_rows->At(static_cast<size_t>(position));
  if (!entry) return;
  if (auto* file = pItem->FindChildByName2<kit::SStatic>("txt_file")) {
    file->SetWindowText(window_text::DownloadingRow(entry->name));
  }
  if (auto* progress = pItem->FindChildByName2<kit::SStatic>("txt_progress")) {
    progress->SetWindowText(window_text::Percent(entry->downloaded.load(std::memory_order_relaxed),
                                                 entry->totalSize.load(std::memory_order_relaxed)));
  }
}

std::string ProgressAdapter::GetColumnName(int iCol) const {
  return "col" + std::to_string(iCol + 1);
}

}  // namespace velquin
