// Editing and saving version.xml: the Setting values, the notes and the file list, written
// so that the updater's own reader gets them back unchanged. Any thread: plain functions; a
// document is used by one thread at a time.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velquin::publish {

// The Setting values one call changes; an unset member keeps what the manifest holds. An
// empty gray or pre-release version removes that element, which switches the release off.
struct SettingChanges {
  std::optional<std::string> mainVersion;
  std::optional<std::string> grayVersion;
  std::optional<uint32_t> grayMin;
  std::optional<uint32_t> grayMax;
  std::optional<std::string> preVersion;

  bool Empty() const {
    return !mainVersion && !grayVersion && !grayMin && !grayMax && !preVersion;
  }
};

struct PublishedFile {
  std::string name;    // relative, "/"-separated
  std::string hash;    // 32 lower-case hexadecimal digits
  std::string sha256;  // 64 lower-case hexadecimal digits; empty (and not written) unless signing
  uint64_t size = 0;
};

// The largest manifest read: one of a hundred thousand files is some 15 MB.
inline constexpr size_t kMaxManifestBytes = 256 << 20;

// Reads SERVERDIR/version.xml into doc with the updater's parser. False with a message when
// it cannot be read, is not well-formed, or its root element is not Update.
bool ReadManifestFile(const std::string& path, pugi::xml_document& doc, std::string& error);

// Gives the document an Update root with a Setting element when it has none (a new manifest)
// and returns the Update element.
pugi::xml_node EnsureUpdate(pugi::xml_document& doc);

// Changes the given Setting values in place; every other node stays as it was.
void ApplySettings(pugi::xml_node update, const SettingChanges& changes);

// Replaces the Log element's content with the notes, and the Files element's children with
// one File element per entry, in the given order.
void ReplaceLog(pugi::xml_node update, const std::string& notes);
void ReplaceFiles(pugi::xml_node update, const std::vector<PublishedFile>& files);

// Sets Setting/Expires (a signed manifest's end of validity), appending it when absent.
void SetExpires(pugi::xml_node update, const std::string& utcTime);

// Gives a Files entry the sha256 and size attributes it lacks; present ones stay as they are.
void AddMissingDigest(pugi::xml_node entry, const std::string& sha256, uint64_t size);

// The document's bytes as the manifest file holds them.
std::string SerializeManifest(const pugi::xml_document& doc);

// Replaces dir/version.xml with the document through WriteFileAtomically, so a reader sees
// the old manifest or the new one, never a part, and the new one survives a power cut. False
// with a message otherwise; unless the message says it was replaced, the old manifest is then
// untouched and the temporary file removed.
bool SaveManifestAtomically(const pugi::xml_document& doc, const std::string& dir,
                            std::string& error);

}  // namespace velquin::publish
