#include "publish/Commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/Manifest.h"
#include "core/Version.h"
#include "platform/FileSystem.h"
#include "publish/ManifestWrite.h"
#include "publish/ServerCheck.h"
#include "publish/ServerReleases.h"

namespace velquin::publish {
namespace {

// The newest of candidates older than version that is not withdrawn; none when there is none.
std::optional<std::string> NewestBefore(const std::vector<std::string>& candidates, const std::string& version,
                                        const std::vector<std::string>& withdrawn) {
  std::optional<std::string> newest;
  for (const std::string& candidate : candidates) {
    if (std::find(withdrawn.begin(), withdrawn.end(), candidate) != withdrawn.end()) continue;
    if (!IsNewerVersion(candidate, version)) continue;  // not older than version
    if (!newest || IsNewerVersion(*newest, candidate)) newest = candidate;
  }
  return newest;
}

}  // namespace

int RunWithdraw(const std::string& serverDir, const std::string& version, const SigningOptions& signing) {
  const std::string manifestPath = serverDir + "/version.xml";
  if (!PathExists(manifestPath)) return FailCommand("no manifest at " + manifestPath);
  if (const Expected<void> stays = CheckSignedStaysSigned(serverDir, signing); !stays) {
    return FailCommand(stays.problem().what);
  }
  pugi::xml_document doc;
  std::string error;
  if (!ReadManifestFile(manifestPath, doc, error)) return FailCommand(error);
  const ManifestSettings settings = ReadSettings(doc);

  // What the tool knows as published: the version folders on the server and the versions the
  // manifest offers (set --force may offer one whose folder is gone). Versions are compared
  // as written, as the folders and the updater's URLs name them.
  std::vector<std::string> published;
  if (!VersionsOnServer(serverDir, published, error)) return FailCommand(error);
  for (const std::string* offered : {&settings.mainVersion, &settings.grayVersion, &settings.preVersion}) {
    if (!offered->empty() && std::find(published.begin(), published.end(), *offered) == published.end()) {
      published.push_back(*offered);
    }
  }
  if (std::find(published.begin(), published.end(), version) == published.end()) {
    return FailCommand("version " + version + " is not published in " + serverDir +
                       ": no channel offers it and there is no " + serverDir + "/" + version +
                       "/; nothing changed");
  }

  std::vector<std::string> withdrawn = settings.withdrawn;
  withdrawn.push_back(version);
  // The main channel first: a gray or pre-release version no newer than the main version it
  // falls back beside would never be chosen, so that channel is switched off instead.
  SettingChanges changes;
  std::vector<std::string> moves;
  std::string main = settings.mainVersion;
  if (main == version) {
    const std::optional<std::string> before = NewestBefore(published, version, withdrawn);
    if (!before) {
      return FailCommand("MainVersion " + version + " has no published version before it that is not " +
                         "withdrawn, so installations would be offered nothing; publish a fixed release " +
                         "with a newer version instead; nothing changed");
    }
    main = *before;
    changes.mainVersion = main;
    moves.push_back("MainVersion: " + version + " -> " + main);
  }
  const std::tuple<const char*, const std::string*, std::optional<std::string>*> others[] = {
      {schema::kGrayVersion, &settings.grayVersion, &changes.grayVersion},
      {schema::kPreVersion, &settings.preVersion, &changes.preVersion}};
  for (const auto& [element, offered, change] : others) {
    if (*offered != version) continue;
    const std::optional<std::string> before = NewestBefore(published, version, withdrawn);
    if (!before) {
      return FailCommand(std::string(element) + " " + version + " has no published version before it that " +
                         "is not withdrawn; nothing changed");
    }
    if (IsNewerVersion(main, *before)) {
      *change = *before;
      moves.push_back(std::string(element) + ": " + version + " -> " + *before);
    } else {
      *change = std::string();
      moves.push_back(std::string(element) + ": " + version + " -> none (" + *before +
                      " is no newer than MainVersion " + main + ")");
    }
  }

  const pugi::xml_node update = ChildNoCase(doc, schema::kUpdate);
  ApplySettings(update, changes);
  const bool added = AddWithdrawn(update, version);
  if (!added && moves.empty()) {
    std::printf("%s is already withdrawn in %s; nothing changed\n", version.c_str(), manifestPath.c_str());
    return 0;
  }

  std::optional<trust::SecretKey> key;
  if (signing.keyFile) {
    key = LoadSigningKey(*signing.keyFile, error);
    if (!key) return FailCommand(error);
  }
  if (const Expected<void> arranged = ArrangeVersions(doc, settings.mainVersion, serverDir, {}, nullptr);
      !arranged) {
    return FailCommand(arranged.problem().what);
  }
  // The version a channel falls back to must be whole on the server, as set requires.
  const ServerCheckResult look = CheckAgainstServer(doc, serverDir, {/*hashFiles=*/false, false});
  if (!look.problems.empty()) {
    for (const std::string& line : look.problems) std::fprintf(stderr, "velquin-publish: %s\n", line.c_str());
    return FailCommand(manifestPath + " was not changed: check would fail after the withdrawal");
  }
  if (const Expected<void> saved = SaveManifest(doc, serverDir, key, signing.expiresInDays); !saved) {
    return FailCommand(saved.problem().what);
  }
  NoteEmptyGrayRange(doc);
  if (!key) {
    std::fprintf(stderr,
                 "velquin-publish: warning: installations ignore Withdrawn unless the manifest is signed; "
                 "sign it (velquin-publish sign %s --key ...)\n",
                 serverDir.c_str());
  }
  for (const std::string& line : moves) std::printf("%s\n", line.c_str());
  std::printf("withdrew %s in %s\n", version.c_str(), manifestPath.c_str());
  return 0;
}

}  // namespace velquin::publish
