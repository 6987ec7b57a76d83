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
#include <optional>
#include <set>
#include <vector>

#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "publish/Progress.h"
#include "publish/PublishText.h"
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

struct ReleaseFile {
  std::string name;  // relative to the release directory, "/"-separated
  uint64_t size = 0;
};

// Every regular file under root, sorted by name; links to files count as the file they name,
// links to directories are not followed (a loop would never end). False with a message when
// the tree cannot be read.
bool ListRelease(const std::string& root, std::vector<ReleaseFile>& files, std::string& error) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().lexically_relative(root).generic_string();
    std::error_code statError;
    const fs::file_status status = entry.status(statError);
    if (fs::is_directory(status)) {
      if (entry.is_symlink(statError)) {
        std::fprintf(stderr, "velquin-publish: skipping %s: a link to a directory\n", name.c_str());
      }
      continue;
    }
    if (!fs::is_regular_file(status)) {
      std::fprintf(stderr, "velquin-publish: skipping %s: not a regular file\n", name.c_str());
      continue;
    }
    files.push_back({name, static_cast<uint64_t>(fs::file_size(entry.path(), statError))});
  }
  if (ec) {
    error = "cannot read the release directory " + root + ": " + ec.message();
    return false;
  }
  std::sort(files.begin(), files.end(),
            [](const ReleaseFile& a, const ReleaseFile& b) { return a.name < b.name; });
  return true;
}

// Copies source to target through a temporary file in the target's directory, hashing the
// bytes on the way, so the digest is that of the bytes on the server. The copy is durable
// before the manifest names it (see platform/DurableFile.h). With withSha256 (a signed
// manifest) the SHA-256 is computed too.
bool CopyAndHash(const std::string& source, const std::string& target, Progress& progress,
                 bool withSha256, PublishedFile& result, std::string& error) {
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
  bool ok = fchmod(fd, 0644) == 0;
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

  std::string notes;
  if (options.notesFile) {
    // The notes may come from a pipe (--notes <(...)) as well as from a file.
    std::optional<std::string> read =
        ReadWholeFile(*options.notesFile, kMaxNotesBytes, ReadFrom::AnyFile);
    if (!read) return Fail("cannot read notes file " + *options.notesFile + ": " + ErrnoText());
    notes = std::move(*read);
    if (!IsXmlText(notes)) {
      return Fail("notes file " + *options.notesFile +
                  " is not UTF-8 text (or holds control characters XML cannot store)");
    }
  }

  // An existing manifest is read first: a broken one stops the build before anything is
  // copied, and its Setting values that this call does not change are kept.
  pugi::xml_document doc;
  const std::string manifestPath = options.outDir + "/version.xml";
  std::string error;
  if (PathExists(manifestPath) && !ReadManifestFile(manifestPath, doc, error)) {
    return Fail(error + "; fix or remove it first");
  }

  // The key is read (and its password asked) before anything is copied.
  std::optional<trust::SecretKey> key;
  if (options.signing.keyFile) {
    key = LoadSigningKey(*options.signing.keyFile, error);
    if (!key) return Fail(error);
  }

  std::vector<ReleaseFile> files;
  if (!ListRelease(release, files, error)) return Fail(error);
  bool namesOk = true;
  for (const ReleaseFile& file : files) {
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
  for (const ReleaseFile& file : files) total += file.size;

  std::vector<PublishedFile> published;
  {
    Progress progress(total);
    for (const ReleaseFile& file : files) {
      const std::string target = versionDir + "/" + file.name;
      const size_t slash = target.rfind('/');
      if (!CreateDirectoryTree(target.substr(0, slash))) {
        progress.Finish();
        return Fail("cannot create directory " + target.substr(0, slash) +
                    "; version.xml was not changed");
      }
      PublishedFile result;
      result.name = file.name;
      if (!CopyAndHash(release + "/" + file.name, target, progress, key.has_value(), result,
                       error)) {
        progress.Finish();
        return Fail(error + "; version.xml was not changed");
      }
      published.push_back(std::move(result));
    }
  }

  pugi::xml_node update = EnsureUpdate(doc);
  SettingChanges changes = options.settings;
  changes.mainVersion = options.version;
  ApplySettings(update, changes);
  ReplaceLog(update, notes);
  ReplaceFiles(update, published);
  if (key) {
    // Every entry has its sha256 and size already: this only sets Expires.
    if (!PrepareForSigning(doc, options.outDir, options.signing.expiresInDays, error) ||
        !SaveSignedManifest(doc, options.outDir, *key, error)) {
      return Fail(error);
    }
  } else {
    if (!SaveManifestAtomically(doc, options.outDir, error)) return Fail(error);
    NoteStaleSignature(options.outDir);
  }
  NoteEmptyGrayRange(doc);

  uint64_t bytes = 0;
  for (const PublishedFile& file : published) bytes += file.size;
  std::printf("published %s: %zu files, %llu bytes in %s\n", options.version.c_str(),
              published.size(), static_cast<unsigned long long>(bytes), versionDir.c_str());
  return 0;
}

int RunSet(const std::string& serverDir, const SettingChanges& changes,
           const SigningOptions& signing) {
  const std::string manifestPath = serverDir + "/version.xml";
  if (!PathExists(manifestPath)) return Fail("no manifest at " + manifestPath);
  pugi::xml_document doc;
  std::string error;
  if (!ReadManifestFile(manifestPath, doc, error)) return Fail(error);
  ApplySettings(ChildNoCase(doc, "Update"), changes);
  if (signing.keyFile) {
    const std::optional<trust::SecretKey> key = LoadSigningKey(*signing.keyFile, error);
    if (!key || !PrepareForSigning(doc, serverDir, signing.expiresInDays, error) ||
        !SaveSignedManifest(doc, serverDir, *key, error)) {
      return Fail(error);
    }
  } else {
    if (!SaveManifestAtomically(doc, serverDir, error)) return Fail(error);
    NoteStaleSignature(serverDir);
  }
  NoteEmptyGrayRange(doc);
  // A version without its directory is allowed (it may be uploaded next), but worth a word.
  for (const auto* version : {&changes.mainVersion, &changes.grayVersion, &changes.preVersion}) {
    if (*version && !version->value().empty() && !IsDirectory(serverDir + "/" + **version)) {
      std::fprintf(stderr, "velquin-publish: note: %s/%s does not exist yet\n", serverDir.c_str(),
                   (*version)->c_str());
    }
  }
  std::printf("updated %s\n", manifestPath.c_str());
  return 0;
}

namespace {

// Reads a size attribute: decimal digits only.
bool ParseSize(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

struct PendingHash {
  std::string path;
  std::string label;  // "<version>/<name>"
  std::string expected;
  std::string expectedSha256;  // empty when the entry lists none
};

}  // namespace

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
  const pugi::xml_node setting = ChildNoCase(ChildNoCase(doc, "Update"), "Setting");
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
  std::vector<std::string> versions;  // the directories the file list is checked in
  if (settings.mainVersion.empty()) {
    report("MainVersion: missing");
  } else if (!IsVersionText(settings.mainVersion)) {
    report("MainVersion: \"" + settings.mainVersion + "\" is not a version");
  } else if (!IsDirectory(serverDir + "/" + settings.mainVersion)) {
    report(settings.mainVersion + "/: directory missing");
  } else {
    versions.push_back(settings.mainVersion);
  }
  // Gray and pre-release directories are checked when they exist; a version set without its
  // directory yet only gets a note, as it may be switched off by its range or marker file.
  const std::pair<const char*, const std::string*> optional[] = {
      {"GrayVersion", &settings.grayVersion}, {"PreVersion", &settings.preVersion}};
  for (const auto& [element, version] : optional) {
    if (version->empty()) continue;
    if (!IsVersionText(*version)) {
      report(std::string(element) + ": \"" + *version + "\" is not a version");
    } else if (!IsDirectory(serverDir + "/" + *version)) {
      std::fprintf(stderr, "velquin-publish: note: %s %s has no directory; not checked\n", element,
                   version->c_str());
    } else if (std::find(versions.begin(), versions.end(), *version) == versions.end()) {
      versions.push_back(*version);
    }
  }
  for (const char* element : {"GrayMin", "GrayMax"}) {
    const pugi::xml_node node = ChildNoCase(setting, element);
    uint32_t unused = 0;
    const std::string text = TextOf(node);
    if (node && !ParseGrayBound(text, unused)) {
      report(std::string(element) + ": \"" + text + "\" is not a number");
    }
  }

  const pugi::xml_node filesNode = FindFilesElement(doc);
  const auto items = LoadFileItems(filesNode);
  std::vector<pugi::xml_node> nodes;
  for (pugi::xml_node child : filesNode.children()) nodes.push_back(child);

  std::set<std::string> seen;
  std::vector<PendingHash> pending;
  uint64_t toHash = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const tagFileItem& item = *items[i];
    const std::string label = item.name.empty() ? "entry " + std::to_string(i + 1) : item.name;
    switch (CheckEntry(item)) {
      case EntryProblem::None: break;
      case EntryProblem::UnsafeName: report(label + ": unsafe name"); continue;
      case EntryProblem::NameTooLong: report(label + ": name longer than 259 UTF-16 units"); continue;
      case EntryProblem::HashTooLong: report(label + ": hash longer than 32 characters"); continue;
    }
    // The updater reads a backslash as "/", so both spellings name the same file.
    std::string path = item.name;
    NormalizePath(path, false);
    if (!seen.insert(path).second) report(label + ": listed twice");
    const bool hashOk = IsMd5Text(item.hash);
    if (!hashOk) report(label + ": hash \"" + item.hash + "\" is not an MD5 digest");
    const bool sha256Ok = IsSha256Text(item.sha256);
    if (!item.sha256.empty() && !sha256Ok) {
      report(label + ": sha256 \"" + item.sha256 + "\" is not a SHA-256 digest");
    } else if (item.sha256.empty() && signedCheck) {
      report(label + ": no sha256");
    }
    const std::string sizeText = AttributeNoCase(nodes[i], "size").value();
    uint64_t size = 0;
    const bool sizeOk = ParseSize(sizeText, size);
    if (!sizeOk) report(label + ": size \"" + sizeText + "\" is not a number");

    for (const std::string& version : versions) {
      const std::string where = version + "/" + path;
      const std::string full = serverDir + "/" + where;
      struct stat st {};
      if (stat(full.c_str(), &st) != 0) {
        report(where + ": missing");
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        report(where + ": not a regular file");
        continue;
      }
      const auto actual = static_cast<uint64_t>(st.st_size);
      if (sizeOk && actual != size) {
        report(where + ": size " + std::to_string(actual) + ", manifest says " + sizeText);
        continue;
      }
      if (hashOk || sha256Ok) {
        pending.push_back({full, where, hashOk ? item.hash : "", sha256Ok ? item.sha256 : ""});
        toHash += actual;
      }
    }
  }

  {
    Progress progress(toHash);
    std::vector<char> block(kBlock);
    for (const PendingHash& file : pending) {
      FILE* in = std::fopen(file.path.c_str(), "rb");
      if (in == nullptr) {
        report(file.label + ": cannot read: " + ErrnoText());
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
        report(file.label + ": cannot read");
        continue;
      }
      const std::string expected = AsciiLower(file.expected);
      const std::string actual = md5.HexDigest();
      if (!file.expected.empty() && actual != expected) {
        report(file.label + ": MD5 " + actual + ", manifest says " + file.expected);
      }
      if (withSha256) {
        const std::string actualSha256 = sha256.HexDigest();
        if (actualSha256 != AsciiLower(file.expectedSha256)) {
          report(file.label + ": SHA-256 " + actualSha256 + ", manifest says " + file.expectedSha256);
        }
      }
    }
  }

  if (!problems.empty()) return finish();
  if (!signatureNote.empty()) std::printf("%s\n", signatureNote.c_str());
  std::string joined;
  for (const std::string& version : versions) joined += (joined.empty() ? "" : ", ") + version;
  std::printf("ok: %zu files in %s\n", items.size(), joined.c_str());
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
