// The three commands of velquin-publish, called with arguments that are already checked for
// form. Each returns the process exit code: 0 success, 1 failure (the message is printed).
// Main thread only.
#pragma once

#include <optional>
#include <string>

#include "publish/ManifestEdit.h"

namespace velquin::publish {

struct BuildOptions {
  std::string releaseDir;
  std::string version;
  std::string outDir;
  std::optional<std::string> notesFile;
  SettingChanges settings;  // gray and pre-release values; build sets the main version itself
};

int RunBuild(const BuildOptions& options);
int RunSet(const std::string& serverDir, const SettingChanges& changes);
int RunCheck(const std::string& serverDir);

}  // namespace velquin::publish
