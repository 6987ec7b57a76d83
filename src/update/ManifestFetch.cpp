#include "update/ManifestFetch.h"

#include <ctime>
#include <utility>

#include "core/ValueForms.h"
#include "core/Version.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "transfer/CurlLooper.h"
#include "update/SessionOutcome.h"

namespace velquin {

namespace {

// A manifest lists every file of a release; far beyond any real one, a server that sends
// endless data is cut off before it fills the memory.
constexpr size_t kManifestLimit = size_t{64} << 20;
// A signature file is four short lines.
constexpr size_t kSignatureLimit = 64 * 1024;

std::string TransferProblem(const std::string& url, CURLcode result, int status) {
  return url + ": " + (result != CURLE_OK ? std::string(curl_easy_strerror(result))
                                          : "HTTP status " + std::to_string(status));
}

}  // namespace

ManifestFetch::ManifestFetch(std::string url, Installed installed, TrustAnchor trust,
                             std::shared_ptr<SessionOutcome> outcome)
    : m_url(std::move(url)),
      m_installed(std::move(installed)),
      m_trust(std::move(trust)),
      m_outcome(std::move(outcome)) {}

std::shared_ptr<ManifestFetch> ManifestFetch::Start(ICurlLooper& looper, std::string url,
                                                    Installed installed, TrustAnchor trust,
                                                    std::shared_ptr<SessionOutcome> outcome) {
  auto fetch = std::make_shared<ManifestFetch>(std::move(url), std::move(installed),
                                               std::move(trust), std::move(outcome));
  switch (fetch->m_trust.GetState()) {
    case TrustAnchor::State::Broken:
      fetch->m_outcome->Error(ErrorKind::Signature, 0, fetch->m_trust.Problem());
      return fetch;
    case TrustAnchor::State::Unsigned:
      OutputDebugLine("version.xml is not verified: the installation has no " +
                      std::string(TrustAnchor::kFileName));
      fetch->m_waiting = 1;
      looper.AddRequest(Request(fetch, fetch->m_url, &ManifestFetch::m_manifest, kManifestLimit));
      return fetch;
    case TrustAnchor::State::Signed:
      break;
  }
  // Both in one batch: they leave together, so a server that replaces the pair between two
  // requests is seen mismatched as briefly as can be.
  fetch->m_waiting = 2;
  looper.AddRequests({Request(fetch, fetch->m_url, &ManifestFetch::m_manifest, kManifestLimit),
                      Request(fetch, fetch->m_url + ".minisig", &ManifestFetch::m_signature,
                              kSignatureLimit)});
  return fetch;
}

std::shared_ptr<CurlRequest> ManifestFetch::Request(const std::shared_ptr<ManifestFetch>& fetch,
                                                    const std::string& url,
                                                    Part ManifestFetch::*part, size_t limit) {
  auto request = CurlRequest::Create(url);
  // A retry that cannot continue the body starts it over.
  request->EnableRetries([fetch, part] {
    Part& into = (*fetch).*part;
    std::string().swap(into.body);
    into.tooLarge = false;
  });
  request->SetWriteCallback([fetch, part, limit](std::shared_ptr<CurlRequest> self, char* data,
                                                 uint32_t size, uint32_t count) {
    Part& into = (*fetch).*part;
    const size_t bytes = static_cast<size_t>(size) * count;
    if (into.tooLarge) return;
    if (bytes > limit - into.body.size()) {
      into.tooLarge = true;
      std::string().swap(into.body);
      self->Cancel();
      return;
    }
    into.body.append(data, bytes);
  });
  request->SetDoneCallback([fetch, part](std::shared_ptr<CurlRequest>, CURLcode result,
                                         int status) {
    Part& into = (*fetch).*part;
    into.result = result;
    into.status = status;
    if (--fetch->m_waiting == 0) fetch->OnAllDone();
  });
  return request;
}

std::optional<VersionChoice> ManifestFetch::GetChoice() const {
  std::lock_guard lock(m_mutex);
  return m_choice;
}

std::vector<std::shared_ptr<ManifestEntry>> ManifestFetch::TakeEntries() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_entries, {});
}

bool ManifestFetch::Atomic() const {
  std::lock_guard lock(m_mutex);
  return m_atomic;
}

std::vector<std::string> ManifestFetch::Mirrors() const {
  std::lock_guard lock(m_mutex);
  return m_mirrors;
}

std::vector<RemovedItem> ManifestFetch::TakeRemovals() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_removals, {});
}

void ManifestFetch::OnAllDone() {
  if (m_manifest.tooLarge) {
    m_outcome->Error(ErrorKind::FetchManifest, 0,
                     m_url + ": more than " + std::to_string(kManifestLimit) + " bytes");
    return;
  }
  if (m_manifest.result != CURLE_OK || m_manifest.status != 200) {
    m_outcome->Error(ErrorKind::FetchManifest, m_manifest.status,
                     TransferProblem(m_url, m_manifest.result, m_manifest.status));
    return;
  }
  if (m_trust.GetState() == TrustAnchor::State::Signed && !Verify()) return;
  Read();
}

bool ManifestFetch::Verify() {
  const std::string url = m_url + ".minisig";
  if (m_signature.tooLarge) {
    m_outcome->Error(ErrorKind::Signature, 0,
                     url + ": more than " + std::to_string(kSignatureLimit) + " bytes");
    return false;
  }
  if (m_signature.result != CURLE_OK || m_signature.status != 200) {
    m_outcome->Error(ErrorKind::Signature, 0,
                     "no signature: " + TransferProblem(url, m_signature.result, m_signature.status));
    return false;
  }
  std::string why;
  if (!trust::VerifySignature(m_trust.Key(), m_manifest.body, m_signature.body, &why)) {
    m_outcome->Error(ErrorKind::Signature, 0, url + ": " + why);
    return false;
  }
  OutputDebugLine("version.xml is signed by the key of " + std::string(TrustAnchor::kFileName) +
                  "; trusted comment: " + trust::TrustedComment(m_signature.body).value_or(""));
  std::string().swap(m_signature.body);
  return true;
}

bool ManifestFetch::CheckSigned(const ManifestSettings& settings, pugi::xml_node files,
                                const std::vector<std::shared_ptr<ManifestEntry>>& entries) {
  int64_t expires = 0;
  if (settings.expires.empty()) {
    m_outcome->Error(ErrorKind::Expired, 0, m_url + ": a signed manifest without Expires");
    return false;
  }
  if (!ParseUtcTime(settings.expires, expires)) {
    m_outcome->Error(ErrorKind::Expired, 0,
                     m_url + ": Expires \"" + settings.expires + "\" is no UTC time");
    return false;
  }
  if (static_cast<int64_t>(std::time(nullptr)) > expires) {
    m_outcome->Error(ErrorKind::Expired, 0, m_url + ": expired at " + settings.expires);
    return false;
  }
  // LoadManifestEntries makes one entry per entry element, in order.
  size_t index = 0;
  for (pugi::xml_node node : files.children()) {
    if (!IsEntryElement(node)) continue;
    if (index >= entries.size()) break;
    const ManifestEntry& entry = *entries[index++];
    // A link downloads nothing: the signed text of its target is all there is to it.
    if (entry.isLink) continue;
    // In the plain form the tool writes (ReadSize), not the tolerant reading of an unsigned
    // manifest: the signed text is the size the file must have.
    const bool sizeOk = ReadSize(node).has_value();
    if (!IsSha256Text(entry.sha256) || !sizeOk) {
      m_outcome->Error(ErrorKind::Signature, 0,
                       m_url + ": entry \"" + entry.name + "\" lacks a valid " +
                           (sizeOk ? "sha256" : "size") + " in a signed manifest");
      return false;
    }
  }
  return true;
}

void ManifestFetch::Read() {
  VersionChoice choice;
  bool atomic = false;
  std::vector<std::string> mirrors;
  std::vector<std::shared_ptr<ManifestEntry>> entries;
  std::vector<RemovedItem> removals;
  Offer offer;
  {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = LoadManifest(m_manifest.body, doc);
    // The body is not needed once parsed; a large manifest should not be held twice.
    std::string().swap(m_manifest.body);
    if (!parsed) {
      m_outcome->Error(ErrorKind::ParseManifest, 0,
                       m_url + ": " + parsed.description() + " at byte " +
                           std::to_string(parsed.offset));
      return;
    }
    const ManifestSettings settings = ReadSettings(doc);
    atomic = settings.atomic;
    // A mirror needs no trust only where the signature covers every file's SHA-256 and size.
    if (m_trust.GetState() == TrustAnchor::State::Signed) {
      mirrors = settings.mirrors;
    } else if (!settings.mirrors.empty()) {
      OutputDebugLine("version.xml lists " + std::to_string(settings.mirrors.size()) +
                      " mirror(s); an unsigned installation uses none: every file comes from the "
                      "update URL");
    }
    choice = SelectVersion(settings, m_installed.version, m_installed.grayId,
                           m_installed.preMarker);
    // The chosen text becomes a line of version.ini and a directory of every file's URL.
    if (!IsUsableVersionText(choice.version)) {
      m_outcome->Error(ErrorKind::ParseManifest, 0,
                       m_url + ": the version " + JsonQuote(choice.version) +
                           " holds a control character, \"/\" or \"\\\"");
      return;
    }
    if (choice.mainCompared) {
      OutputDebugLine("remote:" + settings.mainVersion);
      OutputDebugLine("local:" + m_installed.version);
    }
    // Each offered version may have a list and notes of its own; a manifest without them has
    // one of each, which every version takes.
    const pugi::xml_node files = FindForVersion(doc, schema::kFiles, choice.version);
    if (AttributeNoCase(files, schema::kVersion)) {
      OutputDebugLine("version.xml: the file list of version " + choice.version);
    }
    const pugi::xml_node removed = FindForVersion(doc, schema::kRemoved, choice.version);
    // Judged by counting alone, before a single entry is made: a hostile list costs no more
    // than its document.
    for (const auto& [list, what] : {std::pair{files, "Files"}, std::pair{removed, "Removed"}}) {
      if (const size_t listed = CountEntries(list); listed > kMaxListedEntries) {
        m_outcome->Error(ErrorKind::ParseManifest, 0,
                         m_url + ": " + what + " lists " + std::to_string(listed) +
                             " entries, more than " + std::to_string(kMaxListedEntries));
        return;
      }
    }
    entries = LoadManifestEntries(files);
    if (m_trust.GetState() == TrustAnchor::State::Signed &&
        !CheckSigned(settings, files, entries)) {
      return;
    }
    removals = LoadRemovedItems(removed);
    offer.notes = TextOf(FindForVersion(doc, schema::kLog, choice.version));
  }
  // The document's nodes (about 190 bytes an entry) lay in this thread's heap below the
  // entries, which stay. The transfer thread allocates little afterwards, so the allocator
  // would keep their pages for the whole update: give them back.
  ReleaseFreeMemory();
  offer.localVersion = m_installed.version;
  offer.kind = choice.kind;
  offer.version = choice.version;
  {
    std::lock_guard lock(m_mutex);
    m_choice = std::move(choice);
    m_entries = std::move(entries);
    m_removals = std::move(removals);
    m_atomic = atomic;
    m_mirrors = std::move(mirrors);
  }
  m_outcome->Offer(offer);
}

}  // namespace velquin
