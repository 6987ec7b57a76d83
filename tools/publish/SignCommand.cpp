/*
 * Signs a manifest that is already in the server directory. The document read from version.xml is
 * completed by PrepareForSigning and then signed and published by SaveSignedManifest; settings and
 * notes are not edited on the way.
 */
#include "publish/Commands.h"

#include <cstdio>
#include <optional>

#include "core/Manifest.h"
#include "platform/FileSystem.h"
#include "publish/ManifestEdit.h"
#include "publish/Signing.h"
#include "trust/Minisign.h"

namespace velquin::publish {

int RunSign(const std::string& serverDir, const SigningOptions& signing) {
  const std::string manifestPath = serverDir + "/version.xml";
  if (!PathExists(manifestPath)) return FailCommand("no manifest at " + manifestPath);
  if (!signing.keyFile) return FailCommand("no signing key given");
  pugi::xml_document doc;
  std::string error;
  if (!ReadManifestFile(manifestPath, doc, error)) return FailCommand(error);
  const std::optional<trust::SecretKey> key = LoadSigningKey(*signing.keyFile, error);
  if (!key) return FailCommand(error);
  // Digests and Expires have to be in the document before it is serialized, since the signature
  // covers the serialized text.
  if (!PrepareForSigning(doc, serverDir, signing.expiresInDays, error) ||
      !SaveSignedManifest(doc, serverDir, *key, error)) {
    return FailCommand(error);
  }
  std::printf("signed %s with key %s; expires %s\n", manifestPath.c_str(),
              trust::KeyIdText(key->id).c_str(), ReadSettings(doc).expires.c_str());
  return 0;
}

}  // namespace velquin::publish
