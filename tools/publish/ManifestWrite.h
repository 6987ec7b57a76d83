// Writing the manifest after build or set changed it, the steps both commands share: the notes
// files read, every offered version given its own Log, Files and Removed, the manifest saved
// signed or not, and the word about a gray range nobody is in. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <pugixml.hpp>

#include "platform/Expected.h"
#include "publish/ManifestEdit.h"
#include "trust/Minisign.h"

namespace velquin::publish {

// A notes file (or pipe) as UTF-8 text that XML can store.
Expected<std::string> ReadNotes(const std::string& path);

// Gives every version the manifest offers after its settings changed its own Log, Files and
// Removed: the version just built (built, when given) as made, the others as the manifest
// held them (oldMain: its main version before the change), or, when it held no list for a
// version, listed from SERVERDIR/<V>/ with the Removed list the older releases there give.
// notes (by version) replaces a version's notes. A gray or pre-release version without a
// list or a directory gets no elements of its own (set --force); a main version without
// either keeps the elements it had. The problem when a list could not be read
// from the server.
Expected<void> ArrangeVersions(pugi::xml_document& doc, const std::string& oldMain,
                               const std::string& serverDir,
                               const std::map<std::string, std::string>& notes,
                               const VersionBlock* built);

// Writes the manifest, signed with the key when given.
Expected<void> SaveManifest(pugi::xml_document& doc, const std::string& serverDir,
                            const std::optional<trust::SecretKey>& key, uint32_t expiresInDays);

// A gray release nobody can get is allowed (it may be opened later), but worth a word on
// stderr.
void NoteEmptyGrayRange(const pugi::xml_document& doc);

}  // namespace velquin::publish
