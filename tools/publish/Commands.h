// The commands of velquin-publish, called with arguments that are already checked for
// form, each in a file of its own (BuildCommand, SetCommand, CheckCommand, KeygenCommand,
// SignCommand, PruneCommand, WithdrawCommand). Each returns the process exit code: 0 success, 1 failure (the message is
// printed). Main thread only.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "publish/ManifestEdit.h"
#include "publish/Patch.h"
#include "publish/Signing.h"

namespace velquin::publish {

// Which version a build becomes: the main version, or a gray or pre-release beside it.
enum class Channel { Main, Gray, Pre };

struct BuildOptions {
  std::string releaseDir;
  std::string version;
  std::string outDir;
  std::optional<std::string> notesFile;
  SettingChanges settings;  // gray and pre-release values; build sets its own channel's itself
  SigningOptions signing;
  Channel channel = Channel::Main;
  bool followLinks = false;  // publish every link as what it names instead of as a link
  // Compressed copies (name + ".zst") beside the files that they make a tenth smaller.
  bool compress = true;
  // libzstd's level for them (kMinLevel to kMaxLevel), or 0 when --level is not given: each
  // file's level by its size (CopyLevelFor, Compress.h).
  int level = 0;
  // Patches (name + "." + MD5 + ".zpatch") from each older content of a changed file in the
  // newest patchFromLast older versions on the server, and in patchFrom, a release directory
  // that is not there. 0 and none: no patches (those an earlier build of V left are removed).
  unsigned patchFromLast = kDefaultPatchFromLast;
  std::optional<std::string> patchFrom;
  // --force: replace files of a version already published with other bytes.
  bool force = false;
};

struct SetOptions {
  SettingChanges changes;
  // Notes files for the main, gray and pre-release version as the settings leave them.
  std::optional<std::string> mainNotes;
  std::optional<std::string> grayNotes;
  std::optional<std::string> preNotes;
  bool force = false;  // write a setting that check would fail on
};

// Prints the message as the command's failure and gives the exit code for it.
inline int FailCommand(const std::string& message) {
  std::fprintf(stderr, "velquin-publish: %s\n", message.c_str());
  return 1;
}
// The text of errno, for a message.
inline std::string ErrnoText() { return std::strerror(errno); }

int RunBuild(const BuildOptions& options);
int RunSet(const std::string& serverDir, const SetOptions& options, const SigningOptions& signing = {});
// With a public key file, the manifest must also be signed by that key, carry an Expires that
// has not passed, and list sha256 and size for every entry.
int RunCheck(const std::string& serverDir, const std::optional<std::string>& publicKeyFile = {});
// Writes outDir/update-key.pub and outDir/update-key.sec (mode 0600); never overwrites.
int RunKeygen(const std::string& outDir, bool withPassword);
// Removes the release folders no channel offers beyond the newest keep of them (with their
// copies and patches), keeping those whose files an offered version's Removed list needs, and
// the manifest objects outside the current manifest's window; prints what it removed.
int RunPrune(const std::string& serverDir, unsigned keep);
// Signs the existing manifest again: Expires, missing sha256 and size, the signature.
int RunSign(const std::string& serverDir, const SigningOptions& signing);
// Takes a published version back: each channel offering it falls back to the newest
// published version before it that is not withdrawn (a gray or pre-release channel that would
// then offer nothing newer than the main version is switched off), and Setting lists it as
// Withdrawn, once. Refused, changing nothing, for a version that is not published or a channel
// with nothing to fall back to. Signed (and published) as set does.
int RunWithdraw(const std::string& serverDir, const std::string& version, const SigningOptions& signing);

}  // namespace velquin::publish
