#include "publish/ManifestEdit.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/Manifest.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"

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
  if (!ChildNoCase(doc, "Update")) {
    error = path + " has no Update root element";
    return false;
  }
  return true;
}

pugi::xml_node EnsureUpdate(pugi::xml_document& doc) {
  pugi::xml_node update = ChildNoCase(doc, "Update");
  if (!update) update = doc.append_child("Update");
  FindOrAppend(update, "Setting");
  return update;
}

void ApplySettings(pugi::xml_node update, const SettingChanges& changes) {
  pugi::xml_node setting = FindOrAppend(update, "Setting");
  // Elements a new manifest gets are appended in this order.
  if (changes.mainVersion) SetText(setting, "MainVersion", *changes.mainVersion);
  if (changes.grayVersion) SetOrRemove(setting, "GrayVersion", *changes.grayVersion);
  if (changes.grayMin) SetText(setting, "GrayMin", std::to_string(*changes.grayMin));
  if (changes.grayMax) SetText(setting, "GrayMax", std::to_string(*changes.grayMax));
  if (changes.preVersion) SetOrRemove(setting, "PreVersion", *changes.preVersion);
}

void ReplaceLog(pugi::xml_node update, const std::string& notes) {
  pugi::xml_node log = FindOrAppend(update, "Log");
  RemoveChildren(log);
  if (notes.empty()) return;
  // The updater shows only the first text or CDATA child of Log. Notes that contain "]]>"
  // would need two CDATA sections, so they are stored as one escaped text node instead,
  // which reads back as the same characters.
  const bool fitsCdata = notes.find("]]>") == std::string::npos;
  log.append_child(fitsCdata ? pugi::node_cdata : pugi::node_pcdata).set_value(notes.c_str());
}

void ReplaceFiles(pugi::xml_node update, const std::vector<PublishedFile>& files) {
  pugi::xml_node list = FindOrAppend(update, "Files");
  RemoveChildren(list);
  for (const PublishedFile& file : files) {
    pugi::xml_node node = list.append_child("File");
    node.append_attribute("name").set_value(file.name.c_str());
    node.append_attribute("hash").set_value(file.hash.c_str());
    if (!file.sha256.empty()) node.append_attribute("sha256").set_value(file.sha256.c_str());
    node.append_attribute("size").set_value(std::to_string(file.size).c_str());
  }
}

void SetExpires(pugi::xml_node update, const std::string& utcTime) {
  SetText(FindOrAppend(update, "Setting"), "Expires", utcTime);
}

void AddMissingDigest(pugi::xml_node entry, const std::string& sha256, uint64_t size) {
  if (!AttributeNoCase(entry, "sha256")) entry.append_attribute("sha256").set_value(sha256.c_str());
  if (!AttributeNoCase(entry, "size")) {
    entry.append_attribute("size").set_value(std::to_string(size).c_str());
  }
}

std::string SerializeManifest(const pugi::xml_document& doc) {
  StringWriter writer;
  doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
  return std::move(writer.text);
}

bool SaveManifestAtomically(const pugi::xml_document& doc, const std::string& dir,
                            std::string& error) {
  // Readable by everybody: the web server has to read it.
  const std::string target = dir + "/version.xml";
  const FileWriteResult saved = WriteFileAtomically(target, SerializeManifest(doc), 0644);
  if (saved) return true;
  switch (saved.failed) {
    case FileWriteResult::Step::Create: error = "cannot create a file in " + dir; break;
    case FileWriteResult::Step::Rename: error = "cannot replace " + target; break;
    case FileWriteResult::Step::SyncDirectory:
      error = "replaced " + target + " but cannot sync its directory";
      break;
    default: error = "cannot write " + saved.tempPath; break;
  }
  error += std::string(": ") + std::strerror(saved.error);
  return false;
}

}  // namespace velquin::publish
