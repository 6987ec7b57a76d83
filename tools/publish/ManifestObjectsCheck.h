// check's look at what PublishManifest writes beside version.xml (ManifestPublish.h): the
// pointer names the manifest's SHA-256; the manifest's .xml.zst decodes to it; its signature
// object equals version.xml.minisig; each patch of the window, applied to its older manifest's
// .xml.zst, rebuilds it; version.xml.gz holds it. Main thread only.
#pragma once

#include <string>
#include <vector>

namespace velquin::publish {

struct ManifestObjectsResult {
  std::vector<std::string> problems;  // one line each: the file and why
  std::vector<std::string> notes;
};

// body: version.xml's bytes. A server without the pointer and without the record (written by
// an older tool) has nothing to check: one note says so.
ManifestObjectsResult CheckManifestObjects(const std::string& serverDir, const std::string& body);

}  // namespace velquin::publish
