/*
 * Applies the settings and notes of a set command to an existing version.xml. The document is read
 * into memory, edited there, rearranged by ArrangeVersions and compared with the server directory;
 * SaveManifest writes it only after those steps have passed. The signing key is loaded before the
 * comparison, so an unusable key ends the command early.
 */
#include "publish/Commands.h"

#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

#include "core/Manifest.h"
#include "platform/FileSystem.h"
#include "publish/ManifestWrite.h"
#include "publish/ServerCheck.h"

namespace velquin::publish {

int RunSet(const std::string& serverDir, const SetOptions& options, const SigningOptions& signing) {
  const SettingChanges& changes = options.changes;
  const std::string manifestPath = serverDir + "/version.xml";
  if (!PathExists(manifestPath)) return FailCommand("no manifest at " + manifestPath);
  if (const Expected<void> stays = CheckSignedStaysSigned(serverDir, signing); !stays) {
    return FailCommand(stays.problem().what);
  }
  pugi::xml_document doc;
  std::string error;
  if (!ReadManifestFile(manifestPath, doc, error)) return FailCommand(error);
  // Must be read before ApplySettings: a list without a version attribute belongs to the main
  // version, and after the change the document no longer says which version that was.
  const std::string oldMain = ReadSettings(doc).mainVersion;
  ApplySettings(ChildNoCase(doc, schema::kUpdate), changes);
  const ManifestSettings settings = ReadSettings(doc);

  std::map<std::string, std::string> notes;
  const std::tuple<const char*, const std::optional<std::string>*, const std::string*> notesFor[] = {
      {"--notes", &options.mainNotes, &settings.mainVersion},
      {"--gray-notes", &options.grayNotes, &settings.grayVersion},
      {"--pre-notes", &options.preNotes, &settings.preVersion}};
  // The versions come from the settings after the change, so --gray-version 1.2 with --gray-notes
  // F gives F to 1.2, not to the gray version offered before.
  for (const auto& [option, file, version] : notesFor) {
    if (!*file) continue;
    if (version->empty()) return FailCommand(std::string(option) + ": the manifest offers no such version");
    Expected<std::string> read = ReadNotes(**file);
    if (!read) return FailCommand(read.problem().what);
    const std::string& text = *read;
    // Two channels may offer the same version, which has one set of notes. The same text given
    // twice passes; a different one is refused rather than letting the last option win.
    if (auto [it, added] = notes.emplace(*version, text); !added && it->second != text) {
      return FailCommand(std::string(option) + ": version " + *version + " got other notes already");
    }
  }

  std::optional<trust::SecretKey> key;
  if (signing.keyFile) {
    key = LoadSigningKey(*signing.keyFile, error);
    if (!key) return FailCommand(error);
  }
  if (const Expected<void> arranged = ArrangeVersions(doc, oldMain, serverDir, notes, nullptr); !arranged) {
    return FailCommand(arranged.problem().what);
  }
  // What check would find, short of reading every file: offered versions without their
  // directory, files missing there or of another size or mode.
  const ServerCheckResult look = CheckAgainstServer(doc, serverDir, {/*hashFiles=*/false, false});
  // With --force the problems do not stop the write; they are printed as notes once the manifest
  // is saved.
  if (!look.problems.empty() && !options.force) {
    for (const std::string& line : look.problems) {
      std::fprintf(stderr, "velquin-publish: %s\n", line.c_str());
    }
    return FailCommand(manifestPath + " was not changed: check would fail on this setting (--force writes it anyway)");
  }
  if (const Expected<void> saved = SaveManifest(doc, serverDir, key, signing.expiresInDays); !saved) {
    return FailCommand(saved.problem().what);
  }
  NoteEmptyGrayRange(doc);
  // An engaged but empty list comes from --no-mirrors, where the note would have no mirrors to
  // speak of.
  if (changes.mirrors && !changes.mirrors->empty() && !key) {
    std::fprintf(stderr, "velquin-publish: note: updaters use mirrors only from a signed manifest; "
                         "sign it (velquin-publish sign %s --key ...)\n", serverDir.c_str());
  }
  for (const std::string& line : look.problems) {
    std::fprintf(stderr, "velquin-publish: note: %s\n", line.c_str());
  }
  std::printf("updated %s\n", manifestPath.c_str());
  return 0;
}

}  // namespace velquin::publish
