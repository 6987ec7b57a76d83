// Fetching version.xml and reading it: the requests' callbacks run on the transfer thread and
// hold this object by shared ownership; when the manifest's bytes are in hand they are
// parsed, the version for this installation chosen, and the offer (or the error) reported. A
// signed installation accepts the manifest only when its publisher's key signed exactly these
// bytes, it has not expired, and every entry lists its SHA-256 and size (a link entry, whose
// target the signature covers, lists neither). The file list, notes and removals are those of
// the chosen version (FindForVersion). The owner's thread takes the result once the offer was
// reported.
//
// Where the bytes come from, cheapest first (each failure falls back one step):
//  1. version.xml.sha256, the pointer, asked conditionally with the validators of the kept
//     record (KeptManifest). 304, or the SHA-256 of the kept manifest: the kept manifest and
//     its kept signature, verified again as a fresh pair; one that no longer verifies is
//     dropped and the manifest fetched whole (step 3).
//  2. A new SHA-256 N: manifests/<kept>-<N>.zpatch rebuilt against the kept manifest, else
//     manifests/<N>.xml.zst, else version.xml; the bytes must have SHA-256 N, and a signed
//     installation verifies them with signatures/<N>.minisig (fetched beside the first).
//  3. No pointer, or every step above failed: version.xml and version.xml.minisig as always,
//     version.xml asked with If-None-Match / If-Modified-Since from the kept record; a 304
//     takes the kept pair, verified again.
// version.xml is asked for in a content coding (zstd, gzip); its limit counts the decoded
// bytes. The manifest accepted is kept for the next check (on the transfer thread, before
// the offer is reported).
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
#include "transfer/CurlRequest.h"
#include "update/KeptManifest.h"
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
    // The canonical install directory: with the URL, it names the kept record. Empty: no
    // record is read or kept.
    std::string directory{};
    // The versions whose program could not start here (HealthWatch.h): never offered.
    std::vector<std::string> withheld{};
  };

  ManifestFetch(ICurlLooper& looper, std::string url, Installed installed, TrustAnchor trust,
                std::shared_ptr<SessionOutcome> outcome);
  // Reads the kept record and queues the first request; the outcome hears of the offer or the
  // error. A broken trust anchor is refused at once, without a request. The engine must
  // outlive the fetch's requests.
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
  // Setting/KeepPrevious of the accepted manifest: the update keeps what it replaces.
  bool KeepPrevious() const;
  // The mirrors the files may also come from (Setting/Mirror, in order, each ending with "/"):
  // a signed manifest's only, since every file's bytes are then checked against the signed
  // SHA-256 and size; empty for an unsigned installation, and before the manifest was read.
  std::vector<std::string> Mirrors() const;
  // The installation is signed: a manifest it accepted was verified with its key, so every
  // SHA-256 the manifest lists is covered by the signature.
  bool Signed() const { return m_trust.GetState() == TrustAnchor::State::Signed; }
  // How long the program is watched after the update (Setting/HealthSeconds); 0 before the
  // manifest was read.
  uint32_t HealthSeconds() const;

 private:
  // One of the files fetched: its body as it came, and how its transfer ended.
  struct Part {
    std::string body;
    CURLcode result = CURLE_OK;
    int status = 0;
    bool tooLarge = false;  // more than the part may hold: cut off and refused
    CurlRequest::Validators validators;
    void Clear() { *this = Part(); }
    bool Whole() const { return !tooLarge && result == CURLE_OK && status == 200; }
  };
  // The step the fetch is at (see the opening comment).
  enum class Step { Pointer, Patch, Copy, Plain, Today };
  std::shared_ptr<CurlRequest> Request(const std::string& url, Part ManifestFetch::*part,
                                       size_t limit);
  // Queues the step's requests (the pointer's; an object's, with the signature of N on the
  // first; version.xml's and its signature's).
  void Begin(Step step);
  // Once every request of the step ended.
  void OnAllDone();
  void OnPointer();
  // An object of N arrived (or failed): its bytes checked, or the next step.
  void OnObject();
  // Today's fetch ended: the checks, then Read.
  void OnToday();
  // The kept manifest, verified again; false when its signature no longer verifies (it was
  // dropped).
  bool UseKept(const std::string& how);
  // The signature over the manifest's bytes, for a signed installation; reported when not.
  bool Verify();
  // Keeps the manifest accepted, with its signature and the validators of this check, for
  // the next one. Logs what fails; the check goes on.
  void Keep();
  // The freshness and the strong digests of a signed manifest; reported when wanting.
  bool CheckSigned(const ManifestSettings& settings, pugi::xml_node files,
                   const std::vector<std::shared_ptr<ManifestEntry>>& entries);
  // Whether the manifest's Withdrawn list counts: a signed manifest's only (logged when an
  // unsigned one withdraws the installed version).
  WithdrawnRule WithdrawnFor(const ManifestSettings& settings) const;
  // Parses the body and reports the offer; false (reported) when it is no manifest.
  void Read();

  std::weak_ptr<ManifestFetch> m_self;  // for the requests of later steps
  ICurlLooper& m_looper;
  const std::string m_url;
  const std::string m_base;  // the update directory: m_url without "version.xml"
  const Installed m_installed;
  const TrustAnchor m_trust;
  const std::shared_ptr<SessionOutcome> m_outcome;
  // Read by Start on the owner's thread before the first request; the transfer thread's from
  // then on.
  std::string m_keptPath;
  std::optional<KeptManifest> m_kept;
  // Transfer thread.
  Step m_step = Step::Pointer;
  Part m_pointer;
  Part m_manifest;
  Part m_signature;
  int m_waiting = 0;
  std::string m_pointerSha;           // N, when the pointer named one
  std::string m_acceptedSignature;    // the signature the manifest was verified with
  bool m_fromKept = false;            // the manifest accepted is the kept one
  bool m_fromVersionXml = false;      // ... came as version.xml's body in this check
  bool m_signatureAsked = false;      // signatures/<N>.minisig was requested
  mutable std::mutex m_mutex;
  std::optional<VersionChoice> m_choice;              // guarded by m_mutex
  std::vector<std::shared_ptr<ManifestEntry>> m_entries;  // guarded by m_mutex
  std::vector<RemovedItem> m_removals;                 // guarded by m_mutex
  bool m_atomic = false;                               // guarded by m_mutex
  bool m_keepPrevious = true;                          // guarded by m_mutex
  std::vector<std::string> m_mirrors;                  // guarded by m_mutex
  uint32_t m_healthSeconds = 0;                        // guarded by m_mutex
};

}  // namespace velquin
