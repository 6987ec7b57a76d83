// Fetching version.xml and reading it: the request's callbacks run on the transfer thread and
// hold this object by shared ownership; when the body is complete it is parsed, the version
// for this installation chosen, and the offer (or the error) reported. A signed installation
// fetches version.xml.minisig in the same batch and accepts the manifest only when its
// publisher's key signed exactly these bytes, it has not expired, and every entry lists its
// SHA-256 and size (a link entry, whose target the signature covers, lists neither). The file
// list, notes and removals are those of the chosen version (FindForVersion). The owner's thread takes the result once the offer was reported.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/ManifestEntry.h"
#include "core/Manifest.h"
#include "update/TrustAnchor.h"

namespace velquin {

class CurlRequest;
class ICurlLooper;
class SessionOutcome;

class ManifestFetch {
 public:
  // What the installation says of itself, read before the request goes out.
  struct Installed {
    std::string version;  // "0.0.0.0" when version.ini has none
    uint32_t grayId = 0;
    bool preMarker = false;  // preupdate.txt exists: pre-releases are wanted
  };

  ManifestFetch(std::string url, Installed installed, TrustAnchor trust,
                std::shared_ptr<SessionOutcome> outcome);
  // Queues the request (and the signature's); the outcome hears of the offer or the error. A
  // broken trust anchor is refused at once, without a request.
  static std::shared_ptr<ManifestFetch> Start(ICurlLooper& looper, std::string url,
                                              Installed installed, TrustAnchor trust,
                                              std::shared_ptr<SessionOutcome> outcome);
  // The version chosen once the manifest was read; empty before, or when it could not be.
  std::optional<VersionChoice> GetChoice() const;
  // Hands the manifest's file entries over, in their order; the fetch keeps none of them, so
  // a second call gets none. Empty before the manifest was read.
  std::vector<std::shared_ptr<ManifestEntry>> TakeEntries();
  // The same for the chosen version's Removed list.
  std::vector<RemovedItem> TakeRemovals();
  // The manifest asks for an all-or-nothing install (Setting/Atomic); false before it was read.
  bool Atomic() const;
  // The mirrors the files may also come from (Setting/Mirror, in order, each ending with "/"):
  // a signed manifest's only, since every file's bytes are then checked against the signed
  // SHA-256 and size; empty for an unsigned installation, and before the manifest was read.
  std::vector<std::string> Mirrors() const;

 private:
  // One of the two files fetched: its body as it came, and how its transfer ended.
  struct Part {
    std::string body;
    CURLcode result = CURLE_OK;
    int status = 0;
    bool tooLarge = false;  // more than the part may hold: cut off and refused
  };
  static std::shared_ptr<CurlRequest> Request(const std::shared_ptr<ManifestFetch>& fetch,
                                              const std::string& url, Part ManifestFetch::*part,
                                              size_t limit);
  // Once every part arrived: the checks, then Read.
  void OnAllDone();
  // The signature over the manifest's bytes, for a signed installation; reported when not.
  bool Verify();
  // The freshness and the strong digests of a signed manifest; reported when wanting.
  bool CheckSigned(const ManifestSettings& settings, pugi::xml_node files,
                   const std::vector<std::shared_ptr<ManifestEntry>>& entries);
  // Parses the body and reports the offer; false (reported) when it is no manifest.
  void Read();

  const std::string m_url;
  const Installed m_installed;
  const TrustAnchor m_trust;
  const std::shared_ptr<SessionOutcome> m_outcome;
  // Transfer thread.
  Part m_manifest;
  Part m_signature;
  int m_waiting = 0;
  mutable std::mutex m_mutex;
  std::optional<VersionChoice> m_choice;              // guarded by m_mutex
  std::vector<std::shared_ptr<ManifestEntry>> m_entries;  // guarded by m_mutex
  std::vector<RemovedItem> m_removals;                 // guarded by m_mutex
  bool m_atomic = false;                               // guarded by m_mutex
  std::vector<std::string> m_mirrors;                  // guarded by m_mutex
};

}  // namespace velquin
