// Feeds an arbitrary manifest through everything the updater does with one: parsing, the
// settings, the version choice and the checked file list.
//
// Input layout: byte 0 holds flags (bit 0: the pre-release marker exists; bit 1: the gray
// id is a large number), byte 1 the low byte of the gray id, then the local version up to
// the first newline, then the manifest bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/Manifest.h"
#include "core/Version.h"
#include "platform/Text.h"

namespace {

bool HasDotDotComponent(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool preMarker = (data[0] & 1) != 0;
  uint32_t grayId = data[1];
  if ((data[0] & 2) != 0) grayId |= 0xFFFFFF00u;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t newline = rest.find('\n');
  const std::string local(rest.substr(0, newline));
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  pugi::xml_document doc;
  if (!velquin::LoadManifest(body, doc)) return 0;

  const velquin::ManifestSettings settings = velquin::ReadSettings(doc);
  const velquin::VersionChoice choice =
      velquin::SelectVersion(settings, local, grayId, preMarker);
  // What the choosing rule guarantees for any manifest.
  switch (choice.kind) {
    case velquin::VersionKind::None:
      if (!choice.version.empty()) std::abort();
      break;
    case velquin::VersionKind::Pre:
      if (!preMarker || choice.version != settings.preVersion) std::abort();
      break;
    case velquin::VersionKind::Gray:
      if (choice.version != settings.grayVersion) std::abort();
      if (!(settings.grayMin < grayId && grayId < settings.grayMax)) std::abort();
      break;
    case velquin::VersionKind::Main:
      if (choice.version != settings.mainVersion) std::abort();
      break;
  }
  if (choice.kind != velquin::VersionKind::None) {
    if (choice.version.empty() || !velquin::IsNewerVersion(local, choice.version)) std::abort();
  }

  const pugi::xml_node files = velquin::FindFilesElement(doc);
  const auto items = velquin::LoadManifestEntries(files);
  size_t children = 0;
  for (pugi::xml_node child = files.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && velquin::EqualsNoCaseAscii(child.name(), "File")) {
      ++children;
    }
  }
  if (velquin::CountEntries(files) != children) std::abort();
  if (items.size() != children) std::abort();
  for (const auto& item : items) {
    if (item == nullptr) std::abort();
    if (const std::string dir = item->DirPart(); item->name.compare(0, dir.size(), dir) != 0) {
      std::abort();
    }
    if (velquin::CheckEntry(*item) == velquin::EntryProblem::None) {
      // An accepted name stays inside the install directory.
      const std::string& name = item->name;
      if (name.empty() || name[0] == '/' || name[0] == '\\' || HasDotDotComponent(name)) {
        std::abort();
      }
    }
  }

  // The chosen version's own list, notes and removals, as the updater takes them.
  const pugi::xml_node versionFiles = velquin::FindForVersion(doc, "Files", choice.version);
  if (versionFiles && !velquin::EqualsNoCaseAscii(versionFiles.name(), "Files")) std::abort();
  (void)velquin::TextOf(velquin::FindForVersion(doc, "Log", choice.version));
  for (const auto& removed :
       velquin::LoadRemovedItems(velquin::FindForVersion(doc, "Removed", choice.version))) {
    velquin::ManifestEntry probe;
    probe.name = removed.name;
    (void)velquin::CheckEntry(probe);
    (void)velquin::IsInstallationFile(removed.name);
  }
  for (const auto& item : velquin::LoadManifestEntries(versionFiles)) {
    if (item->mode != velquin::ManifestEntry::kNoMode &&
        item->mode != velquin::ManifestEntry::kBadMode && (item->mode < 0 || item->mode > 0777)) {
      std::abort();
    }
    if (velquin::CheckEntry(*item) != velquin::EntryProblem::None) continue;
    if (velquin::CheckEntryKind(*item) != velquin::EntryRefusal::None) continue;
    // An accepted entry is never the installation's own file, and an accepted link's target is
    // relative.
    if (velquin::IsInstallationFile(item->name)) std::abort();
    if (item->isLink && (item->link.empty() || item->link[0] == '/')) std::abort();
    // Only well-formed patches are kept, and the one chosen for an installed MD5 is one whose
    // from is that MD5 (a signed entry's has a sha256); a link or an entry without size has none.
    if (item->patches) {
      if (item->patches->list.empty()) std::abort();
      for (const velquin::FilePatch& patch : item->patches->list) {
        if (patch.from.size() != 32 || patch.hash.size() != 32 || patch.size == 0 ||
            (!patch.sha256.empty() && patch.sha256.size() != 64) ||
            patch.from != velquin::AsciiLower(patch.from)) {
          std::abort();
        }
      }
      const std::string& from = item->patches->list.front().from;
      std::string upper = from;
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      const int chosen = velquin::ChoosePatch(*item, upper);
      if (chosen >= 0) {
        const velquin::FilePatch& patch = item->patches->list[static_cast<size_t>(chosen)];
        if (patch.from != from || item->isLink || (!item->sha256.empty() && patch.sha256.empty())) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
