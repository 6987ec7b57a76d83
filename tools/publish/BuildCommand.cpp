#include "publish/Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "core/Manifest.h"
#include "core/Md5.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "publish/Compress.h"
#include "publish/ManifestWrite.h"
#include "publish/Patch.h"
#include "publish/Progress.h"
#include "publish/PublishText.h"
#include "publish/ReleaseTree.h"
#include "publish/ServerReleases.h"
#include "trust/Sha256.h"

namespace velquin::publish {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBlock = 1 << 20;

// Copies source to target through a temporary file in the target's directory, hashing the
// bytes on the way, so the digest is that of the bytes on the server. The copy is durable
// before the manifest names it (see platform/DurableFile.h). With withSha256 (a signed
// manifest) the SHA-256 is computed too. The copy gets mode, which the caller makes readable by
// everybody: the web server has to read it.
bool CopyAndHash(const std::string& source, const std::string& target, mode_t mode,
                 Progress& progress, bool withSha256, PublishedFile& result, std::string& error) {
  FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) {
    error = "cannot read " + source + ": " + ErrnoText();
    return false;
  }
  std::string temp = target + ".velquin-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a file next to " + target + ": " + ErrnoText();
    std::fclose(in);
    return false;
  }
  Md5 md5;
  std::optional<trust::Sha256> sha256;
  if (withSha256) sha256.emplace();
  std::vector<char> block(kBlock);
  uint64_t size = 0;
  bool ok = fchmod(fd, mode) == 0;
  if (!ok) error = "cannot write " + temp + ": " + ErrnoText();
  while (ok) {
    const size_t n = std::fread(block.data(), 1, block.size(), in);
    if (n == 0) {
      if (std::ferror(in)) {
        ok = false;
        error = "cannot read " + source + ": " + ErrnoText();
      }
      break;
    }
    md5.Update(block.data(), n);
    if (sha256) sha256->Update(block.data(), n);
    if (!WriteAll(fd, std::string_view(block.data(), n))) {
      ok = false;
      error = "cannot write " + temp + ": " + ErrnoText();
    }
    size += n;
    progress.Add(n);
  }
  std::fclose(in);
  if (const FileWriteResult placed = ok ? SyncAndRename(fd, temp, target) : FileWriteResult();
      !placed) {
    ok = false;
    switch (placed.failed) {
      case FileWriteResult::Step::Rename: error = "cannot replace " + target; break;
      case FileWriteResult::Step::SyncDirectory:
        error = "cannot sync the directory of " + target;
        break;
      default: error = "cannot write " + temp; break;
    }
    error += std::string(": ") + std::strerror(placed.error);
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    error = "cannot write " + target + ": " + ErrnoText();
  }
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  result.hash = md5.HexDigest();
  if (sha256) {
    result.sha256 = sha256->HexDigest();
    if (result.sha256.empty()) {
      error = "cannot compute the SHA-256 of " + target;
      return false;
    }
  }
  result.size = size;
  return true;
}

// The output directory lies inside the release (then build would publish its own output).
bool OutputInsideRelease(const std::string& out, const std::string& release) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(out, ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(release, ec);
  return !ec && IsInside(a, b);
}

}  // namespace

int RunBuild(const BuildOptions& options) {
  const std::string& release = options.releaseDir;
  if (!PathExists(release)) return FailCommand("release directory " + release + " does not exist");
  if (!IsDirectory(release)) return FailCommand("release directory " + release + " is not a directory");
  if (PathExists(options.outDir) && !IsDirectory(options.outDir)) {
    return FailCommand("output " + options.outDir + " is not a directory");
  }
  if (OutputInsideRelease(options.outDir, release)) {
    return FailCommand("output directory " + options.outDir + " lies inside the release directory " +
                release);
  }

  if (options.patchFrom && !IsDirectory(*options.patchFrom)) {
    return FailCommand("--patch-from " + *options.patchFrom + " is not a directory");
  }

  std::string error;
  std::string notes;
  if (options.notesFile) {
    Expected<std::string> read = ReadNotes(*options.notesFile);
    if (!read) return FailCommand(read.problem().what);
    notes = std::move(*read);
  }

  // An existing manifest is read first: a broken one stops the build before anything is
  // copied, and its Setting values that this call does not change are kept.
  pugi::xml_document doc;
  const std::string manifestPath = options.outDir + "/version.xml";
  const bool newManifest = !PathExists(manifestPath);
  if (!newManifest && !ReadManifestFile(manifestPath, doc, error)) {
    return FailCommand(error + "; fix or remove it first");
  }
  const std::string oldMain = ReadSettings(doc).mainVersion;
  if (options.channel != Channel::Main && oldMain.empty()) {
    return FailCommand(std::string("a ") + (options.channel == Channel::Gray ? "gray" : "pre-") +
                "release is offered beside a main version, and " + manifestPath +
                " has none; build the main release first");
  }

  if (const Expected<void> stays = CheckSignedStaysSigned(options.outDir, options.signing); !stays) {
    return FailCommand(stays.problem().what);
  }
  // The key is read (and its password asked) before anything is copied.
  std::optional<trust::SecretKey> key;
  if (options.signing.keyFile) {
    key = LoadSigningKey(*options.signing.keyFile, error);
    if (!key) return FailCommand(error);
  }

  Tree tree;
  if (!ReadTree(release, {options.followLinks}, tree, error)) return FailCommand(error);
  for (const std::string& name : tree.skipped) {
    std::fprintf(stderr, "velquin-publish: skipping %s: not a regular file\n", name.c_str());
  }
  bool namesOk = tree.refusals.empty();
  for (const Refusal& refusal : tree.refusals) {
    std::fprintf(stderr, "velquin-publish: release file \"%s\" %s\n", refusal.name.c_str(),
                 refusal.why.c_str());
  }
  for (const TreeEntry& file : tree.entries) {
    const std::string problem = ReleaseNameProblem(file.name);
    if (problem.empty()) continue;
    std::fprintf(stderr, "velquin-publish: release file \"%s\" %s\n", file.name.c_str(),
                 problem.c_str());
    namesOk = false;
  }
  if (!namesOk) return FailCommand("nothing published");
  // The installation's key may change with a release, never go or break: whatever the options.
  if (const Expected<void> keyKept = CheckReleaseKey(options.outDir, options.version, tree); !keyKept) {
    return FailCommand(keyKept.problem().what + "; nothing published");
  }

  // A published version is never changed in place: a CDN, a proxy or a mirror keeps the old
  // bytes under the same URL, and installations get a mixture that fails its digests.
  if (const std::vector<std::string> changed = ChangedInPlace(options.outDir + "/" + options.version, tree);
      !changed.empty()) {
    for (const std::string& name : changed) {
      std::fprintf(stderr, "velquin-publish: %s/%s/%s is published with other bytes\n", options.outDir.c_str(),
                   options.version.c_str(), name.c_str());
    }
    if (!options.force) {
      return FailCommand("version " + options.version +
                         " is already published with other files, which caches may keep serving; "
                         "publish a new version number (--force replaces them anyway); nothing published");
    }
    std::fprintf(stderr,
                 "velquin-publish: warning: --force: replacing files of the published version %s; caches, "
                 "proxies and mirrors may go on serving the old bytes under the same names\n",
                 options.version.c_str());
  }

  // CreateDirectoryTree leaves no reliable errno, so the messages name the path only.
  if (!CreateDirectoryTree(options.outDir)) {
    return FailCommand("cannot create output directory " + options.outDir);
  }
  if (access(options.outDir.c_str(), W_OK) != 0) {
    return FailCommand("output directory " + options.outDir + " is not writable");
  }
  const std::string versionDir = options.outDir + "/" + options.version;
  if (!CreateDirectoryTree(versionDir)) return FailCommand("cannot create directory " + versionDir);
  uint64_t total = 0;
  for (const TreeEntry& file : tree.entries) total += file.size;

  const std::set<std::string> namesWithMode = NamesListedWithMode(ChildNoCase(doc, schema::kUpdate));
  std::vector<PublishedFile> published;
  {
    Progress progress(total);
    for (const TreeEntry& file : tree.entries) {
      PublishedFile result;
      result.name = file.name;
      // A link to a directory is an entry only; updaters that know no links cannot use it.
      if (!file.linkToDirectory) {
        const std::string target = versionDir + "/" + file.name;
        const size_t slash = target.rfind('/');
        if (!CreateDirectoryTree(target.substr(0, slash))) {
          progress.Finish();
          return FailCommand("cannot create directory " + target.substr(0, slash) +
                      "; version.xml was not changed");
        }
        // A link's copy is what updaters that know no links install in its place.
        if (!CopyAndHash(file.source, target, (file.link.empty() ? file.mode : kPlainFileMode) | 0444,
                         progress, key.has_value() && file.link.empty(), result, error)) {
          progress.Finish();
          return FailCommand(error + "; version.xml was not changed");
        }
      }
      if (file.link.empty()) {
        result.mode = ModeToList(file.mode, namesWithMode.count(file.name) != 0);
      } else {
        result = PublishedFile{};
        result.name = file.name;
        result.link = file.link;
      }
      published.push_back(std::move(result));
    }
  }
  const Expected<CompressionTotals> compressed =
      MakeCompressedCopies(versionDir, published, options.compress, options.level, key.has_value());
  if (!compressed) return FailCommand(compressed.problem().what + "; version.xml was not changed");
  const CompressionTotals& compression = *compressed;
  const Expected<PatchTotals> patched =
      MakeFilePatches({options.outDir, options.version, options.patchFromLast, options.patchFrom},
                      versionDir, published, key.has_value());
  if (!patched) return FailCommand(patched.problem().what + "; version.xml was not changed");
  const PatchTotals& patches = *patched;
  VersionBlock built;
  built.version = options.version;
  built.notes = notes;
  built.removedList.emplace();
  if (!ComputeRemoved(options.outDir, options.version, published, *built.removedList, error)) {
    return FailCommand(error + "; version.xml was not changed");
  }
  built.list = std::move(published);

  pugi::xml_node update = EnsureUpdate(doc);
  SettingChanges changes = options.settings;
  // A new manifest installs all or nothing unless --no-atomic says otherwise. An existing one
  // keeps what it says, as for every Setting value: a publisher who chose file by file (or
  // whose manifest predates the default) is not switched over by the next release.
  if (newManifest && !changes.atomic) changes.atomic = true;
  switch (options.channel) {
    case Channel::Main: changes.mainVersion = options.version; break;
    case Channel::Gray: changes.grayVersion = options.version; break;
    case Channel::Pre: changes.preVersion = options.version; break;
  }
  ApplySettings(update, changes);
  if (const Expected<void> arranged = ArrangeVersions(doc, oldMain, options.outDir, {}, &built); !arranged) {
    return FailCommand(arranged.problem().what);
  }
  if (const Expected<void> saved = SaveManifest(doc, options.outDir, key, options.signing.expiresInDays);
      !saved) {
    return FailCommand(saved.problem().what);
  }
  NoteEmptyGrayRange(doc);

  uint64_t bytes = 0;
  size_t files = 0;
  for (const PublishedFile& file : *built.list) {
    bytes += file.size;
    files += file.link.empty() ? 1 : 0;
  }
  const size_t links = built.list->size() - files;
  std::printf("published %s: %s, %llu bytes in %s%s\n", options.version.c_str(),
              CountOf(files, "file").c_str(), static_cast<unsigned long long>(bytes),
              versionDir.c_str(), links == 0 ? "" : (", " + CountOf(links, "link")).c_str());
  if (!built.removedList->empty()) {
    std::printf("files removed since earlier releases: %zu\n", built.removedList->size());
  }
  if (compression.files > 0) {
    std::printf("compressed copies: %s, %llu bytes for %llu\n",
                CountOf(compression.files, "file").c_str(),
                static_cast<unsigned long long>(compression.zbytes),
                static_cast<unsigned long long>(compression.bytes));
  }
  if (patches.patches > 0) {
    std::printf("patches: %zu for %s, %llu bytes%s\n", patches.patches,
                CountOf(patches.files, "file").c_str(),
                static_cast<unsigned long long>(patches.bytes),
                patches.fromOutside == 0
                    ? ""
                    : (" (" + std::to_string(patches.fromOutside) + " from " + *options.patchFrom +
                       " only, which check cannot apply)").c_str());
  }
  return 0;
}

}  // namespace velquin::publish
