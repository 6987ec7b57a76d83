/*
 * Loads signing keys and turns a manifest document into a signed one. PrepareForSigning completes
 * the document in memory and SaveSignedManifest then serializes, signs and publishes it, so a
 * caller runs them in that order and stops if the first fails. The remaining functions read public
 * keys and deal with a signature file that an unsigned write would leave behind.
 */
#include "publish/Signing.h"

#include "core/ValueForms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "publish/ManifestPublish.h"
#include "publish/Password.h"
#include "publish/Patch.h"
#include "publish/Progress.h"
#include "publish/PublishText.h"
#include "trust/Crypto.h"
#include "trust/Sha256.h"

namespace velquin::publish {
namespace {

// 64 << 10 is 65536 bytes, the limit handed to ReadWholeFile for a secret key file.
constexpr size_t kMaxKeyFileBytes = 64 << 10;

// Call it right after the failing call, before anything else can change errno.
std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

// The password is asked for through the callback, which ParseSecretKey calls if it needs one. The
// callback's own error is kept apart in passwordError.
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
  // The text holds the secret key, so it is wiped before the result is looked at; a key that fails
  // to parse is wiped from this buffer too.
  trust::Wipe(text->data(), text->size());
  if (!key) {
    // A failed password prompt is the cause behind the parser's complaint, so its message goes
    // first.
    error = "signing key " + path + ": " + (passwordError.empty() ? why : passwordError);
  }
  return key;
}

// Works in two passes. The first walks the lists, collects what lacks a digest and changes nothing
// in doc; the second hashes and fills in the nodes. A failure in the second can leave doc partly
// completed, so it must not be saved after false.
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
      // An entry that lacks either value is hashed, since one read of the file yields both. This
      // test stands after the copy and patch checks because a complete entry may still have a copy
      // or patch without a digest.
      if (AttributeNoCase(entry, schema::kSha256) && AttributeNoCase(entry, schema::kSize)) continue;
      std::string name = AttributeNoCase(entry, schema::kName).value();
      if (version.empty() || name.empty()) {
        error = "cannot sign: an entry without sha256 has no file to hash it from (version \"" +
                version + "\", name \"" + name + "\")";
        return false;
      }
      NormalizePath(name, false);
      Missing item{entry, serverDir + "/" + version + "/" + name};
      // Checked in the first pass, so a missing file is reported before any hashing starts. stat
      // follows symbolic links, so a link to a regular file passes.
      struct stat st {};
      if (stat(item.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot sign: " + item.path + " is missing or not a regular file";
        return false;
      }
      // The bar's total covers only these files; compressed copies and patches are hashed later
      // and are not counted.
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
      // The size is counted from the bytes hashed, not taken from stat, so digest and size
      // describe the same read.
      while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
        sha.Update(block.data(), n);
        size += n;
        progress.Add(n);
      }
      // fread returns 0 at the end and on an error alike. ferror tells them apart and must be
      // asked before fclose ends the stream.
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
    // An xml_node is a handle, so this non-const copy still edits the node in doc.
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
  // Expires is set on every successful call, even when no digest was lacking. The 64-bit factor
  // keeps the product from wrapping; 30 days are 2592000 seconds.
  SetExpires(update, FormatUtcTime(static_cast<int64_t>(std::time(nullptr)) +
                                   int64_t{days} * 24 * 60 * 60));
  return true;
}

bool SaveSignedManifest(const pugi::xml_document& doc, const std::string& dir,
                        const trust::SecretKey& key, std::string& error) {
  const std::string body = SerializeManifest(doc);
  // The signature covers exactly these bytes, so the same body is signed and published;
  // serializing again in between would risk a mismatch.
  const std::string signature =
      trust::Sign(key, body, "signature from velquin-publish secret key",
                  trust::DefaultTrustedComment("version.xml", std::time(nullptr)));
  if (signature.empty()) {
    error = "cannot sign the manifest: the crypto library failed";
    return false;
  }
  // The order of the writes, and why: ManifestPublish.h.
  trust::PublicKey signer;
  signer.id = key.id;
  // Minisign's secret key holds the Ed25519 seed in its first 32 bytes and the public key in the
  // next 32, so the public key is taken from there and needs no file of its own.
  std::copy(key.key.begin() + 32, key.key.end(), signer.key.begin());
  if (const Expected<void> published = PublishManifest(dir, body, signature, signer); !published) {
    error = published.problem().what;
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
  // Passes when the write will be signed, when --unsigned was given, or when there is no signature
  // file to contradict. Only the file's presence counts; the signature is not verified.
  if (signing.keyFile || signing.unsignedMeant || !PathExists(path)) return {};
  return Fail(serverDir + " is signed (" + path +
              "): without a key the manifest would be written unsigned, and every signed "
              "installation would refuse every update; give --key KEY.sec (or " +
              kSigningKeyVariable + "), or --unsigned if an unsigned manifest is meant");
}

// Looks only for the signature file and compares nothing, so it is to be called only after a write
// without a key.
void NoteStaleSignature(const std::string& dir) {
  const std::string path = dir + "/" + kSignatureName;
  if (!PathExists(path)) return;
  std::fprintf(stderr,
               "velquin-publish: note: %s was left as it was and no longer matches version.xml; "
               "sign again (velquin-publish sign %s --key ...)\n",
               path.c_str(), dir.c_str());
}

}  // namespace velquin::publish
