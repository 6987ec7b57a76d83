#include "publish/Signing.h"

#include "core/ValueForms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/Manifest.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "publish/ManifestEdit.h"
#include "publish/Password.h"
#include "publish/Patch.h"
#include "publish/Progress.h"
#include "publish/PublishText.h"
#include "trust/Crypto.h"
#include "trust/Sha256.h"

namespace velquin::publish {
namespace {

constexpr size_t kMaxKeyFileBytes = 64 << 10;

std::string ErrnoText() { return std::strerror(errno); }

// A file written in full and synced under a temporary name in the target's directory, waiting
// to be renamed into place; removed unless it was.
class PreparedFile {
 public:
  PreparedFile() = default;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile() {
    if (!m_temp.empty()) unlink(m_temp.c_str());
  }

  bool Write(const std::string& target, const std::string& bytes, std::string& error) {
    const size_t slash = target.rfind('/');
    std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".velquin-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      error = "cannot create a file next to " + target + ": " + ErrnoText();
      return false;
    }
    m_temp = temp;
    m_target = target;
    // Readable by everybody: the web server has to read it.
    const bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, bytes) && fsync(fd) == 0;
    if (!ok) error = "cannot write " + temp + ": " + ErrnoText();
    if (close(fd) != 0 && ok) {
      error = "cannot write " + temp + ": " + ErrnoText();
      return false;
    }
    return ok;
  }

  bool Place(std::string& error) {
    if (rename(m_temp.c_str(), m_target.c_str()) != 0) {
      error = "cannot replace " + m_target + ": " + ErrnoText();
      return false;
    }
    m_temp.clear();
    return true;
  }

 private:
  std::string m_temp;
  std::string m_target;
};

}  // namespace

std::optional<trust::SecretKey> LoadSigningKey(const std::string& path, std::string& error) {
  std::optional<std::string> text = ReadWholeFile(path, kMaxKeyFileBytes);
  if (!text) {
    error = "cannot read signing key " + path + ": " + ErrnoText();
    return std::nullopt;
  }
  std::string passwordError;
  std::string why;
  std::optional<trust::SecretKey> key = trust::ParseSecretKey(
      *text, [&] { return KeyPassword(/*confirm=*/false, passwordError); }, &why);
  trust::Wipe(text->data(), text->size());
  if (!key) {
    error = "signing key " + path + ": " + (passwordError.empty() ? why : passwordError);
  }
  return key;
}

bool PrepareForSigning(pugi::xml_document& doc, const std::string& serverDir, uint32_t days,
                       std::string& error) {
  const pugi::xml_node update = ChildNoCase(doc, schema::kUpdate);
  const std::string mainVersion = ReadSettings(doc).mainVersion;
  struct Missing {
    pugi::xml_node node;
    std::string path;
  };
  std::vector<Missing> missing;
  uint64_t total = 0;
  // Every version's list, each entry hashed from its own version's directory. A link entry
  // has no bytes of its own: the signature covers its target as written.
  // A compressed copy's entry gets the copy's SHA-256 too (zsha256), or updaters would not
  // use the copy of a signed entry.
  std::vector<Missing> missingCopies;
  std::vector<Missing> missingPatches;
  for (pugi::xml_node list : update.children()) {
    if (list.type() != pugi::node_element || !EqualsNoCaseAscii(list.name(), schema::kFiles)) continue;
    const std::string attribute = VersionAttribute(list);
    const std::string version = attribute.empty() ? mainVersion : attribute;
    for (pugi::xml_node entry : list.children()) {
      // Only File elements are entries: the updater reads nothing else.
      if (!IsEntryElement(entry) || AttributeNoCase(entry, schema::kLink)) continue;
      if (AttributeNoCase(entry, schema::kZsize) && !AttributeNoCase(entry, schema::kZsha256)) {
        std::string name = AttributeNoCase(entry, schema::kName).value();
        NormalizePath(name, false);
        if (!version.empty() && !name.empty()) {
          missingCopies.push_back({entry, serverDir + "/" + version + "/" + name + ".zst"});
        }
      }
      // Likewise each patch's sha256.
      for (pugi::xml_node patch : entry.children()) {
        if (patch.type() != pugi::node_element || !EqualsNoCaseAscii(patch.name(), schema::kPatch) ||
            AttributeNoCase(patch, schema::kSha256)) {
          continue;
        }
        std::string name = AttributeNoCase(entry, schema::kName).value();
        NormalizePath(name, false);
        const std::string from = AttributeNoCase(patch, schema::kFrom).value();
        if (version.empty() || name.empty() || from.empty()) {
          error = "cannot sign: a patch without sha256 has no file to hash it from (version \"" +
                  version + "\", name \"" + name + "\")";
          return false;
        }
        missingPatches.push_back({patch, serverDir + "/" + version + "/" + PatchName(name, from)});
      }
      if (AttributeNoCase(entry, schema::kSha256) && AttributeNoCase(entry, schema::kSize)) continue;
      std::string name = AttributeNoCase(entry, schema::kName).value();
      if (version.empty() || name.empty()) {
        error = "cannot sign: an entry without sha256 has no file to hash it from (version \"" +
                version + "\", name \"" + name + "\")";
        return false;
      }
      NormalizePath(name, false);
      Missing item{entry, serverDir + "/" + version + "/" + name};
      struct stat st {};
      if (stat(item.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot sign: " + item.path + " is missing or not a regular file";
        return false;
      }
      total += static_cast<uint64_t>(st.st_size);
      missing.push_back(std::move(item));
    }
  }
  {
    Progress progress(total);
    std::vector<char> block(1 << 20);
    for (const Missing& item : missing) {
      FILE* in = std::fopen(item.path.c_str(), "rb");
      if (in == nullptr) {
        error = "cannot read " + item.path + ": " + ErrnoText();
        return false;
      }
      trust::Sha256 sha;
      uint64_t size = 0;
      size_t n = 0;
      while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
        sha.Update(block.data(), n);
        size += n;
        progress.Add(n);
      }
      const bool readError = std::ferror(in) != 0;
      std::fclose(in);
      const std::string digest = sha.HexDigest();
      if (readError || digest.empty()) {
        error = "cannot read " + item.path;
        return false;
      }
      AddMissingDigest(item.node, digest, size);
    }
  }
  for (const Missing& copy : missingCopies) {
    const std::string digest = trust::Sha256HexOfFile(copy.path, nullptr);
    if (digest.empty()) {
      error = "cannot sign: cannot read the compressed copy " + copy.path;
      return false;
    }
    pugi::xml_node node = copy.node;
    node.append_attribute(schema::kZsha256).set_value(digest.c_str());
  }
  for (const Missing& patch : missingPatches) {
    const std::string digest = trust::Sha256HexOfFile(patch.path, nullptr);
    if (digest.empty()) {
      error = "cannot sign: cannot read the patch " + patch.path;
      return false;
    }
    pugi::xml_node node = patch.node;
    node.append_attribute(schema::kSha256).set_value(digest.c_str());
  }
  SetExpires(update, FormatUtcTime(static_cast<int64_t>(std::time(nullptr)) +
                                   int64_t{days} * 24 * 60 * 60));
  return true;
}

bool SaveSignedManifest(const pugi::xml_document& doc, const std::string& dir,
                        const trust::SecretKey& key, std::string& error) {
  const std::string body = SerializeManifest(doc);
  const std::string signature =
      trust::Sign(key, body, "signature from velquin-publish secret key",
                  trust::DefaultTrustedComment("version.xml", std::time(nullptr)));
  if (signature.empty()) {
    error = "cannot sign the manifest: the crypto library failed";
    return false;
  }
  // Publication order. A web server or CDN serves the two files independently, and an
  // updater fetches version.xml first and then version.xml.minisig; whatever the order, a
  // client can get a pair that does not match while the two files change.
  //  1. Both files are written and synced under temporary names before either is renamed,
  //     so the two renames follow each other within microseconds (no writing or syncing in
  //     between) and a crash before them leaves the old, matching pair.
  //  2. version.xml is renamed first, then its signature: the same order as the updater
  //     fetches them. A client whose two requests are g apart then sees a mismatch only when
  //     it falls in a window of |d - g| (d: the time between the renames, next to nothing),
  //     while the other order gives d + g.
  //  3. The directory is synced once both are in place.
  // A crash between the two renames leaves the new manifest with the old signature, which
  // updaters refuse (nothing is installed) until "velquin-publish sign" is run again.
  const std::string manifestPath = dir + "/version.xml";
  const std::string signaturePath = dir + "/" + kSignatureName;
  PreparedFile manifest;
  PreparedFile sig;
  if (!manifest.Write(manifestPath, body, error) || !sig.Write(signaturePath, signature, error)) {
    return false;
  }
  if (!manifest.Place(error)) return false;
  if (!sig.Place(error)) {
    error = "replaced " + manifestPath + " but not its signature (" + error +
            "): run velquin-publish sign";
    return false;
  }
  if (!SyncParentDirectory(manifestPath)) {
    error = "replaced " + manifestPath + " and its signature but cannot sync the directory: " +
            ErrnoText();
    return false;
  }
  return true;
}

Expected<trust::PublicKey> ReadPublicKeyFile(const std::string& path) {
  const std::optional<std::string> text = ReadWholeFile(path, trust::kMaxPublicKeyFileBytes);
  if (!text) return Fail(std::string("cannot read: ") + std::strerror(errno), errno);
  std::string why;
  std::optional<trust::PublicKey> key = trust::ParsePublicKey(*text, &why);
  if (!key) return Fail("is no public key (" + why + ")");
  return *key;
}

Expected<void> CheckSignedStaysSigned(const std::string& serverDir, const SigningOptions& signing) {
  const std::string path = serverDir + "/" + kSignatureName;
  if (signing.keyFile || signing.unsignedMeant || !PathExists(path)) return {};
  return Fail(serverDir + " is signed (" + path +
              "): without a key the manifest would be written unsigned, and every signed "
              "installation would refuse every update; give --key KEY.sec (or " +
              kSigningKeyVariable + "), or --unsigned if an unsigned manifest is meant");
}

void NoteStaleSignature(const std::string& dir) {
  const std::string path = dir + "/" + kSignatureName;
  if (!PathExists(path)) return;
  std::fprintf(stderr,
               "velquin-publish: note: %s was left as it was and no longer matches version.xml; "
               "sign again (velquin-publish sign %s --key ...)\n",
               path.c_str(), dir.c_str());
}

}  // namespace velquin::publish
