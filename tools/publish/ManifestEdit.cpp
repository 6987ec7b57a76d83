#include "publish/ManifestEdit.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/Manifest.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "publish/ReleaseTree.h"

namespace velquin::publish {
namespace {

void RemoveChildren(pugi::xml_node node) {
  while (node.first_child()) node.remove_child(node.first_child());
}

// The element of that name under parent (found without regard to case), created when absent.
pugi::xml_node FindOrAppend(pugi::xml_node parent, const char* name) {
  pugi::xml_node node = ChildNoCase(parent, name);
  return node ? node : parent.append_child(name);
}

void SetText(pugi::xml_node parent, const char* name, const std::string& value) {
  pugi::xml_node node = FindOrAppend(parent, name);
  RemoveChildren(node);
  node.append_child(pugi::node_pcdata).set_value(value.c_str());
}

void SetOrRemove(pugi::xml_node parent, const char* name, const std::string& value) {
  if (!value.empty()) {
    SetText(parent, name, value);
    return;
  }
  while (pugi::xml_node node = ChildNoCase(parent, name)) parent.remove_child(node);
}

// 0 for Log, 1 for Files, 2 for Removed (names without regard to case), -1 for anything else.
int ElementKind(pugi::xml_node node) {
  if (node.type() != pugi::node_element) return -1;
  const char* names[] = {schema::kLog, schema::kFiles, schema::kRemoved};
  for (int i = 0; i < 3; ++i) {
    if (EqualsNoCaseAscii(node.name(), names[i])) return i;
  }
  return -1;
}

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

bool ReadManifestFile(const std::string& path, pugi::xml_document& doc, std::string& error) {
  const std::optional<std::string> body = ReadWholeFile(path, kMaxManifestBytes);
  if (!body) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!LoadManifest(*body, doc)) {
    error = path + " is not well-formed XML";
    return false;
  }
  if (!ChildNoCase(doc, schema::kUpdate)) {
    error = path + " has no Update root element";
    return false;
  }
  return true;
}

pugi::xml_node EnsureUpdate(pugi::xml_document& doc) {
  pugi::xml_node update = ChildNoCase(doc, schema::kUpdate);
  if (!update) update = doc.append_child(schema::kUpdate);
  FindOrAppend(update, schema::kSetting);
  return update;
}

void ApplySettings(pugi::xml_node update, const SettingChanges& changes) {
  pugi::xml_node setting = FindOrAppend(update, schema::kSetting);
  // Elements a new manifest gets are appended in this order.
  if (changes.mainVersion) SetText(setting, schema::kMainVersion, *changes.mainVersion);
  if (changes.grayVersion) SetOrRemove(setting, schema::kGrayVersion, *changes.grayVersion);
  if (changes.grayMin) SetText(setting, schema::kGrayMin, std::to_string(*changes.grayMin));
  if (changes.grayMax) SetText(setting, schema::kGrayMax, std::to_string(*changes.grayMax));
  if (changes.preVersion) SetOrRemove(setting, schema::kPreVersion, *changes.preVersion);
  // Off is no element at all, which every updater reads the same way; an updater that knows
  // no Atomic passes over the element and installs file by file.
  if (changes.atomic) SetOrRemove(setting, schema::kAtomic, *changes.atomic ? "1" : "");
  // Keeping is the default, so only off is written; on removes the element, which an older
  // updater (that keeps nothing) and a newer one (that keeps) both read as before.
  if (changes.keepPrevious) SetOrRemove(setting, schema::kKeepPrevious, *changes.keepPrevious ? "" : "0");
  if (changes.healthSeconds) {
    SetOrRemove(setting, schema::kHealthSeconds,
                *changes.healthSeconds == 0 ? "" : std::to_string(*changes.healthSeconds));
  }
  // The mirrors are a list: the old ones go, the new ones follow the other values in order.
  if (changes.mirrors) {
    for (pugi::xml_node mirror = ChildNoCase(setting, schema::kMirror); mirror;
         mirror = ChildNoCase(setting, schema::kMirror)) {
      setting.remove_child(mirror);
    }
    for (const std::string& url : *changes.mirrors) {
      setting.append_child(schema::kMirror).append_child(pugi::node_pcdata).set_value(url.c_str());
    }
  }
}

bool AddWithdrawn(pugi::xml_node update, const std::string& version) {
  pugi::xml_node setting = FindOrAppend(update, schema::kSetting);
  for (pugi::xml_node node : setting.children()) {
    if (node.type() == pugi::node_element && EqualsNoCaseAscii(node.name(), schema::kWithdrawn) &&
        TextOf(node) == version) {
      return false;
    }
  }
  setting.append_child(schema::kWithdrawn).append_child(pugi::node_pcdata).set_value(version.c_str());
  return true;
}

void FillLog(pugi::xml_node log, const std::string& notes) {
  RemoveChildren(log);
  if (notes.empty()) return;
  // The updater shows only the first text or CDATA child of Log. Notes that contain "]]>"
  // would need two CDATA sections, so they are stored as one escaped text node instead,
  // which reads back as the same characters.
  const bool fitsCdata = notes.find("]]>") == std::string::npos;
  log.append_child(fitsCdata ? pugi::node_cdata : pugi::node_pcdata).set_value(notes.c_str());
}

void FillFiles(pugi::xml_node list, const std::vector<PublishedFile>& files) {
  RemoveChildren(list);
  for (const PublishedFile& file : files) {
    pugi::xml_node node = list.append_child(schema::kFile);
    node.append_attribute(schema::kName).set_value(file.name.c_str());
    if (!file.link.empty()) {
      node.append_attribute(schema::kLink).set_value(file.link.c_str());
      continue;
    }
    node.append_attribute(schema::kHash).set_value(file.hash.c_str());
    if (!file.sha256.empty()) node.append_attribute(schema::kSha256).set_value(file.sha256.c_str());
    node.append_attribute(schema::kSize).set_value(std::to_string(file.size).c_str());
    if (file.zsize > 0) {
      node.append_attribute(schema::kZsize).set_value(std::to_string(file.zsize).c_str());
      if (!file.zsha256.empty()) node.append_attribute(schema::kZsha256).set_value(file.zsha256.c_str());
    }
    if (file.mode) node.append_attribute(schema::kMode).set_value(FormatMode(static_cast<uint16_t>(*file.mode & 0777)).c_str());
    for (const PatchRef& patch : file.patches) {
      pugi::xml_node child = node.append_child(schema::kPatch);
      child.append_attribute(schema::kFrom).set_value(patch.from.c_str());
      child.append_attribute(schema::kSize).set_value(std::to_string(patch.size).c_str());
      child.append_attribute(schema::kHash).set_value(patch.hash.c_str());
      if (!patch.sha256.empty()) child.append_attribute(schema::kSha256).set_value(patch.sha256.c_str());
    }
  }
}

std::string VersionAttribute(pugi::xml_node node) { return AttributeNoCase(node, schema::kVersion).value(); }

VersionBlock FindVersionBlock(pugi::xml_node update, const std::string& version,
                              const std::string& mainVersion) {
  VersionBlock block;
  block.version = version;
  pugi::xml_node* slots[] = {&block.log, &block.files, &block.removed};
  for (pugi::xml_node child : update.children()) {
    const int kind = ElementKind(child);
    if (kind >= 0 && !*slots[kind] && !version.empty() &&
        VersionAttribute(child) == version) {
      *slots[kind] = child;
    }
  }
  if (block.files || version.empty() || version != mainVersion) return block;
  for (pugi::xml_node child : update.children()) {
    const int kind = ElementKind(child);
    if (kind >= 0 && !*slots[kind] && !AttributeNoCase(child, schema::kVersion)) {
      *slots[kind] = child;
    }
  }
  return block;
}

void WriteVersionBlocks(pugi::xml_node update, const VersionBlock& main,
                        const std::vector<VersionBlock>& others) {
  // The carried elements may be among those rewritten below: copied aside first.
  pugi::xml_document stash;
  auto keep = [&](pugi::xml_node node) { return node ? stash.append_copy(node) : pugi::xml_node(); };
  struct Parts {
    std::string version;
    pugi::xml_node log, files, removed;
    const VersionBlock* block;
  };
  std::vector<Parts> parts;
  std::vector<const VersionBlock*> blocks{&main};
  for (const VersionBlock& other : others) blocks.push_back(&other);
  for (const VersionBlock* block : blocks) {
    parts.push_back({block->version, keep(block->log), keep(block->files), keep(block->removed), block});
  }

  // The main version's Log and Files keep their places; every other such element goes.
  pugi::xml_node mainLog, mainFiles;
  std::vector<pugi::xml_node> drop;
  for (pugi::xml_node child : update.children()) {
    const int kind = ElementKind(child);
    if (kind < 0) continue;
    const bool attributed = AttributeNoCase(child, schema::kVersion);
    if (kind == 0 && !attributed && !mainLog) {
      mainLog = child;
    } else if (kind == 1 && !attributed && !mainFiles) {
      mainFiles = child;
    } else {
      drop.push_back(child);
    }
  }
  for (pugi::xml_node node : drop) update.remove_child(node);

  // Gives element (made at the end of Update when null) the block's own value, or a copy of
  // the carried node's content; with neither, the element goes.
  auto place = [&](pugi::xml_node& element, const char* name, bool made, pugi::xml_node carried) {
    if (!made && !carried) {
      if (element) update.remove_child(element);
      element = pugi::xml_node();
      return false;
    }
    if (!element) element = update.append_child(name);
    if (!made) {
      RemoveChildren(element);
      for (pugi::xml_node child : carried.children()) element.append_copy(child);
    }
    return made;
  };
  auto writeBlock = [&](const Parts& part, pugi::xml_node& log, pugi::xml_node& files,
                        bool attribute) {
    const VersionBlock& block = *part.block;
    if (place(log, schema::kLog, block.notes.has_value(), part.log)) FillLog(log, *block.notes);
    if (place(files, schema::kFiles, block.list.has_value(), part.files)) FillFiles(files, *block.list);
    pugi::xml_node removed;
    // The installation's key is never written into a Removed list, not even carried from a
    // manifest that had it there: an updater that knows no better would delete it.
    std::vector<pugi::xml_node> carried;
    for (pugi::xml_node child : part.removed.children()) {
      if (!IsKeyFile(AttributeNoCase(child, schema::kName).value())) carried.push_back(child);
    }
    std::vector<RemovedFile> computed;
    if (block.removedList) {
      for (const RemovedFile& file : *block.removedList) {
        if (!IsKeyFile(file.name)) computed.push_back(file);
      }
    }
    const bool anyRemoved = block.removedList ? !computed.empty() : !carried.empty();
    if (anyRemoved) {
      removed = files ? update.insert_child_after(schema::kRemoved, files) : update.append_child(schema::kRemoved);
      if (block.removedList) {
        for (const RemovedFile& file : computed) {
          pugi::xml_node node = removed.append_child(schema::kFile);
          node.append_attribute(schema::kName).set_value(file.name.c_str());
          node.append_attribute(schema::kHash).set_value(file.hash.c_str());
        }
      } else {
        for (pugi::xml_node child : carried) removed.append_copy(child);
      }
    }
    if (!attribute) return;
    for (pugi::xml_node node : {log, files, removed}) {
      if (node) node.prepend_attribute(schema::kVersion).set_value(part.version.c_str());
    }
  };
  writeBlock(parts.front(), mainLog, mainFiles, false);
  for (size_t i = 1; i < parts.size(); ++i) {
    pugi::xml_node log, files;
    writeBlock(parts[i], log, files, true);
  }
}

void SetExpires(pugi::xml_node update, const std::string& utcTime) {
  SetText(FindOrAppend(update, schema::kSetting), schema::kExpires, utcTime);
}

void AddMissingDigest(pugi::xml_node entry, const std::string& sha256, uint64_t size) {
  if (!AttributeNoCase(entry, schema::kSha256)) entry.append_attribute(schema::kSha256).set_value(sha256.c_str());
  if (!AttributeNoCase(entry, schema::kSize)) {
    entry.append_attribute(schema::kSize).set_value(std::to_string(size).c_str());
  }
}

std::string SerializeManifest(const pugi::xml_document& doc) {
  StringWriter writer;
  doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
  return std::move(writer.text);
}

}  // namespace velquin::publish
