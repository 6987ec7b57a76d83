// Signing version.xml: the key, the additions a signed manifest carries (Expires, and sha256
// and size on every entry) and writing the manifest together with version.xml.minisig. Main
// thread only (the key's password may be asked on the terminal).
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Expected.h"
#include "trust/Minisign.h"

namespace velquin::publish {

inline constexpr const char* kSigningKeyVariable = "VELQUIN_SIGNING_KEY";
inline constexpr const char* kSignatureName = "version.xml.minisig";
inline constexpr uint32_t kDefaultExpiresInDays = 30;

struct SigningOptions {
  std::optional<std::string> keyFile;  // sign with this secret key file; unset: do not sign
  uint32_t expiresInDays = kDefaultExpiresInDays;
  // --unsigned: without a key, the manifest may be written unsigned over a signed one.
  bool unsignedMeant = false;
};

// A write without a key over a signed manifest (serverDir holds version.xml.minisig) leaves
// every signed installation refusing every update: refused, saying how to sign, unless
// signing.unsignedMeant says it is meant. Called before the command changes anything.
Expected<void> CheckSignedStaysSigned(const std::string& serverDir, const SigningOptions& signing);

// Reads the secret key file, asking for its password (KeyPassword) when it is encrypted.
std::optional<trust::SecretKey> LoadSigningKey(const std::string& path, std::string& error);

// Sets Expires to now + days, gives every file entry (not a link) that lacks them the
// sha256 and size of its file in serverDir/<V>/, V being its list's version attribute or,
// without one, MainVersion, and every compressed copy and patch the entry lists that lacks it
// its SHA-256 (zsha256, and sha256 on the Patch). False with a message when a file cannot be
// read.
bool PrepareForSigning(pugi::xml_document& doc, const std::string& serverDir, uint32_t days,
                       std::string& error);

// Signs the manifest with key and publishes it with its signature and every object beside it
// (PublishManifest, ManifestPublish.h, says in which order). False with a message; unless it
// says otherwise, version.xml and its signature are then as they were.
bool SaveSignedManifest(const pugi::xml_document& doc, const std::string& dir,
                        const trust::SecretKey& key, std::string& error);

// The public key in the file at path, read as the updater reads the installation's key
// (update/TrustAnchor.h); the problem says "cannot read: ..." or "is no public key (...)".
Expected<trust::PublicKey> ReadPublicKeyFile(const std::string& path);

// Prints a note when dir holds a signature that an unsigned write has just made stale.
void NoteStaleSignature(const std::string& dir);

}  // namespace velquin::publish
