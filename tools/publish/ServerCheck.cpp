/*
 * Compares a manifest with the files on its server and collects the differences as lines of text.
 * Checker::Run picks the offered versions, checks the form of each list they use, and then looks
 * up the listed files, copies and patches in each version's directory. Files that pass these cheap
 * tests are queued, and the queues are hashed, decompressed and patched at the end when hashFiles
 * is set. A bad value is reported once and then marked by a flag or an empty string, so later
 * steps leave out the comparison that needs it.
 */
#include "publish/ServerCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <set>

#include "core/Manifest.h"
#include "core/Md5.h"
#include "core/ValueForms.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "publish/Compress.h"
#include "publish/ManifestEdit.h"
#include "publish/Patch.h"
#include "publish/Progress.h"
#include "publish/PublishText.h"
#include "publish/Rebuild.h"
#include "publish/ReleaseTree.h"
#include "publish/ServerReleases.h"
#include "publish/Signing.h"
#include "trust/Sha256.h"

namespace velquin::publish {
namespace {

constexpr size_t kBlock = 1 << 20;

// A server file waiting for HashPending. An empty expected means that the listed MD5 was malformed
// and already reported, so the SHA-256 alone is compared.
struct PendingHash {
  std::string path;
  std::string label;  // "<version>/<name>"
  std::string expected;
  std::string expectedSha256;  // empty when the entry lists none
};

// A listed compressed copy, read back by decompressing it.
struct PendingCopy {
  std::string path;   // the copy
  std::string label;  // "<version>/<name>.zst"
  uint64_t zsize = 0;
  std::string zsha256;  // empty when the entry lists none
  uint64_t size = 0;
  bool sizeOk = false;
  std::string hash;     // empty when not a valid MD5
  std::string sha256;   // empty when none is listed
};

// A Patch child of an entry, as listed.
struct ListedPatch {
  std::string from;  // valid when fromOk
  bool fromOk = false;
  uint64_t size = 0;
  bool sizeOk = false;
  std::string hash;  // empty when not a valid MD5
  std::string sha256;  // empty when none or not valid
};

// A listed patch that is on the server with its size, to be applied to its older file.
struct PendingPatch {
  std::string path;   // the patch
  std::string label;  // "<version>/<name>.<from>.zpatch"
  std::string version;
  std::string name;   // the file's name, "/"-separated
  ListedPatch patch;
  uint64_t size = 0;  // of the file it rebuilds, as listed
  bool sizeOk = false;
  std::string hash;
  std::string sha256;
};

// One entry of a list as check needs it.
struct Listed {
  std::string label;
  std::string path;  // the name with backslashes read as "/"
  bool link = false;
  std::string target;  // a link's target as written
  std::string resolved;  // the name it resolves to; empty when it leaves
  bool sizeOk = false;
  uint64_t size = 0;
  std::string sizeText;
  bool hashOk = false;
  std::string hash;
  bool sha256Ok = false;
  std::string sha256;
  bool hasMode = false;
  uint16_t mode = 0;
  bool hasCopy = false;  // a zsize is listed (valid or not)
  bool zsizeOk = false;
  uint64_t zsize = 0;
  std::string zsha256;  // as listed; valid when zsha256Ok
  bool zsha256Ok = false;
  std::vector<ListedPatch> patches;
  const Listed* final = nullptr;  // a link's final file entry; null: a directory or unresolved
};

class Checker {
 public:
  Checker(const pugi::xml_document& doc, const std::string& serverDir, const ServerCheckOptions& options)
      : m_doc(doc), m_update(ChildNoCase(doc, schema::kUpdate)), m_server(serverDir), m_options(options) {}

  // The order matters: CheckList fills the queues that the three hashing steps empty. The result
  // is moved out at the end, so a Checker serves for one run.
  ServerCheckResult Run() {
    const std::vector<std::string> versions = OfferedVersions();
    // Versions that share a list are checked together, in the order they were named.
    std::vector<std::pair<pugi::xml_node, std::vector<std::string>>> groups;
    // Comparing nodes finds versions served by the same list element. If 1.0.2 and 1.0.3 both use
    // one shared list, its form is checked once and its problems are not reported twice, while the
    // files are still looked up in both directories.
    for (const std::string& version : versions) {
      const pugi::xml_node list = FindForVersion(m_update, schema::kFiles, version);
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == list; });
      if (it == groups.end()) {
        groups.push_back({list, {version}});
      } else {
        it->second.push_back(version);
      }
    }
    // With no usable version the manifest's list is still checked for form. The empty version list
    // means that nothing is looked up on the server.
    if (groups.empty()) groups.push_back({FindFilesElement(m_doc), {}});
    for (const auto& [list, inVersions] : groups) CheckList(list, inVersions);
    std::set<pugi::xml_node> removedSeen;  // pugi nodes order by their address
    for (const std::string& version : versions) {
      const pugi::xml_node removed = FindForVersion(m_update, schema::kRemoved, version);
      // Two versions can share a Removed element, so the set lets it through the first time only.
      // It is compared with the file list of the version that reached it first.
      if (removed && removedSeen.insert(removed).second) {
        CheckRemoved(removed, FindForVersion(m_update, schema::kFiles, version));
      }
      for (const char* own : {"version.ini", "preupdate.txt"}) {
        if (PathExists(m_server + "/" + version + "/" + own)) {
          Report(version + "/" + own + ": on the server, but it belongs to each installation; remove it");
        }
      }
    }
    // Reading the contents is the slow part and is optional. Without it, presence, type, size and
    // mode are still checked, since those come from stat.
    if (m_options.hashFiles) {
      HashPending();
      DecompressCopies();
      ApplyPatches();
    }
    return std::move(m_result);
  }

 private:
  void Report(std::string line) { m_result.problems.push_back(std::move(line)); }

  // Reports problems in the settings and returns the versions whose text is valid and whose
  // directory exists. The others are left out, so a missing directory gives one line instead of
  // one for each of its files.
  std::vector<std::string> OfferedVersions() {
    const ManifestSettings settings = ReadSettings(m_doc);
    const pugi::xml_node setting = ChildNoCase(m_update, schema::kSetting);
    std::vector<std::string> versions;
    if (settings.mainVersion.empty()) {
      Report("MainVersion: missing");
    } else if (!IsVersionText(settings.mainVersion)) {
      Report("MainVersion: \"" + settings.mainVersion + "\" is not a version");
    } else if (!IsDirectory(m_server + "/" + settings.mainVersion)) {
      Report(settings.mainVersion + "/: directory missing");
    } else {
      versions.push_back(settings.mainVersion);
    }
    // An offered gray or pre-release version without its directory makes every installation
    // offered it fail, so it is a problem like the main version's.
    const std::pair<const char*, const std::string*> optional[] = {
        {schema::kGrayVersion, &settings.grayVersion}, {schema::kPreVersion, &settings.preVersion}};
    for (const auto& [element, version] : optional) {
      if (version->empty()) continue;
      if (!IsVersionText(*version)) {
        Report(std::string(element) + ": \"" + *version + "\" is not a version");
      } else if (!IsDirectory(m_server + "/" + *version)) {
        Report(*version + "/: directory missing (" + element + ")");
      } else if (std::find(versions.begin(), versions.end(), *version) == versions.end()) {
        // The gray or pre-release version may equal the main one, and adding it again would check
        // and hash its files twice.
        versions.push_back(*version);
      }
    }
    // The updater takes only 1 as on; a publisher who wrote "yes" or "true" meant it too, and
    // would get file-by-file installs without knowing.
    if (const pugi::xml_node atomic = ChildNoCase(setting, schema::kAtomic); atomic) {
      const std::string text = TextOf(atomic);
      if (!ParseSwitch(text)) {
        Report("Atomic: \"" + text + "\" is not 1 (all or nothing) or 0; the updater installs file by file");
      }
    }
    for (const char* element : {schema::kGrayMin, schema::kGrayMax}) {
      const pugi::xml_node node = ChildNoCase(setting, element);
      const std::string text = TextOf(node);
      // The node is tested as well as its text: an absent bound is allowed, but one that is
      // present and unreadable is reported.
      if (node && !ParseGrayBound(text)) {
        Report(std::string(element) + ": \"" + text + "\" is not a number");
      }
    }
    return versions;
  }

  // The label's prefix for problems of a list that belongs to one version.
  static std::string ListPrefix(pugi::xml_node list) {
    const std::string version = VersionAttribute(list);
    return version.empty() ? "" : "list of " + version + ": ";
  }

  // Works in three passes: the form of each entry, then the links among the entries, then the
  // files in each version's directory. Links have to wait for the second pass because a target may
  // be listed after the link.
  void CheckList(pugi::xml_node list, const std::vector<std::string>& versions) {
    const auto items = LoadManifestEntries(list);
    std::vector<pugi::xml_node> nodes;
    for (pugi::xml_node child : list.children()) {
      // This filter has to pick the same elements in the same order as the loaded entries, because
      // items[i] and nodes[i] are read as one entry below. The node is needed to tell an absent
      // attribute from an empty one.
      if (IsEntryElement(child)) nodes.push_back(child);  // beside LoadManifestEntries' entries
    }
    const std::string prefix = ListPrefix(list);

    std::vector<Listed> entries;
    entries.reserve(items.size());
    std::set<std::string> seen;
    std::set<std::string> directories;
    for (size_t i = 0; i < items.size(); ++i) {
      const ManifestEntry& item = *items[i];
      const std::string label = prefix + (item.name.empty() ? "entry " + std::to_string(i + 1) : item.name);
      // The continue statements belong to the for loop, not the switch: an entry that fails here
      // is not stored and its path is not used on the server. A missing name is labelled by
      // position, counting from 1.
      switch (CheckEntry(item)) {
        case EntryProblem::None: break;
        case EntryProblem::UnsafeName: Report(label + ": unsafe name"); continue;
        case EntryProblem::NameTooLong: Report(label + ": name longer than 259 UTF-16 units"); continue;
        case EntryProblem::HashTooLong: Report(label + ": hash longer than 32 characters"); continue;
      }
      Listed entry;
      entry.label = label;
      // The updater reads a backslash as "/", so both spellings name the same file.
      entry.path = item.name;
      NormalizePath(entry.path, false);
      // A repeated path is reported but still checked, since its values may differ from those of
      // the first.
      if (!seen.insert(entry.path).second) Report(label + ": listed twice");
      if (IsInstallationFile(entry.path)) {
        Report(label + ": belongs to each installation; updaters refuse it");
        continue;
      }
      // Records each parent of the path: a/b/c.txt adds "a" and "a/b". A manifest lists files and
      // links, so this is how ResolveLinks learns which directories exist.
      for (size_t slash = entry.path.find('/'); slash != std::string::npos;
           slash = entry.path.find('/', slash + 1)) {
        directories.insert(entry.path.substr(0, slash));
      }
      const pugi::xml_node node = nodes[i];
      // A link entry is stored early, with its size and digest flags still false, so the rules for
      // files below are not applied to it.
      if (const pugi::xml_attribute link = AttributeNoCase(node, schema::kLink)) {
        entry.link = true;
        entry.target = link.value();
        entry.resolved = ResolveLinkName(entry.path, entry.target);
        if (AttributeNoCase(node, schema::kHash) || AttributeNoCase(node, schema::kSize) ||
            AttributeNoCase(node, schema::kSha256) || AttributeNoCase(node, schema::kMode) ||
            AttributeNoCase(node, schema::kZsize) || AttributeNoCase(node, schema::kZsha256)) {
          Report(label + ": a link entry lists a hash, size or mode");
        }
        if (ChildNoCase(node, schema::kPatch)) Report(label + ": a link entry lists a patch");
        if (IsKeyFile(entry.path)) Report(label + ": a link in the place of the installation's key; updaters refuse it");
        if (entry.resolved.empty()) {
          Report(label + ": link \"" + entry.target +
                 "\" is not a relative path that stays inside the install directory");
        }
        entries.push_back(std::move(entry));
        continue;
      }
      entry.hash = item.hash;
      entry.hashOk = IsMd5Text(item.hash);
      if (!entry.hashOk) Report(label + ": hash \"" + item.hash + "\" is not an MD5 digest");
      entry.sha256 = item.sha256;
      entry.sha256Ok = IsSha256Text(item.sha256);
      if (!item.sha256.empty() && !entry.sha256Ok) {
        Report(label + ": sha256 \"" + item.sha256 + "\" is not a SHA-256 digest");
      } else if (item.sha256.empty() && m_options.requireDigests) {
        Report(label + ": no sha256");
      }
      // The text is kept beside the number, so that a later size report can quote the manifest as
      // it is written.
      entry.sizeText = AttributeNoCase(node, schema::kSize).value();
      if (const Expected<uint64_t> size = ParseSize(entry.sizeText)) {
        entry.size = *size;
        entry.sizeOk = true;
      } else {
        Report(label + ": " + size.problem().what);
      }
      if (const pugi::xml_attribute zsize = AttributeNoCase(node, schema::kZsize)) {
        entry.hasCopy = true;
        const Expected<uint64_t> listed = ParseSize(zsize.value());
        // An unreadable size becomes 0, and a compressed copy cannot be empty, so one comparison
        // with 0 refuses both cases.
        entry.zsize = listed.value_or(0);
        entry.zsizeOk = entry.zsize > 0;
        if (!entry.zsizeOk) {
          Report(label + ": zsize \"" + std::string(zsize.value()) + "\" is not a size");
        }
        entry.zsha256 = item.zsha256;
        entry.zsha256Ok = IsSha256Text(item.zsha256);
        if (!item.zsha256.empty() && !entry.zsha256Ok) {
          Report(label + ": zsha256 \"" + item.zsha256 + "\" is not a SHA-256 digest");
        } else if (item.zsha256.empty() && m_options.requireDigests) {
          // Updaters use a copy of a signed entry only with its digest.
          Report(label + ": a compressed copy without zsha256");
        }
      } else if (AttributeNoCase(node, schema::kZsha256)) {
        // Reached when there is no zsize: a digest for a copy that is not listed has nothing to
        // describe.
        Report(label + ": zsha256 without zsize");
      }
      ReadPatches(node, label, entry);
      if (AttributeNoCase(node, schema::kMode)) {
        if (const Expected<uint16_t> mode = ReadMode(node)) {
          entry.mode = *mode;
          entry.hasMode = true;
        } else {
          Report(label + ": " + mode.problem().what);
        }
      }
      entries.push_back(std::move(entry));
    }
    // From here on entries neither grows nor moves, which keeps the final pointers set by this
    // call valid for the loop below.
    ResolveLinks(entries, directories);

    for (const std::string& version : versions) {
      for (const Listed& entry : entries) CheckOnServer(version, entry);
    }
    std::string joined;
    for (const std::string& version : versions) joined += (joined.empty() ? "" : ", ") + version;
    if (!m_result.summary.empty()) m_result.summary += "; ";
    // The count is of the entries in the list, links and refused ones included, not of the files
    // found on the server.
    m_result.summary += CountOf(items.size(), "file") + " in " + joined;
  }

  // The entry's Patch children, each checked for form.
  void ReadPatches(pugi::xml_node node, const std::string& label, Listed& entry) {
    std::set<std::string> froms;
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element || !EqualsNoCaseAscii(child.name(), schema::kPatch)) continue;
      ListedPatch patch;
      patch.from = AttributeNoCase(child, schema::kFrom).value();
      const std::string what = label + ": patch from \"" + patch.from + "\"";
      // Lower case is required because from becomes part of the patch's file name and is compared
      // directly with a computed digest in FindPatchSource.
      patch.fromOk = IsMd5Text(patch.from) && AsciiLower(patch.from) == patch.from;
      if (!patch.fromOk) {
        Report(what + ": from is not an MD5 digest in lower case");
      } else if (!froms.insert(patch.from).second) {
        Report(what + ": listed twice");
        continue;
      }
      const std::string sizeText = AttributeNoCase(child, schema::kSize).value();
      patch.size = ParseSize(sizeText).value_or(0);
      patch.sizeOk = patch.size > 0;
      if (!patch.sizeOk) Report(what + ": size \"" + sizeText + "\" is not a size");
      const std::string hash = AttributeNoCase(child, schema::kHash).value();
      if (IsMd5Text(hash)) {
        patch.hash = hash;
      } else {
        Report(what + ": hash \"" + hash + "\" is not an MD5 digest");
      }
      if (const pugi::xml_attribute sha256 = AttributeNoCase(child, schema::kSha256)) {
        if (IsSha256Text(sha256.value())) {
          patch.sha256 = sha256.value();
        } else {
          Report(what + ": sha256 \"" + std::string(sha256.value()) + "\" is not a SHA-256 digest");
        }
      } else if (m_options.requireDigests) {
        // Updaters use a patch of a signed entry only with its digest.
        Report(what + ": no sha256");
      }
      entry.patches.push_back(std::move(patch));
    }
  }

  // Follows each link through the list to a file entry or a directory of the list.
  void ResolveLinks(std::vector<Listed>& entries, const std::set<std::string>& directories) {
    std::map<std::string, const Listed*> byPath;
    // If a path is listed twice, emplace keeps the first entry, and links to that path are
    // resolved to it.
    for (const Listed& entry : entries) byPath.emplace(entry.path, &entry);
    for (Listed& entry : entries) {
      if (!entry.link || entry.resolved.empty()) continue;
      const Listed* at = &entry;
      int steps = 0;
      // The step limit ends loops such as a to b to a without remembering the visited links. A
      // chain of 40 links to a file is followed to its end; a longer one stops while still on a
      // link and is reported as a loop below.
      while (at != nullptr && at->link && ++steps <= 40) {
        if (at->resolved.empty()) {
          at = nullptr;  // reported on its own entry
          break;
        }
        auto it = byPath.find(at->resolved);
        if (it != byPath.end()) {
          // The next round tests whether this entry is itself a link. If it is a file, the loop
          // ends with at pointing to it.
          at = it->second;
        } else if (directories.count(at->resolved) != 0) {
          // A directory is a valid target, so nothing is reported, and the null makes
          // CheckOnServer pass over the link.
          at = nullptr;
          break;
        } else {
          Report(entry.label + ": link \"" + entry.target + "\" names " + at->resolved +
                 ", which the list does not hold");
          at = nullptr;
          break;
        }
      }
      if (at != nullptr && at->link) {
        Report(entry.label + ": links in a loop");
        at = nullptr;
      }
      entry.final = at;
    }
  }

  void CheckKeyFile(const std::string& full, const std::string& where) {
    if (const Expected<trust::PublicKey> key = ReadPublicKeyFile(full); !key) {
      Report(where + ": " + key.problem().what + "; updaters refuse to install it as their key");
    }
  }

  // The tests go from cheap to costly and return at the first that leaves nothing to compare. A
  // missing file or a wrong size therefore gives one line, and its copy and patches are not looked
  // at.
  void CheckOnServer(const std::string& version, const Listed& entry) {
    const std::string where = version + "/" + entry.path;
    const std::string full = m_server + "/" + where;
    // A link to a directory has nothing on the server; a link to a file has the copy of its
    // file that updaters without links install.
    if (entry.link && entry.final == nullptr) return;
    // The server's copy under a link's name must match the file that the link leads to, so size
    // and MD5 come from the final entry while the path stays the link's own.
    const Listed& file = entry.link ? *entry.final : entry;
    struct stat st {};
    // stat follows symbolic links, so a link on the server that leads to a regular file passes as
    // that file.
    if (stat(full.c_str(), &st) != 0) {
      Report(where + (entry.link ? ": missing (the copy updaters without links install)" : ": missing"));
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      Report(where + ": not a regular file");
      return;
    }
    // Installations that took a key file that is no key would refuse every later update.
    if (!entry.link && IsKeyFile(entry.path)) CheckKeyFile(full, where);
    const auto actual = static_cast<uint64_t>(st.st_size);
    if (file.sizeOk && actual != file.size) {
      Report(where + ": size " + std::to_string(actual) + ", manifest says " + file.sizeText +
             (entry.link ? " (for " + file.path + ")" : ""));
      // A file of another size cannot have the listed contents, so it is not queued for hashing.
      return;
    }
    // The copy on the server is readable by everybody whatever the mode: the web server reads it.
    if (!entry.link && entry.hasMode && (st.st_mode & 0777) != ((entry.mode | 0444) & 0777)) {
      Report(where + ": mode " + FormatMode(static_cast<uint16_t>(st.st_mode & 0777)) + " on the server, manifest says " +
             FormatMode(entry.mode));
    }
    // Queued when there is at least one usable digest. For a link's copy that is the MD5 of its
    // final file; the SHA-256 is used for entries that are files themselves.
    if (file.hashOk || (!entry.link && file.sha256Ok)) {
      m_pending.push_back({full, where, file.hashOk ? file.hash : "",
                           !entry.link && file.sha256Ok ? file.sha256 : ""});
      // Adds up the sizes found on disk, which gives the progress bar its total before hashing
      // starts.
      m_toHash += actual;
    }
    if (!entry.link && entry.hasCopy && entry.zsizeOk) CheckCopyOnServer(where, full, entry);
    if (!entry.link) {
      for (const ListedPatch& patch : entry.patches) CheckPatchOnServer(version, where, entry, patch);
    }
  }

  // Queues a patch once it is known to be a regular file of the listed size. The older file it
  // applies to is not looked for until ApplyPatches.
  void CheckPatchOnServer(const std::string& version, const std::string& where, const Listed& entry,
                          const ListedPatch& patch) {
    if (!patch.fromOk || !patch.sizeOk) return;
    // The path starts with the version and a "/", so a slash is found. PatchName gets the leaf
    // alone: for 1.0.3/bin/app the directory part 1.0.3/bin/ is put back in front.
    const size_t slash = where.rfind('/');
    const std::string label = where.substr(0, slash + 1) + PatchName(where.substr(slash + 1), patch.from);
    const std::string path = m_server + "/" + label;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      Report(label + ": missing (the manifest lists a patch)");
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      Report(label + ": not a regular file");
      return;
    }
    if (static_cast<uint64_t>(st.st_size) != patch.size) {
      Report(label + ": size " + std::to_string(st.st_size) + ", manifest says " +
             std::to_string(patch.size));
      return;
    }
    // The values are matched to the members of PendingPatch by position, so reordering that struct
    // means reordering this list. Digests that failed their form test go in as empty strings.
    m_patches.push_back({path, label, version, entry.path, patch, entry.size, entry.sizeOk,
                         entry.hashOk ? entry.hash : "", entry.sha256Ok ? entry.sha256 : ""});
  }

  // The older file of that name and MD5 in a version on the server older than version; empty
  // when there is none.
  std::string FindPatchSource(const std::string& version, const std::string& name, const std::string& from) {
    // The older versions are looked up once for each version and remembered. A failure is reported
    // at that moment and not again for the version's other patches.
    auto [olderIt, fresh] = m_olderVersions.emplace(version, std::vector<std::string>());
    if (fresh) {
      std::string error;
      if (!OlderVersions(m_server, version, olderIt->second, error)) Report(error);
    }
    for (const std::string& older : olderIt->second) {
      const std::string path = m_server + "/" + older + "/" + name;
      struct stat st {};
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Patches from several older builds can look at the same files, so the MD5 is computed on
      // the first visit to a path and taken from the map afterwards.
      auto [md5It, added] = m_md5Of.emplace(path, std::string());
      if (added) md5It->second = GetFileMd5(path);
      if (md5It->second == from) return path;
    }
    return {};
  }

  // Rebuilds the new file from each patch and its older file, then compares the result with the
  // entry. Without the older file the rebuild is impossible, which is recorded as a note and not
  // as a problem.
  void ApplyPatches() {
    size_t applied = 0;
    size_t unverified = 0;
    for (const PendingPatch& pending : m_patches) {
      const std::string source = FindPatchSource(pending.version, pending.name, pending.patch.from);
      if (source.empty()) {
        ++unverified;
        // Its own bytes are still checked.
        Md5 md5;
        trust::Sha256 sha256;
        std::vector<char> block(kBlock);
        FILE* in = std::fopen(pending.path.c_str(), "rb");
        if (in == nullptr) {
          Report(pending.label + ": cannot read: " + std::strerror(errno));
          continue;
        }
        size_t n = 0;
        while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
          md5.Update(block.data(), n);
          sha256.Update(block.data(), n);
        }
        const bool readError = std::ferror(in) != 0;
        std::fclose(in);
        if (readError) {
          Report(pending.label + ": cannot read");
          continue;
        }
        CheckPatchDigests(pending, md5.HexDigest(), sha256.HexDigest());
        m_result.notes.push_back("unverified: " + pending.label + ": no file with MD5 " + pending.patch.from +
                                 " in the older versions on the server (made with --patch-from?), so "
                                 "what it rebuilds was not checked");
        continue;
      }
      // With a valid listed size the output is rebuilt at that size. Otherwise none is passed, and
      // the size that the patch's own frame declares is used.
      const Expected<Rebuilt> content =
          RebuildFile(pending.path, source, pending.sizeOk ? std::optional(pending.size) : std::nullopt);
      if (!content) {
        Report(pending.label + ": " + content.problem().what);
        continue;
      }
      ++applied;
      CheckPatchDigests(pending, content->bodyMd5, content->bodySha256);
      // The chain reports the first difference only: size, then MD5, then SHA-256. A wrong size
      // implies wrong digests, so the further lines would add nothing.
      if (pending.sizeOk && content->size != pending.size) {
        Report(pending.label + ": rebuilds " + std::to_string(content->size) +
               " bytes, manifest says " + std::to_string(pending.size));
      } else if (!pending.hash.empty() && content->md5 != AsciiLower(pending.hash)) {
        Report(pending.label + ": rebuilds MD5 " + content->md5 + ", manifest says " + pending.hash);
      } else if (!pending.sha256.empty() && content->sha256 != AsciiLower(pending.sha256)) {
        Report(pending.label + ": rebuilds SHA-256 " + content->sha256 + ", manifest says " +
               pending.sha256);
      }
    }
    if (!m_patches.empty()) {
      m_result.notes.push_back("patches: " + std::to_string(applied) + " applied to their older files, " +
                               std::to_string(unverified) + " unverified");
    }
  }

  // Compares the patch file's own bytes, not what it rebuilds. Both branches of ApplyPatches use
  // it, so these digests are checked even when the older file is gone.
  void CheckPatchDigests(const PendingPatch& pending, const std::string& md5, const std::string& sha256) {
    if (!pending.patch.hash.empty() && md5 != AsciiLower(pending.patch.hash)) {
      Report(pending.label + ": MD5 " + md5 + ", manifest says hash " + pending.patch.hash);
    }
    if (!pending.patch.sha256.empty() && sha256 != AsciiLower(pending.patch.sha256)) {
      Report(pending.label + ": SHA-256 " + sha256 + ", manifest says sha256 " + pending.patch.sha256);
    }
  }

  // Called after the plain file has passed its own tests. The copy lies beside it with the
  // compressed suffix added, and its size is compared with zsize rather than with the entry's
  // size.
  void CheckCopyOnServer(const std::string& where, const std::string& full, const Listed& entry) {
    const std::string label = where + std::string(kCompressedSuffix);
    const std::string path = full + std::string(kCompressedSuffix);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      Report(label + ": missing (the manifest lists a compressed copy)");
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      Report(label + ": not a regular file");
      return;
    }
    if (static_cast<uint64_t>(st.st_size) != entry.zsize) {
      Report(label + ": size " + std::to_string(st.st_size) + ", manifest says zsize " +
             std::to_string(entry.zsize));
      return;
    }
    // Positions match the members of PendingCopy. DecompressCopies skips the comparison for a
    // digest passed as an empty string.
    m_copies.push_back({path, label, entry.zsize, entry.zsha256Ok ? entry.zsha256 : "",
                        entry.size, entry.sizeOk, entry.hashOk ? entry.hash : "",
                        entry.sha256Ok ? entry.sha256 : ""});
  }

  // Checks two separate things: the compressed bytes against zsha256, and what they decompress to
  // against the entry. Both can be reported for one copy, because a copy compressed anew can have
  // other bytes and still give the right file.
  void DecompressCopies() {
    for (const PendingCopy& copy : m_copies) {
      const Expected<Rebuilt> content =
          RebuildFile(copy.path, std::nullopt, copy.sizeOk ? std::optional(copy.size) : std::nullopt);
      if (!content) {
        Report(copy.label + ": " + content.problem().what);
        continue;
      }
      if (!copy.zsha256.empty() && content->bodySha256 != AsciiLower(copy.zsha256)) {
        Report(copy.label + ": SHA-256 " + content->bodySha256 + ", manifest says zsha256 " + copy.zsha256);
      }
      if (copy.sizeOk && content->size != copy.size) {
        Report(copy.label + ": decompresses to " + std::to_string(content->size) +
               " bytes, manifest says " + std::to_string(copy.size));
      } else if (!copy.hash.empty() && content->md5 != AsciiLower(copy.hash)) {
        Report(copy.label + ": decompresses to MD5 " + content->md5 + ", manifest says " + copy.hash);
      } else if (!copy.sha256.empty() && content->sha256 != AsciiLower(copy.sha256)) {
        Report(copy.label + ": decompresses to SHA-256 " + content->sha256 + ", manifest says " +
               copy.sha256);
      }
    }
  }

  // Checks a Removed list for names that updates could not act on and for names that contradict
  // the file list given in files. The label of an unnamed entry is its position, counting from 1.
  void CheckRemoved(pugi::xml_node removed, pugi::xml_node files) {
    const std::string version = VersionAttribute(removed);
    const std::string prefix = version.empty() ? "Removed: " : "Removed of " + version + ": ";
    std::set<std::string> listed;
    for (const auto& item : LoadManifestEntries(files)) {
      std::string path = item->name;
      NormalizePath(path, false);
      listed.insert(path);
    }
    const auto items = LoadManifestEntries(removed);
    for (size_t i = 0; i < items.size(); ++i) {
      const ManifestEntry& item = *items[i];
      const std::string label = prefix + (item.name.empty() ? "entry " + std::to_string(i + 1) : item.name);
      // Names must pass the release rules as well as the entry rule, so one with a backslash or a
      // "#" is reported here and goes no further.
      if (CheckEntry(item) != EntryProblem::None || !ReleaseNameProblem(item.name).empty()) {
        Report(label + ": unsafe name");
        continue;
      }
      if (IsInstallationFile(item.name)) {
        Report(label + ": belongs to each installation; updaters refuse it");
      } else if (IsKeyFile(item.name)) {
        Report(label + ": the installation's key; updaters never remove it, and build never lists it");
      } else if (listed.count(item.name) != 0) {
        // The names in listed were normalized to "/", and a name with a backslash has already been
        // turned away, so the name can be looked up as written.
        Report(label + ": also in the file list");
      }
      // Outside the chain above, so an entry with a usable path can be reported both for its name
      // and for its hash.
      if (!IsMd5Text(item.hash)) Report(label + ": hash \"" + item.hash + "\" is not an MD5 digest");
    }
  }

  // Reads each queued file once and feeds both digests from the same block, so asking for SHA-256
  // does not read the file a second time.
  void HashPending() {
    // The bar ends its line when this object is destroyed on return. Problems found meanwhile are
    // stored in the result and not printed, so they do not break into the bar.
    Progress progress(m_toHash);
    std::vector<char> block(kBlock);
    for (const PendingHash& file : m_pending) {
      FILE* in = std::fopen(file.path.c_str(), "rb");
      if (in == nullptr) {
        Report(file.label + ": cannot read: " + std::strerror(errno));
        continue;
      }
      Md5 md5;
      trust::Sha256 sha256;
      const bool withSha256 = !file.expectedSha256.empty();
      size_t n = 0;
      while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
        md5.Update(block.data(), n);
        if (withSha256) sha256.Update(block.data(), n);
        progress.Add(n);
      }
      const bool readError = std::ferror(in) != 0;
      std::fclose(in);
      if (readError) {
        Report(file.label + ": cannot read");
        continue;
      }
      const std::string actual = md5.HexDigest();
      // The computed digest is compared with the listed one in lower case, so a manifest may use
      // capitals. The report quotes the listed text unchanged.
      if (!file.expected.empty() && actual != AsciiLower(file.expected)) {
        Report(file.label + ": MD5 " + actual + ", manifest says " + file.expected);
      }
      if (withSha256) {
        const std::string actualSha256 = sha256.HexDigest();
        if (actualSha256 != AsciiLower(file.expectedSha256)) {
          Report(file.label + ": SHA-256 " + actualSha256 + ", manifest says " + file.expectedSha256);
        }
      }
    }
  }

  // A reference, so the document must outlive the checker. The nodes kept during the run also
  // point into it.
  const pugi::xml_document& m_doc;
  const pugi::xml_node m_update;
  const std::string m_server;
  const ServerCheckOptions m_options;
  ServerCheckResult m_result;
  std::vector<PendingHash> m_pending;
  std::vector<PendingCopy> m_copies;
  std::vector<PendingPatch> m_patches;
  std::map<std::string, std::vector<std::string>> m_olderVersions;  // version -> older ones
  std::map<std::string, std::string> m_md5Of;                       // path -> MD5
  uint64_t m_toHash = 0;
};

}  // namespace

ServerCheckResult CheckAgainstServer(const pugi::xml_document& doc, const std::string& serverDir,
                                     const ServerCheckOptions& options) {
  // The checker is a temporary that lives for this one call, so no queue or cached digest carries
  // over to the next check.
  return Checker(doc, serverDir, options).Run();
}

}  // namespace velquin::publish
