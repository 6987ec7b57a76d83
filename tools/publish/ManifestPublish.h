// Putting a new manifest on the server with everything a CDN or an object store needs beside
// it, in the one order that never shows a client a manifest whose parts are not there yet:
//  1. (before this is called) the release files, their copies and patches;
//  2. the content-addressed objects: manifests/<sha256>.xml.zst, signatures/<sha256>.minisig
//     (signed only) and manifests/<older>-<sha256>.zpatch from each of the last kDeltaWindow
//     manifests published before (ManifestObjects.h);
//  3. version.xml.gz, so a web server serving it in version.xml's place never has an older one;
//  4. version.xml, then version.xml.minisig right after it (both written in full first);
//  5. the pointer version.xml.sha256 last: the moment the release becomes visible to updaters
//     that follow it, whose every object is then already in place;
//  6. the record manifests/history, then the objects of manifests beyond the window removed.
// Each file is written under a temporary name, synced and renamed, its directory synced.
// Main thread only.
#pragma once

#include <optional>
#include <string>

#include "platform/Expected.h"
#include "trust/Minisign.h"

namespace velquin::publish {

// Publishes body as SERVERDIR/version.xml, with its signature file's text when signed. A
// manifest already there that the record does not name (an older tool wrote it, or a hand)
// counts as published before this one, so updaters holding it get a patch too. The problem
// says which file could not be written; before step 4 the manifest on the server is as it was.
// signer: the public half of the key that made signature.
Expected<void> PublishManifest(const std::string& serverDir, const std::string& body,
                               const std::optional<std::string>& signature,
                               const std::optional<trust::PublicKey>& signer);

}  // namespace velquin::publish
