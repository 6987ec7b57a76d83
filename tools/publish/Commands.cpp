#include "publish/Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "publish/Compress.h"
#include "publish/Patch.h"
#include "publish/Progress.h"
#include "publish/PublishText.h"
#include "publish/ReleaseTree.h"
#include "publish/ServerCheck.h"
#include "publish/ServerReleases.h"
#include "core/Manifest.h"
#include "core/Md5.h"
#include "core/ValueForms.h"
#include "publish/Password.h"
#include "trust/Crypto.h"
#include "trust/Minisign.h"
#include "trust/Sha256.h"

namespace velquin::publish {
namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 1 << 20;
// Notes are a page of text or a few.
constexpr size_t kMaxNotesBytes = 16 << 20;

int Fail(const std::string& message) {
  std::fprintf(stderr, "velquin-publish: %s\n", message.c_str());
  return 1;
}

std::string ErrnoText() { return std::strerror(errno); }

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

bool IsInside(const std::string& inner, const std::string& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  const fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  auto [end, unused] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end();
}

// A gray release nobody can get is allowed (it may be opened later), but worth a word.
void NoteEmptyGrayRange(const pugi::xml_document& doc) {
  const ManifestSettings settings = ReadSettings(doc);
  if (settings.grayVersion.empty() || uint64_t{settings.grayMin} + 1 < settings.grayMax) return;
  std::fprintf(stderr,
               "velquin-publish: note: no gray id lies between GrayMin %u and GrayMax %u, so no "
               "installation gets GrayVersion %s\n",
               settings.grayMin, settings.grayMax, settings.grayVersion.c_str());
}

// Reads a notes file (or pipe) as UTF-8 text. False with a message.
bool ReadNotes(const std::string& path, std::string& notes, std::string& error) {
  // The notes may come from a pipe (--notes <(...)) as well as from a file.
  std::optional<std::string> read = ReadWholeFile(path, kMaxNotesBytes, ReadFrom::AnyFile);
  if (!read) {
    error = "cannot read notes file " + path + ": " + ErrnoText();
    return false;
  }
  if (!IsXmlText(*read)) {
    error = "notes file " + path + " is not UTF-8 text (or holds control characters XML cannot store)";
    return false;
  }
  notes = std::move(*read);
  return true;
}

// The versions the settings offer, main first, each once.
std::vector<std::string> OfferedVersions(const ManifestSettings& settings) {
  std::vector<std::string> versions;
  for (const std::string* version : {&settings.mainVersion, &settings.grayVersion, &settings.preVersion}) {
    if (!version->empty() && std::find(versions.begin(), versions.end(), *version) == versions.end()) {
      versions.push_back(*version);
    }
  }
  return versions;
}

// Gives every version the manifest offers after its settings changed its own Log, Files and
// Removed: the version just built (built, when given) as made, the others as the manifest
// held them (oldMain: its main version before the change), or, when it held no list for a
// version, listed from SERVERDIR/<V>/ with the Removed list the older releases there give.
// notes (by version) replaces a version's notes. A gray or pre-release version without a
// list or a directory gets no elements of its own (set --force); a main version without
// either keeps the elements it had. False with a message.
bool ArrangeVersions(pugi::xml_document& doc, const std::string& oldMain, const std::string& serverDir,
                     const std::map<std::string, std::string>& notes, const VersionBlock* built,
                     std::string& error) {
  const pugi::xml_node update = ChildNoCase(doc, "Update");
  const ManifestSettings settings = ReadSettings(doc);
  const std::set<std::string> namesWithMode = NamesListedWithMode(update);
  std::vector<VersionBlock> blocks;
  for (const std::string& version : OfferedVersions(settings)) {
    const bool isMain = version == settings.mainVersion;
    VersionBlock block;
    if (built != nullptr && built->version == version) {
      block = *built;
    } else {
      block = FindVersionBlock(update, version, oldMain);
      if (!block.files && IsVersionText(version) && IsDirectory(serverDir + "/" + version)) {
        std::vector<PublishedFile> list;
        std::vector<RemovedFile> removed;
        if (!ListFromServer(serverDir, version, namesWithMode, list, error) ||
            !ComputeRemoved(serverDir, version, list, removed, error)) {
          return false;
        }
        std::fprintf(stderr, "velquin-publish: note: the list of %s was read from %s/%s/\n",
                     version.c_str(), serverDir.c_str(), version.c_str());
        block.list = std::move(list);
        block.removedList = std::move(removed);
        // Without notes of its own it would show the main version's.
        if (!block.log) block.notes = std::string();
      } else if (!block.files && isMain) {
        block = FindVersionBlock(update, oldMain, oldMain);
      } else if (!block.files) {
        continue;
      }
    }
    block.version = version;
    if (auto it = notes.find(version); it != notes.end()) block.notes = it->second;
    blocks.push_back(std::move(block));
  }
  if (blocks.empty()) return true;  // no main version: nothing to arrange (check says so)
  const VersionBlock main = std::move(blocks.front());
  blocks.erase(blocks.begin());
  WriteVersionBlocks(update, main, blocks);
  return true;
}

// Writes the manifest, signed with the key when given; false with a message.
bool SaveManifest(pugi::xml_document& doc, const std::string& serverDir,
                  const std::optional<trust::SecretKey>& key, uint32_t expiresInDays,
                  std::string& error) {
  if (key) {
    return PrepareForSigning(doc, serverDir, expiresInDays, error) &&
           SaveSignedManifest(doc, serverDir, *key, error);
  }
  if (!SaveManifestAtomically(doc, serverDir, error)) return false;
  NoteStaleSignature(serverDir);
  return true;
}

struct CompressionTotals {
  size_t files = 0;
  uint64_t bytes = 0;   // of the files that have a copy
  uint64_t zbytes = 0;  // of their copies
};

// Puts a compressed copy beside each published file that it makes a tenth smaller (on every
// core) and lists its size, and its SHA-256 when signing; removes the copies an earlier build
// of the version left where none is made now. A name whose copy would take a name the release
// itself holds gets none. False with a message.
bool MakeCompressedCopies(const BuildOptions& options, const std::string& versionDir,
                          std::vector<PublishedFile>& published, bool withSha256,
                          CompressionTotals& totals, std::string& error) {
  std::set<std::string> names;
  for (const PublishedFile& file : published) names.insert(file.name);
  auto nameTaken = [&](const std::string& name) {
    const auto it = names.lower_bound(name);
    return it != names.end() && (*it == name || it->starts_with(name + "/"));
  };
  std::vector<CompressJob> jobs;
  std::vector<PublishedFile*> owners;
  for (PublishedFile& file : published) {
    if (!file.link.empty() || nameTaken(file.name + std::string(kCompressedSuffix))) continue;
    const std::string path = versionDir + "/" + file.name;
    if (!options.compress) {
      if (!RemoveCompressedCopy(path, error)) return false;
      continue;
    }
    CompressJob job;
    job.path = path;
    job.size = file.size;
    job.withSha256 = withSha256;
    jobs.push_back(std::move(job));
    owners.push_back(&file);
  }
  const bool ok = CompressAll(jobs, options.level);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].error.empty()) {
      if (error.empty()) error = jobs[i].error;
      continue;
    }
    if (!jobs[i].kept) continue;
    owners[i]->zsize = jobs[i].zsize;
    owners[i]->zsha256 = jobs[i].zsha256;
    ++totals.files;
    totals.bytes += jobs[i].size;
    totals.zbytes += jobs[i].zsize;
  }
  return ok;
}

struct PatchTotals {
  size_t patches = 0;
  size_t files = 0;     // that have at least one
  uint64_t bytes = 0;   // of the patches
  size_t fromOutside = 0;  // made from --patch-from only
};

// One place build takes older files from: an older version's directory on the server or the
// --patch-from directory, its files by name.
struct PatchSource {
  std::string root;
  bool onServer = true;
  std::map<std::string, std::string> files;  // name -> path of its bytes
};

bool ReadPatchSource(const std::string& root, bool onServer, PatchSource& source, std::string& error) {
  Tree tree;
  if (!ReadTree(root, {}, tree, error)) return false;
  source.root = root;
  source.onServer = onServer;
  // What was refused there is no file an installation got; links have their target's entry,
  // and build's own outputs are no files of that release.
  const std::set<std::string> outputs = BuildOutputsIn(tree);
  for (const TreeEntry& entry : tree.entries) {
    if (entry.link.empty() && entry.size > 0 && outputs.count(entry.name) == 0) {
      source.files.emplace(entry.name, entry.source);
    }
  }
  return true;
}

// Puts a patch beside each changed file for every distinct older content of it in the sources
// (on every core) and lists it, when it is smaller than the compressed copy or, without one,
// the file; removes the patches an earlier build of the version left that are not made now.
// A patch whose name the release itself holds is not made. False with a message.
bool MakeFilePatches(const BuildOptions& options, const std::string& versionDir,
                     std::vector<PublishedFile>& published, bool withSha256, PatchTotals& totals,
                     std::string& error) {
  std::vector<PatchSource> sources;
  if (options.patchFromLast > 0) {
    std::vector<std::string> older;
    if (!OlderVersions(options.outDir, options.version, older, error)) return false;
    if (older.size() > options.patchFromLast) older.resize(options.patchFromLast);
    for (const std::string& version : older) {
      sources.emplace_back();
      if (!ReadPatchSource(options.outDir + "/" + version, true, sources.back(), error)) return false;
    }
  }
  if (options.patchFrom) {
    sources.emplace_back();
    if (!ReadPatchSource(*options.patchFrom, false, sources.back(), error)) return false;
  }
  std::set<std::string> names;
  for (const PublishedFile& file : published) names.insert(file.name);

  std::map<std::string, std::string> md5Of;  // path -> MD5, each older file read once
  std::vector<PatchJob> jobs;
  std::vector<PublishedFile*> owners;
  std::vector<bool> onServer;
  for (PublishedFile& file : published) {
    if (!file.link.empty() || file.size == 0) continue;
    std::set<std::string> froms;
    for (const PatchSource& source : sources) {
      const auto found = source.files.find(file.name);
      if (found == source.files.end()) continue;
      auto [known, added] = md5Of.emplace(found->second, std::string());
      if (added) known->second = GetFileMd5(found->second);
      const std::string& from = known->second;
      if (from.empty()) {
        error = "cannot read " + found->second;
        return false;
      }
      // The same content in several older versions makes one patch; an unchanged file none.
      if (from == file.hash || names.count(PatchName(file.name, from)) != 0) continue;
      if (!froms.insert(from).second) {
        if (source.onServer) {
          for (size_t i = 0; i < jobs.size(); ++i) {
            if (owners[i] == &file && jobs[i].from == from) onServer[i] = true;
          }
        }
        continue;
      }
      PatchJob job;
      job.newPath = versionDir + "/" + file.name;
      job.newSize = file.size;
      job.oldPath = found->second;
      std::error_code ec;
      job.oldSize = std::filesystem::file_size(found->second, ec);
      job.from = from;
      job.limit = file.zsize > 0 ? file.zsize : file.size;
      job.withSha256 = withSha256;
      jobs.push_back(std::move(job));
      owners.push_back(&file);
      onServer.push_back(source.onServer);
    }
  }

  // Patches of these names that are no longer made go, wherever they were made from.
  std::set<std::string> making;
  for (size_t i = 0; i < jobs.size(); ++i) making.insert(PatchName(owners[i]->name, jobs[i].from));
  Tree tree;
  if (!ReadTree(versionDir, {}, tree, error)) return false;
  const size_t tail = 1 + 32 + kPatchSuffix.size();
  for (const TreeEntry& entry : tree.entries) {
    if (!entry.link.empty() || entry.name.size() <= tail || names.count(entry.name) != 0 ||
        making.count(entry.name) != 0) {
      continue;
    }
    const std::string file = entry.name.substr(0, entry.name.size() - tail);
    if (names.count(file) == 0 || !IsPatchNameOf(entry.name, file)) continue;
    const std::string stale = versionDir + "/" + entry.name;
    if (unlink(stale.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove the old " + stale + ": " + ErrnoText();
      return false;
    }
  }

  const bool ok = MakePatches(jobs);
  std::set<PublishedFile*> withPatches;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].error.empty()) {
      if (error.empty()) error = jobs[i].error;
      continue;
    }
    if (!jobs[i].kept) continue;
    owners[i]->patches.push_back({jobs[i].from, jobs[i].size, jobs[i].hash, jobs[i].sha256});
    withPatches.insert(owners[i]);
    ++totals.patches;
    totals.bytes += jobs[i].size;
    if (!onServer[i]) ++totals.fromOutside;
  }
  for (PublishedFile* file : withPatches) {
    std::sort(file->patches.begin(), file->patches.end(),
              [](const PatchRef& a, const PatchRef& b) { return a.from < b.from; });
  }
  totals.files = withPatches.size();
  return ok;
}

}  // namespace

int RunBuild(const BuildOptions& options) {
  const std::string& release = options.releaseDir;
  if (!PathExists(release)) return Fail("release directory " + release + " does not exist");
  if (!IsDirectory(release)) return Fail("release directory " + release + " is not a directory");
  if (PathExists(options.outDir) && !IsDirectory(options.outDir)) {
    return Fail("output " + options.outDir + " is not a directory");
  }
  if (IsInside(options.outDir, release)) {
    return Fail("output directory " + options.outDir + " lies inside the release directory " +
                release);
  }

  if (options.patchFrom && !IsDirectory(*options.patchFrom)) {
    return Fail("--patch-from " + *options.patchFrom + " is not a directory");
  }

  std::string error;
  std::string notes;
  if (options.notesFile && !ReadNotes(*options.notesFile, notes, error)) return Fail(error);

  // An existing manifest is read first: a broken one stops the build before anything is
  // copied, and its Setting values that this call does not change are kept.
  pugi::xml_document doc;
  const std::string manifestPath = options.outDir + "/version.xml";
  if (PathExists(manifestPath) && !ReadManifestFile(manifestPath, doc, error)) {
    return Fail(error + "; fix or remove it first");
  }
  const std::string oldMain = ReadSettings(doc).mainVersion;
  if (options.channel != Channel::Main && oldMain.empty()) {
    return Fail(std::string("a ") + (options.channel == Channel::Gray ? "gray" : "pre-") +
                "release is offered beside a main version, and " + manifestPath +
                " has none; build the main release first");
  }

  // The key is read (and its password asked) before anything is copied.
  std::optional<trust::SecretKey> key;
  if (options.signing.keyFile) {
    key = LoadSigningKey(*options.signing.keyFile, error);
    if (!key) return Fail(error);
  }

  Tree tree;
  if (!ReadTree(release, {options.followLinks}, tree, error)) return Fail(error);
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
  if (!namesOk) return Fail("nothing published");

  // CreateDirectoryTree leaves no reliable errno, so the messages name the path only.
  if (!CreateDirectoryTree(options.outDir)) {
    return Fail("cannot create output directory " + options.outDir);
  }
  if (access(options.outDir.c_str(), W_OK) != 0) {
    return Fail("output directory " + options.outDir + " is not writable");
  }
  const std::string versionDir = options.outDir + "/" + options.version;
  if (!CreateDirectoryTree(versionDir)) return Fail("cannot create directory " + versionDir);
  uint64_t total = 0;
  for (const TreeEntry& file : tree.entries) total += file.size;

  const std::set<std::string> namesWithMode = NamesListedWithMode(ChildNoCase(doc, "Update"));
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
          return Fail("cannot create directory " + target.substr(0, slash) +
                      "; version.xml was not changed");
        }
        // A link's copy is what updaters that know no links install in its place.
        if (!CopyAndHash(file.source, target, (file.link.empty() ? file.mode : kPlainFileMode) | 0444,
                         progress, key.has_value() && file.link.empty(), result, error)) {
          progress.Finish();
          return Fail(error + "; version.xml was not changed");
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
  CompressionTotals compression;
  if (!MakeCompressedCopies(options, versionDir, published, key.has_value(), compression, error)) {
    return Fail(error + "; version.xml was not changed");
  }
  PatchTotals patches;
  if (!MakeFilePatches(options, versionDir, published, key.has_value(), patches, error)) {
    return Fail(error + "; version.xml was not changed");
  }
  VersionBlock built;
  built.version = options.version;
  built.notes = notes;
  built.removedList.emplace();
  if (!ComputeRemoved(options.outDir, options.version, published, *built.removedList, error)) {
    return Fail(error + "; version.xml was not changed");
  }
  built.list = std::move(published);

  pugi::xml_node update = EnsureUpdate(doc);
  SettingChanges changes = options.settings;
  switch (options.channel) {
    case Channel::Main: changes.mainVersion = options.version; break;
    case Channel::Gray: changes.grayVersion = options.version; break;
    case Channel::Pre: changes.preVersion = options.version; break;
  }
  ApplySettings(update, changes);
  if (!ArrangeVersions(doc, oldMain, options.outDir, {}, &built, error) ||
      !SaveManifest(doc, options.outDir, key, options.signing.expiresInDays, error)) {
    return Fail(error);
  }
  NoteEmptyGrayRange(doc);

  uint64_t bytes = 0;
  size_t files = 0;
  for (const PublishedFile& file : *built.list) {
    bytes += file.size;
    files += file.link.empty() ? 1 : 0;
  }
  const size_t links = built.list->size() - files;
  std::printf("published %s: %zu files, %llu bytes in %s%s\n", options.version.c_str(), files,
              static_cast<unsigned long long>(bytes), versionDir.c_str(),
              links == 0 ? "" : (", " + std::to_string(links) + (links == 1 ? " link" : " links")).c_str());
  if (!built.removedList->empty()) {
    std::printf("files removed since earlier releases: %zu\n", built.removedList->size());
  }
  if (compression.files > 0) {
    std::printf("compressed copies: %zu files, %llu bytes for %llu\n", compression.files,
                static_cast<unsigned long long>(compression.zbytes),
                static_cast<unsigned long long>(compression.bytes));
  }
  if (patches.patches > 0) {
    std::printf("patches: %zu for %zu files, %llu bytes%s\n", patches.patches, patches.files,
                static_cast<unsigned long long>(patches.bytes),
                patches.fromOutside == 0
                    ? ""
                    : (" (" + std::to_string(patches.fromOutside) + " from " + *options.patchFrom +
                       " only, which check cannot apply)").c_str());
  }
  return 0;
}

int RunSet(const std::string& serverDir, const SetOptions& options, const SigningOptions& signing) {
  const SettingChanges& changes = options.changes;
  const std::string manifestPath = serverDir + "/version.xml";
  if (!PathExists(manifestPath)) return Fail("no manifest at " + manifestPath);
  pugi::xml_document doc;
  std::string error;
  if (!ReadManifestFile(manifestPath, doc, error)) return Fail(error);
  const std::string oldMain = ReadSettings(doc).mainVersion;
  ApplySettings(ChildNoCase(doc, "Update"), changes);
  const ManifestSettings settings = ReadSettings(doc);

  std::map<std::string, std::string> notes;
  const std::tuple<const char*, const std::optional<std::string>*, const std::string*> notesFor[] = {
      {"--notes", &options.mainNotes, &settings.mainVersion},
      {"--gray-notes", &options.grayNotes, &settings.grayVersion},
      {"--pre-notes", &options.preNotes, &settings.preVersion}};
  for (const auto& [option, file, version] : notesFor) {
    if (!*file) continue;
    if (version->empty()) return Fail(std::string(option) + ": the manifest offers no such version");
    std::string text;
    if (!ReadNotes(**file, text, error)) return Fail(error);
    if (auto [it, added] = notes.emplace(*version, text); !added && it->second != text) {
      return Fail(std::string(option) + ": version " + *version + " got other notes already");
    }
  }

  std::optional<trust::SecretKey> key;
  if (signing.keyFile) {
    key = LoadSigningKey(*signing.keyFile, error);
    if (!key) return Fail(error);
  }
  if (!ArrangeVersions(doc, oldMain, serverDir, notes, nullptr, error)) return Fail(error);
  // What check would find, short of reading every file: offered versions without their
  // directory, files missing there or of another size or mode.
  const ServerCheckResult look = CheckAgainstServer(doc, serverDir, {/*hashFiles=*/false, false});
  if (!look.problems.empty() && !options.force) {
    for (const std::string& line : look.problems) {
      std::fprintf(stderr, "velquin-publish: %s\n", line.c_str());
    }
    return Fail(manifestPath + " was not changed: check would fail on this setting (--force writes it anyway)");
  }
  if (!SaveManifest(doc, serverDir, key, signing.expiresInDays, error)) return Fail(error);
  NoteEmptyGrayRange(doc);
  for (const std::string& line : look.problems) {
    std::fprintf(stderr, "velquin-publish: note: %s\n", line.c_str());
  }
  std::printf("updated %s\n", manifestPath.c_str());
  return 0;
}

namespace {

// " (line L, column C)" of a byte offset, for a person looking for the place in an editor.
std::string LineAndColumn(std::string_view text, ptrdiff_t offset) {
  if (offset < 0 || static_cast<size_t>(offset) > text.size()) return {};
  const std::string_view before = text.substr(0, static_cast<size_t>(offset));
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t lineStart = before.rfind('\n');
  const size_t column = lineStart == std::string_view::npos ? before.size() + 1 : before.size() - lineStart;
  return " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

}  // namespace

int RunCheck(const std::string& serverDir, const std::optional<std::string>& publicKeyFile) {
  const std::string manifestPath = serverDir + "/version.xml";
  const std::optional<std::string> body = ReadWholeFile(manifestPath, kMaxManifestBytes);
  if (!body) return Fail("cannot read " + manifestPath + ": " + ErrnoText());
  std::vector<std::string> problems;
  auto report = [&](std::string line) { problems.push_back(std::move(line)); };
  auto finish = [&]() {
    for (const std::string& line : problems) std::printf("%s\n", line.c_str());
    return problems.empty() ? 0 : 1;
  };

  pugi::xml_document doc;
  if (const pugi::xml_parse_result parsed = LoadManifest(*body, doc); !parsed) {
    report("version.xml: not well-formed XML: " + std::string(parsed.description()) +
           " at byte " + std::to_string(parsed.offset) + LineAndColumn(*body, parsed.offset));
    return finish();
  }
  if (!ChildNoCase(doc, "Update")) {
    report("version.xml: the root element is not Update");
    return finish();
  }

  const ManifestSettings settings = ReadSettings(doc);
  const bool signedCheck = publicKeyFile.has_value();
  std::string signatureNote;  // printed with the result when the signature is good
  if (signedCheck) {
    const std::optional<std::string> publicText = ReadWholeFile(*publicKeyFile, 64 << 10);
    std::string why;
    std::optional<trust::PublicKey> key;
    if (!publicText) {
      report(*publicKeyFile + ": cannot read: " + ErrnoText());
    } else if (key = trust::ParsePublicKey(*publicText, &why); !key) {
      report(*publicKeyFile + ": " + why);
    }
    const std::string signaturePath = serverDir + "/" + kSignatureName;
    const std::optional<std::string> signature = ReadWholeFile(signaturePath, 64 << 10);
    if (!signature) {
      report(std::string(kSignatureName) + (errno == ENOENT ? ": missing" : ": cannot read: " + ErrnoText()));
    } else if (key && !trust::VerifySignature(*key, *body, *signature, &why)) {
      report(std::string(kSignatureName) + ": " + why);
    } else if (key) {
      signatureNote = "signature: good, key " + trust::KeyIdText(key->id) + ", trusted comment \"" +
                      trust::TrustedComment(*signature).value_or("") + "\"";
    }
    if (settings.expires.empty()) report("Expires: missing");
  }
  if (!settings.expires.empty()) {
    int64_t expires = 0;
    if (!ParseUtcTime(settings.expires, expires)) {
      report("Expires: \"" + settings.expires + "\" is not a UTC time like 2027-01-31T00:00:00Z");
    } else if (expires <= static_cast<int64_t>(std::time(nullptr))) {
      report("Expires: " + settings.expires + " has passed; sign again (velquin-publish sign)");
    } else if (!signatureNote.empty()) {
      signatureNote += ", expires " + settings.expires;
    }
  }
  ServerCheckResult result = CheckAgainstServer(doc, serverDir, {true, signedCheck});
  for (std::string& line : result.problems) report(std::move(line));

  if (!problems.empty()) {
    const int code = finish();
    for (const std::string& line : result.notes) std::printf("%s\n", line.c_str());
    return code;
  }
  for (const std::string& line : result.notes) std::printf("%s\n", line.c_str());
  if (!signatureNote.empty()) std::printf("%s\n", signatureNote.c_str());
  std::printf("ok: %s\n", result.summary.c_str());
  return 0;
}

namespace {

// Creates path for writing with the mode, failing when anything is already there (a key is
// never overwritten, nor a link followed).
int CreateNew(const std::string& path, mode_t mode, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error = errno == EEXIST ? path + " exists; a key file is never overwritten (move it away first)"
                            : "cannot create " + path + ": " + ErrnoText();
  }
  return fd;
}

bool WriteAndClose(int fd, const std::string& path, const std::string& bytes, std::string& error) {
  bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) error = "cannot write " + path + ": " + ErrnoText();
  return ok;
}

}  // namespace

int RunKeygen(const std::string& outDir, bool withPassword) {
  const std::string publicPath = outDir + "/update-key.pub";
  const std::string secretPath = outDir + "/update-key.sec";
  // Checked before the password is asked; CreateNew checks again when it counts.
  for (const std::string& path : {publicPath, secretPath}) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      return Fail(path + " exists; a key file is never overwritten (move it away first)");
    }
  }
  if (!CreateDirectoryTree(outDir)) return Fail("cannot create directory " + outDir);
  std::string error;
  std::optional<std::string> password;
  if (withPassword) {
    password = KeyPassword(/*confirm=*/true, error);
    if (!password) return Fail(error + " (or give --no-password for a key without one)");
  }
  std::optional<trust::KeyFiles> files = trust::GenerateKeyPair(password, &error);
  if (password) trust::Wipe(password->data(), password->size());
  if (!files) return Fail(error);

  const int secretFd = CreateNew(secretPath, 0600, error);
  if (secretFd < 0) return Fail(error);
  const int publicFd = CreateNew(publicPath, 0644, error);
  if (publicFd < 0) {
    close(secretFd);
    unlink(secretPath.c_str());
    return Fail(error);
  }
  const bool secretOk = WriteAndClose(secretFd, secretPath, files->secretText, error);
  const bool publicOk = WriteAndClose(publicFd, publicPath, files->publicText, error);
  trust::Wipe(files->secretText.data(), files->secretText.size());
  if (!secretOk || !publicOk || !SyncParentDirectory(secretPath)) {
    if (error.empty()) error = "cannot sync directory " + outDir + ": " + ErrnoText();
    unlink(secretPath.c_str());
    unlink(publicPath.c_str());
    return Fail(error);
  }
  std::string why;
  const std::optional<trust::PublicKey> key = trust::ParsePublicKey(files->publicText, &why);
  std::printf("key %s written:\n  %s  the public key, for the updater\n  %s  the secret key%s; "
              "keep it off the update server\n",
              key ? trust::KeyIdText(key->id).c_str() : "?", publicPath.c_str(),
              secretPath.c_str(), withPassword ? " (encrypted)" : " (NOT encrypted)");
  return 0;
}

int RunSign(const std::string& serverDir, const SigningOptions& signing) {
  const std::string manifestPath = serverDir + "/version.xml";
  if (!PathExists(manifestPath)) return Fail("no manifest at " + manifestPath);
  if (!signing.keyFile) return Fail("no signing key given");
  pugi::xml_document doc;
  std::string error;
  if (!ReadManifestFile(manifestPath, doc, error)) return Fail(error);
  const std::optional<trust::SecretKey> key = LoadSigningKey(*signing.keyFile, error);
  if (!key) return Fail(error);
  if (!PrepareForSigning(doc, serverDir, signing.expiresInDays, error) ||
      !SaveSignedManifest(doc, serverDir, *key, error)) {
    return Fail(error);
  }
  std::printf("signed %s with key %s; expires %s\n", manifestPath.c_str(),
              trust::KeyIdText(key->id).c_str(), ReadSettings(doc).expires.c_str());
  return 0;
}

}  // namespace velquin::publish
