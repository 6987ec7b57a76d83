#include "core/Manifest.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/Text.h"
#include "platform/TextConv.h"
#include "core/ValueForms.h"
#include "core/Version.h"

namespace velquin {
namespace {

constexpr size_t kMaxNameUnits = 259;  // a Windows path buffer of 260 with its terminator
constexpr size_t kMaxHashUnits = 32;   // the 32 hexadecimal digits of an MD5 digest

// Calls visit(component, last) for each component of the text, split at any of `separators`.
template <typename Visit>
void ForEachComponent(std::string_view text, const char* separators, Visit visit) {
  size_t start = 0;
  for (;;) {
    size_t end = text.find_first_of(separators, start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    visit(text.substr(start, end - start), last);
    if (last) return;
    start = end + 1;
  }
}

bool PassedOver(std::string_view component) { return component.empty() || component == "."; }

// The entry's well-formed Patch children; the others are passed over, as an updater that
// knows no patches passes over all of them.
void LoadPatches(pugi::xml_node entry, ManifestEntry& item) {
  for (pugi::xml_node child : entry.children()) {
    if (child.type() != pugi::node_element || !EqualsNoCaseAscii(child.name(), schema::kPatch)) {
      continue;
    }
    FilePatch patch;
    patch.from = AsciiLower(AttributeNoCase(child, schema::kFrom).value());
    patch.hash = AsciiLower(AttributeNoCase(child, schema::kHash).value());
    patch.sha256 = AsciiLower(AttributeNoCase(child, schema::kSha256).value());
    patch.size = ParseUnsigned64(AttributeNoCase(child, schema::kSize).value());
    if (!IsMd5Text(patch.from) || !IsMd5Text(patch.hash) || patch.size == 0 ||
        (!patch.sha256.empty() && !IsSha256Text(patch.sha256))) {
      continue;
    }
    if (!item.patches) item.patches = std::make_unique<FilePatches>();
    item.patches->list.push_back(std::move(patch));
  }
}

}  // namespace

pugi::xml_parse_result LoadManifest(std::string_view body, pugi::xml_document& doc) {
  doc.reset();
  if (body.empty()) {
    pugi::xml_parse_result empty;
    empty.status = pugi::status_no_document_element;
    return empty;
  }
  return doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
}

ManifestSettings ReadSettings(const pugi::xml_document& doc) {
  const pugi::xml_node update = ChildNoCase(doc, schema::kUpdate);
  const pugi::xml_node setting = ChildNoCase(update, schema::kSetting);
  ManifestSettings settings;
  settings.mainVersion = TextOf(ChildNoCase(setting, schema::kMainVersion));
  settings.grayVersion = TextOf(ChildNoCase(setting, schema::kGrayVersion));
  settings.preVersion = TextOf(ChildNoCase(setting, schema::kPreVersion));
  settings.grayMin = ParseUnsigned(TextOf(ChildNoCase(setting, schema::kGrayMin)));
  settings.grayMax = ParseUnsigned(TextOf(ChildNoCase(setting, schema::kGrayMax)));
  settings.expires = TextOf(ChildNoCase(setting, schema::kExpires));
  // A manifest that says anything but 1 gets today's install, which is what an updater that
  // knows no Atomic does with it too.
  settings.atomic = ParseSwitch(TextOf(ChildNoCase(setting, schema::kAtomic))).value_or(false);
  settings.keepPrevious =
      ParseSwitch(TextOf(ChildNoCase(setting, schema::kKeepPrevious))).value_or(true);
  settings.healthSeconds =
      std::min(ParseUnsigned(TextOf(ChildNoCase(setting, schema::kHealthSeconds))), kMaxHealthSeconds);
  settings.log = TextOf(ChildNoCase(update, schema::kLog));
  for (pugi::xml_node node : setting.children()) {
    if (node.type() != pugi::node_element) continue;
    if (EqualsNoCaseAscii(node.name(), schema::kMirror)) {
      if (settings.mirrors.size() >= kMaxMirrors) continue;
      if (Expected<std::string> url = ParseMirrorUrl(TextOf(node))) {
        settings.mirrors.push_back(std::move(*url));
      }
    } else if (EqualsNoCaseAscii(node.name(), schema::kWithdrawn)) {
      std::string version = TextOf(node);
      if (settings.withdrawn.size() < kMaxWithdrawn && !version.empty()) {
        settings.withdrawn.push_back(std::move(version));
      }
    }
  }
  return settings;
}

pugi::xml_node FindFilesElement(const pugi::xml_document& doc) {
  return ChildNoCase(ChildNoCase(doc, schema::kUpdate), schema::kFiles);
}

bool IsWithdrawn(const ManifestSettings& settings, const std::string& localVersion) {
  return std::find(settings.withdrawn.begin(), settings.withdrawn.end(), localVersion) !=
         settings.withdrawn.end();
}

namespace {

// The version of the installation's own channel, newer or not: the way back from a withdrawn
// release goes wherever the channel now points.
VersionChoice ChannelVersion(const ManifestSettings& settings, uint32_t grayId,
                             bool preMarkerExists) {
  if (preMarkerExists && !settings.preVersion.empty()) {
    return {VersionKind::Pre, settings.preVersion, false};
  }
  if (!settings.grayVersion.empty() && grayId > settings.grayMin && grayId < settings.grayMax) {
    return {VersionKind::Gray, settings.grayVersion, false};
  }
  if (!settings.mainVersion.empty()) return {VersionKind::Main, settings.mainVersion, true};
  return {VersionKind::None, {}, true};
}

}  // namespace

VersionChoice SelectVersion(const ManifestSettings& settings, const std::string& localVersion,
                            uint32_t grayId, bool preMarkerExists, WithdrawnRule withdrawn) {
  if (withdrawn == WithdrawnRule::Honour && IsWithdrawn(settings, localVersion)) {
    VersionChoice choice = ChannelVersion(settings, grayId, preMarkerExists);
    if (choice.kind == VersionKind::None) return choice;
    // The channel still names the installed version (or one that reads as it): nothing to
    // go to.
    const bool newer = IsNewerVersion(localVersion, choice.version);
    if (!newer && !IsNewerVersion(choice.version, localVersion)) {
      return {VersionKind::None, {}, choice.mainCompared};
    }
    choice.downgrade = !newer;
    return choice;
  }
  // An absent version reads as 0, which a local version below 0 would count as newer; an
  // empty text must never become the server directory of the download.
  auto newer = [&](const std::string& remote) {
    return !remote.empty() && IsNewerVersion(localVersion, remote);
  };
  if (preMarkerExists && newer(settings.preVersion)) {
    return {VersionKind::Pre, settings.preVersion, false};
  }
  if (newer(settings.grayVersion) && grayId > settings.grayMin && grayId < settings.grayMax) {
    return {VersionKind::Gray, settings.grayVersion, false};
  }
  if (newer(settings.mainVersion)) return {VersionKind::Main, settings.mainVersion, true};
  return {VersionKind::None, {}, true};
}

bool IsEntryElement(pugi::xml_node node) {
  return node.type() == pugi::node_element && EqualsNoCaseAscii(node.name(), schema::kFile);
}

size_t CountEntries(pugi::xml_node list) {
  size_t count = 0;
  for (pugi::xml_node child : list.children()) count += IsEntryElement(child) ? 1 : 0;
  return count;
}

std::vector<std::shared_ptr<ManifestEntry>> LoadManifestEntries(pugi::xml_node files) {
  std::vector<std::shared_ptr<ManifestEntry>> items;
  // Counted first: a list of a hundred thousand entries would otherwise grow by doubling.
  items.reserve(CountEntries(files));
  for (pugi::xml_node child : files.children()) {
    if (!IsEntryElement(child)) continue;
    auto item = std::make_shared<ManifestEntry>();
    item->name = AttributeNoCase(child, schema::kName).value();
    item->hash = AttributeNoCase(child, schema::kHash).value();
    item->sha256 = AttributeNoCase(child, schema::kSha256).value();
    item->size = ParseUnsigned64(AttributeNoCase(child, schema::kSize).value());
    // A row shows the listed size until its transfer reports the server's.
    item->totalSize.store(item->size, std::memory_order_relaxed);
    item->zsize = ParseUnsigned64(AttributeNoCase(child, schema::kZsize).value());
    item->zsha256 = AttributeNoCase(child, schema::kZsha256).value();
    if (AttributeNoCase(child, schema::kMode)) {
      const Expected<uint16_t> mode = ReadMode(child);
      item->mode = mode ? static_cast<int16_t>(*mode) : ManifestEntry::kBadMode;
    }
    if (const pugi::xml_attribute link = AttributeNoCase(child, schema::kLink)) {
      item->isLink = true;
      item->link = link.value();
    }
    if (child.first_child()) LoadPatches(child, *item);
    items.push_back(std::move(item));
  }
  return items;
}

bool UsesCompressedCopy(const ManifestEntry& item) {
  // In a signed manifest (an entry with a sha256) the compressed bytes must be signed too.
  // The copy is decompressed straight into the temporary file at the listed size, which
  // keeps no window in memory: without a size there is nothing to decompress into.
  return !item.isLink && item.zsize > 0 && item.size > 0 &&
         (item.sha256.empty() || !item.zsha256.empty());
}

int ChoosePatch(const ManifestEntry& item, std::string_view installedMd5) {
  // Without the listed size there is no file to decode into; a signed manifest's patch must
  // be signed too.
  if (item.isLink || !item.patches || installedMd5.empty() || item.size == 0) {
    return -1;
  }
  const std::vector<FilePatch>& list = item.patches->list;
  for (size_t i = 0; i < list.size(); ++i) {
    if (EqualsNoCaseAscii(list[i].from, installedMd5) &&
        (item.sha256.empty() || !list[i].sha256.empty())) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string PatchName(std::string_view name, const FilePatch& patch) {
  return std::string(name) + "." + patch.from + std::string(kPatchSuffix);
}

std::vector<RemovedItem> LoadRemovedItems(pugi::xml_node removed) {
  std::vector<RemovedItem> items;
  items.reserve(CountEntries(removed));
  for (pugi::xml_node child : removed.children()) {
    if (!IsEntryElement(child)) continue;
    items.push_back({AttributeNoCase(child, schema::kName).value(),
                     AttributeNoCase(child, schema::kHash).value()});
  }
  return items;
}

EntryProblem CheckEntry(const ManifestEntry& item) {
  const std::string_view name = item.name;
  if (name.empty() || name.front() == '/' || name.front() == '\\') return EntryProblem::UnsafeName;
  // Walk the components with either separator; the last one has to name a file.
  size_t start = 0;
  for (;;) {
    size_t end = name.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    if (last) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") return EntryProblem::UnsafeName;
    if (last) {
      if (component.empty() || component == ".") return EntryProblem::UnsafeName;
      break;
    }
    start = end + 1;
  }
  if (Utf8ToUtf16(name).size() > kMaxNameUnits) return EntryProblem::NameTooLong;
  if (Utf8ToUtf16(item.hash).size() > kMaxHashUnits) return EntryProblem::HashTooLong;
  return EntryProblem::None;
}

const char* DescribeProblem(EntryProblem problem) {
  switch (problem) {
    case EntryProblem::UnsafeName: return "the name does not stay inside the install directory";
    case EntryProblem::NameTooLong: return "the name is longer than 259 UTF-16 units";
    case EntryProblem::HashTooLong: return "the hash is longer than 32 characters";
    case EntryProblem::None: break;
  }
  return "no problem";
}

namespace {

// The name's first component ("." components passed over); empty when it has none.
std::string_view FirstComponent(std::string_view name) {
  std::string_view first;
  ForEachComponent(name, "/\\", [&](std::string_view component, bool) {
    if (first.empty() && !PassedOver(component)) first = component;
  });
  return first;
}

// The name's one component when it names a file at the top of the install directory ("."
// components passed over); empty otherwise.
std::string_view TopLevelName(std::string_view name) {
  size_t components = 0;
  std::string_view only;
  ForEachComponent(name, "/\\", [&](std::string_view component, bool) {
    if (PassedOver(component)) return;
    ++components;
    only = component;
  });
  return components == 1 ? only : std::string_view();
}

}  // namespace

bool IsInstallationFile(std::string_view name) {
  // The install directory may lie on a file system that folds case (a vfat stick), where
  // VERSION.INI is version.ini itself: every spelling is refused.
  // The updater's folder is refused at any depth below it: a release must not plant a
  // previous version for a rollback to put back.
  if (EqualsNoCaseAscii(FirstComponent(name), kUpdaterFolderName)) return true;
  const std::string_view only = TopLevelName(name);
  return !only.empty() &&
         (EqualsNoCaseAscii(only, kVersionFileName) || EqualsNoCaseAscii(only, kPreMarkerFileName) ||
          EqualsNoCaseAscii(only, kJournalFileName));
}

bool IsKeyFile(std::string_view name) {
  const std::string_view only = TopLevelName(name);
  return !only.empty() && EqualsNoCaseAscii(only, kKeyFileName);
}

bool LinkStaysInside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // How deep below the install directory the link lies: its name's directories, which are
  // read with either separator like every name; the target is the kernel's, split at "/".
  int depth = 0;
  bool nameOk = true;
  ForEachComponent(name, "/\\", [&](std::string_view component, bool last) {
    if (component == "..") nameOk = false;
    if (!last && !PassedOver(component)) ++depth;
  });
  if (!nameOk) return false;
  bool inside = true;
  ForEachComponent(target, "/", [&](std::string_view component, bool) {
    if (component == "..") {
      inside = inside && --depth >= 0;
    } else if (!PassedOver(component)) {
      ++depth;
    }
  });
  return inside;
}

std::string PlainName(std::string_view name) {
  std::string plain;
  ForEachComponent(name, "/\\", [&](std::string_view component, bool) {
    if (PassedOver(component)) return;
    if (!plain.empty()) plain += '/';
    plain += component;
  });
  return plain;
}

bool LinkClimbsThroughLink(std::string_view name, std::string_view target,
                           const std::unordered_set<std::string>& linkNames) {
  if (linkNames.empty()) return false;
  // Where the walk stands, as a plain name: the link's own directory to begin with.
  std::vector<std::string_view> at;
  ForEachComponent(name, "/\\", [&](std::string_view component, bool last) {
    if (!last && !PassedOver(component)) at.push_back(component);
  });
  std::vector<std::string_view> steps;
  ForEachComponent(target, "/", [&](std::string_view component, bool) {
    if (!PassedOver(component)) steps.push_back(component);
  });
  // Once through a link, the walk's place by the text is no longer where the kernel is: any
  // ".." from then on is refused.
  bool throughLink = false;
  std::string joined;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "..") {
      if (throughLink) return true;
      if (at.empty()) return false;  // out of the directory: LinkStaysInside's refusal
      at.pop_back();
    } else {
      at.push_back(steps[i]);
    }
    if (throughLink || i + 1 == steps.size()) continue;
    joined.clear();
    for (const std::string_view part : at) {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    throughLink = linkNames.count(joined) != 0;
  }
  return false;
}

EntryRefusal CheckEntryKind(const ManifestEntry& item) {
  if (IsInstallationFile(item.name)) return EntryRefusal::InstallationFile;
  if (item.mode == ManifestEntry::kBadMode) return EntryRefusal::BadMode;
  if (item.isLink && IsKeyFile(item.name)) return EntryRefusal::KeyLink;
  if (item.isLink && !LinkStaysInside(item.name, item.link)) return EntryRefusal::BadLink;
  return EntryRefusal::None;
}

const char* DescribeRefusal(EntryRefusal refusal) {
  switch (refusal) {
    case EntryRefusal::InstallationFile:
      return "version.ini and preupdate.txt (and the install journal and the updater's folder "
             ".velquin-update) belong to the installation, not to a release";
    case EntryRefusal::BadMode:
      return "the mode is not octal permission bits of at most 0777";
    case EntryRefusal::BadLink:
      return "the link's target is empty, absolute or leaves the install directory";
    case EntryRefusal::KeyLink:
      return "update-key.pub is the installation's key: a release may put another key there, "
             "never a link";
    case EntryRefusal::None: break;
  }
  return "no refusal";
}

}  // namespace velquin
