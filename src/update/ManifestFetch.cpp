/*
 * Obtains version.xml with as little transfer as the server allows and turns it into a version
 * choice, file entries and removals. Start loads the kept manifest and begins with the pointer;
 * each Begin sends one batch, and the last request of it to end calls OnAllDone, whose handler
 * begins another step, reports an error or goes on to Read. The steps run from Pointer through
 * Patch, Copy and Plain to Today, the last resort. When Signed() holds, bytes reach Read only
 * after a signature over them has verified. Read publishes its results under m_mutex, where the
 * getters pick them up, and reports the offer last.
 */
#include "update/ManifestFetch.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "core/ValueForms.h"
#include "core/ZstdBufferDecoder.h"
#include "core/Version.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "transfer/CurlLooper.h"
#include "trust/Minisign.h"
#include "trust/Sha256.h"
#include "update/SessionOutcome.h"

namespace velquin {

namespace {

// A manifest lists every file of a release; far beyond any real one, a server that sends
// endless data is cut off before it fills the memory.
constexpr size_t kManifestLimit = KeptManifest::kManifestLimit;
// A signature file is four short lines.
constexpr size_t kSignatureLimit = KeptManifest::kSignatureLimit;

// The pointer is one sha256sum line.
constexpr size_t kPointerLimit = 4 * 1024;

// A curl error comes first, since the status says little about a transfer that broke off; a
// completed transfer is described by its status, such as "HTTP status 404".
std::string TransferProblem(const std::string& url, CURLcode result, int status) {
  return url + ": " + (result != CURLE_OK ? std::string(curl_easy_strerror(result))
                                          : "HTTP status " + std::to_string(status));
}

// The content codings version.xml is asked in; libcurl undoes them.
std::string ContentCodings() {
  // Asked of the libcurl that is running, because one built without zstd could not undo that
  // coding and would leave the body unreadable.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && (info->features & CURL_VERSION_ZSTD) != 0 ? "zstd, gzip" : "gzip";
}

std::string HexSha256(std::string_view bytes) {
  trust::Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

// "<64 lower-case hex>  version.xml\n", as sha256sum writes it; the digest, or nullopt.
std::optional<std::string> ParsePointer(std::string_view text) {
  // The tail is 14 bytes, so the only accepted length is 78. Testing the size first keeps both
  // substr calls in range. The form is strict because the digest becomes part of the object names
  // that Begin asks for.
  constexpr std::string_view kTail = "  version.xml\n";
  if (text.size() != 64 + kTail.size() || text.substr(64) != kTail) return std::nullopt;
  for (const char c : text.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(text.substr(0, 64));
}

}  // namespace

// m_base is the URL up to and including its last slash: "a/b/version.xml" gives "a/b/". Without a
// slash rfind returns npos, adding 1 wraps to 0 and the base is empty. It is computed from the
// member m_url, so m_url must be declared before m_base in the class.
ManifestFetch::ManifestFetch(ICurlLooper& looper, std::string url, Installed installed,
                             TrustAnchor trust, std::shared_ptr<SessionOutcome> outcome)
    : m_looper(looper),
      m_url(std::move(url)),
      m_base(m_url.substr(0, m_url.rfind('/') + 1)),
      m_installed(std::move(installed)),
      m_trust(std::move(trust)),
      m_outcome(std::move(outcome)) {}

std::shared_ptr<ManifestFetch> ManifestFetch::Start(ICurlLooper& looper, std::string url,
                                                    Installed installed, TrustAnchor trust,
                                                    std::shared_ptr<SessionOutcome> outcome) {
  auto fetch = std::make_shared<ManifestFetch>(looper, std::move(url), std::move(installed),
                                               std::move(trust), std::move(outcome));
  // Request locks m_self to give its callbacks a share in the fetch, so this must be set before
  // the first Begin.
  fetch->m_self = fetch;
  switch (fetch->m_trust.GetState()) {
    // A broken key ends the fetch before a request is made. The caller still gets an object, whose
    // GetChoice stays empty; the problem goes to the outcome.
    case TrustAnchor::State::Broken:
      fetch->m_outcome->Error(ErrorKind::Signature, 0, fetch->m_trust.Problem());
      return fetch;
    case TrustAnchor::State::Unsigned:
      OutputDebugLine("version.xml is not verified: the installation has no " +
                      std::string(TrustAnchor::kFileName));
      break;
    case TrustAnchor::State::Signed:
      break;
  }
  // Without a directory m_keptPath stays empty: nothing is loaded, the requests are unconditional
  // and Keep writes nothing.
  if (!fetch->m_installed.directory.empty()) {
    fetch->m_keptPath = KeptManifest::PathFor(fetch->m_installed.directory, fetch->m_url);
    fetch->m_kept = KeptManifest::Load(fetch->m_keptPath);
  }
  // The kept manifest and its path must be in place by now, since callbacks may run as soon as the
  // looper has the request.
  fetch->Begin(Step::Pointer);
  return fetch;
}

// Builds a request whose body, result and validators land in the Part that `part` points to, so
// the same callbacks serve the pointer, the manifest and the signature. The callbacks own a share
// of the fetch and keep it alive while the request holds them. The caller adds its headers and
// must count the request in m_waiting before handing it over.
std::shared_ptr<CurlRequest> ManifestFetch::Request(const std::string& url,
                                                    Part ManifestFetch::*part, size_t limit) {
  std::shared_ptr<ManifestFetch> fetch = m_self.lock();
  auto request = CurlRequest::Create(url);
  // A retry that cannot continue the body starts it over.
  request->EnableRetries([fetch, part] {
    Part& into = (*fetch).*part;
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(into.body);
    into.tooLarge = false;
  });
  request->SetWriteCallback([fetch, part, limit](std::shared_ptr<CurlRequest> self, char* data,
                                                 uint32_t size, uint32_t count) {
    Part& into = (*fetch).*part;
    const size_t bytes = static_cast<size_t>(size) * count;
    // Data that still arrives after the limit was passed is ignored, so the emptied body does not
    // fill again.
    if (into.tooLarge) return;
    // The body never exceeds the limit, so the subtraction cannot wrap, while adding the two sizes
    // might. With the pointer's limit of 4096 and 4000 bytes held, 96 more are taken and 97 cancel
    // the request.
    if (bytes > limit - into.body.size()) {
      into.tooLarge = true;
      std::string().swap(into.body);
      self->Cancel();
      return;
    }
    into.body.append(data, bytes);
  });
  request->SetDoneCallback([fetch, part](std::shared_ptr<CurlRequest> self, CURLcode result,
                                         int status) {
    Part& into = (*fetch).*part;
    into.result = result;
    into.status = status;
    into.validators = self->ResponseValidators();
    // The last request of the batch to end moves the fetch on, so the handlers find every part of
    // the batch filled in, whichever answer came first.
    if (--fetch->m_waiting == 0) fetch->OnAllDone();
  });
  return request;
}

// Sends the requests of one step. Each step clears the parts it fills, so nothing of an earlier
// answer is taken for the new one. Patch reads m_kept and is begun only when there is one; Patch,
// Copy and Plain also need m_pointerSha from OnPointer.
void ManifestFetch::Begin(Step step) {
  m_step = step;
  std::vector<std::shared_ptr<CurlRequest>> batch;
  switch (step) {
    case Step::Pointer: {
      m_pointer.Clear();
      auto request = Request(m_url + ".sha256", &ManifestFetch::m_pointer, kPointerLimit);
      // Validators are sent only while the kept manifest is held, because a 304 brings no body and
      // means nothing without it.
      if (m_kept) {
        if (!m_kept->pointerEtag.empty()) request->AddHeader("If-None-Match: " + m_kept->pointerEtag);
        if (!m_kept->pointerModified.empty()) {
          request->AddHeader("If-Modified-Since: " + m_kept->pointerModified);
        }
      }
      batch.push_back(std::move(request));
      break;
    }
    case Step::Patch:
    case Step::Copy:
    case Step::Plain: {
      m_manifest.Clear();
      // With a kept digest A and a pointer digest B, the patch is "manifests/A-B.zpatch" and the
      // copy "manifests/B.xml.zst".
      const std::string object =
          step == Step::Patch  ? m_base + "manifests/" + m_kept->sha256 + "-" + m_pointerSha + ".zpatch"
          : step == Step::Copy ? m_base + "manifests/" + m_pointerSha + ".xml.zst"
                               : m_url;
      auto request = Request(object, &ManifestFetch::m_manifest, kManifestLimit);
      // Only the plain document is asked for in a content coding; the patch and the copy are
      // compressed objects themselves, and OnObject decodes them.
      if (step == Step::Plain) request->SetAcceptEncoding(ContentCodings());
      batch.push_back(std::move(request));
      // The signature of N serves every step of this path: asked once, beside the first.
      if (Signed() && !m_signatureAsked) {
        // Set once and not reset, so a fall from Patch to Copy sends a single request and checks
        // the new bytes against the signature already here.
        m_signatureAsked = true;
        m_signature.Clear();
        batch.push_back(Request(m_base + "signatures/" + m_pointerSha + ".minisig",
                                &ManifestFetch::m_signature, kSignatureLimit));
      }
      break;
    }
    case Step::Today: {
      m_manifest.Clear();
      // The signature of the object path may still be here; this step uses the one that lies
      // beside version.xml.
      m_signature.Clear();
      auto request = Request(m_url, &ManifestFetch::m_manifest, kManifestLimit);
      request->SetAcceptEncoding(ContentCodings());
      if (m_kept) {
        if (!m_kept->manifestEtag.empty()) {
          request->AddHeader("If-None-Match: " + m_kept->manifestEtag);
        }
        if (!m_kept->manifestModified.empty()) {
          request->AddHeader("If-Modified-Since: " + m_kept->manifestModified);
        }
      }
      batch.push_back(std::move(request));
      // Both in one batch: they leave together, so a server that replaces the pair between
      // two requests is seen mismatched as briefly as can be.
      if (Signed()) {
        batch.push_back(
            Request(m_url + ".minisig", &ManifestFetch::m_signature, kSignatureLimit));
      }
      break;
    }
  }
  // Set before the requests are handed over, because their done callbacks count it down.
  m_waiting = static_cast<int>(batch.size());
  if (batch.size() == 1) {
    m_looper.AddRequest(std::move(batch.front()));
  } else {
    m_looper.AddRequests(std::move(batch));
  }
}

void ManifestFetch::OnAllDone() {
  switch (m_step) {
    case Step::Pointer:
      OnPointer();
      return;
    case Step::Patch:
    case Step::Copy:
    case Step::Plain:
      OnObject();
      return;
    case Step::Today:
      OnToday();
      return;
  }
}

// Chooses the route from the pointer's answer. A pointer that is missing, too large or malformed
// is no error: a server without one is served by Today. A 304 or the kept digest means the kept
// manifest is current, and another digest leads to Patch, or to Copy when there is nothing to
// patch.
void ManifestFetch::OnPointer() {
  const std::string url = m_url + ".sha256";
  if (m_pointer.result == CURLE_OK && m_pointer.status == 304 && m_kept) {
    // UseKept returns false only after dropping the record and resetting m_kept, so the Today step
    // that follows asks unconditionally.
    if (UseKept("the kept manifest: " + url + " is unchanged (304)")) return;
    Begin(Step::Today);
    return;
  }
  if (!m_pointer.Whole()) {
    OutputDebugLine("version.xml: no pointer, fetched as a whole: " +
                    (m_pointer.tooLarge ? url + ": too large"
                                        : TransferProblem(url, m_pointer.result, m_pointer.status)));
    Begin(Step::Today);
    return;
  }
  const std::optional<std::string> sha = ParsePointer(m_pointer.body);
  if (!sha) {
    OutputDebugLine("version.xml: " + url + " is no sha256sum line; fetched as a whole");
    Begin(Step::Today);
    return;
  }
  // From here on the fetch is tied to this digest: OnObject accepts no bytes that hash to anything
  // else.
  m_pointerSha = *sha;
  // The server may answer in full although nothing changed, for instance when it ignores the
  // conditional headers. The equal digest then saves the download.
  if (m_kept && m_kept->sha256 == m_pointerSha) {
    if (UseKept("the kept manifest: " + url + " names its SHA-256")) return;
    Begin(Step::Today);
    return;
  }
  Begin(m_kept ? Step::Patch : Step::Copy);
}

// Handles the answer of Patch, Copy and Plain alike: decode it, compare its SHA-256 with the
// pointer, check the signature, then read it. A failure before the signature moves one step down
// the chain, while a signature problem goes straight to Today.
void ManifestFetch::OnObject() {
  // Copied because Begin changes m_step, while the messages and choices below concern the step
  // that has just ended.
  const Step step = m_step;
  const Step next = step == Step::Patch  ? Step::Copy
                    : step == Step::Copy ? Step::Plain
                                         : Step::Today;
  const std::string name = step == Step::Patch  ? "manifests/" + m_kept->sha256 + "-" + m_pointerSha + ".zpatch"
                           : step == Step::Copy ? "manifests/" + m_pointerSha + ".xml.zst"
                                                : "version.xml";
  // Begin may already have new answers on their way into the same parts when this returns, so each
  // caller returns at once and touches nothing more.
  auto fallBack = [&](const std::string& why) {
    OutputDebugLine("version.xml: " + name + " not used: " + why);
    // The signature of N stays for the next step of the same path.
    Begin(next);
  };
  if (!m_manifest.Whole()) {
    fallBack(m_manifest.tooLarge ? "more than " + std::to_string(kManifestLimit) + " bytes"
                                 : TransferProblem(m_base + name, m_manifest.result,
                                                   m_manifest.status));
    return;
  }
  std::string bytes;
  // libcurl has already undone the coding of the plain document. A patch is decoded against the
  // kept manifest, a copy against nothing. The limit is given again because the one on the
  // download bounds only the compressed size.
  if (step == Step::Plain) {
    bytes = std::move(m_manifest.body);
  } else {
    Expected<std::string> decoded =
        step == Step::Patch
            ? DecodeWholeFrame(m_manifest.body, m_kept->manifest.data(), m_kept->manifest.size(),
                               kManifestLimit)
            : DecodeWholeFrame(m_manifest.body, nullptr, 0, kManifestLimit);
    std::string().swap(m_manifest.body);
    if (!decoded) {
      fallBack(decoded.problem().what);
      return;
    }
    bytes = std::move(*decoded);
  }
  // The digest is taken over the decoded bytes, so a patch that rebuilt something else, or a
  // version.xml already replaced by a newer one, is caught here and the next step is tried.
  if (const std::string sha = HexSha256(bytes); sha != m_pointerSha) {
    fallBack("its SHA-256 is " + sha + ", the pointer names " + m_pointerSha);
    return;
  }
  // The batch ended only when both the object and the signature had, so m_signature is settled
  // here; on a later step it is the one that came with the first. An empty `why` at the end means
  // the signature verified.
  if (Signed()) {
    const std::string url = m_base + "signatures/" + m_pointerSha + ".minisig";
    std::string why;
    if (!m_signature.Whole()) {
      why = m_signature.tooLarge ? "too large"
                                 : TransferProblem(url, m_signature.result, m_signature.status);
    } else if (!trust::VerifySignature(m_trust.Key(), bytes, m_signature.body, &why)) {
      why = url + ": " + why;
    }
    if (!why.empty()) {
      // Every object of N has these same bytes: only today's pair is left to try.
      OutputDebugLine("version.xml: the signature of " + m_pointerSha + " not used: " + why);
      Begin(Step::Today);
      return;
    }
    OutputDebugLine("version.xml is signed by the key of " + std::string(TrustAnchor::kFileName) +
                    "; trusted comment: " + trust::TrustedComment(m_signature.body).value_or(""));
    m_acceptedSignature = std::move(m_signature.body);
  }
  // Tells Keep whose validators m_manifest holds. Those of a patch or a copy belong to another URL
  // and must not be sent for version.xml next time.
  m_fromVersionXml = step == Step::Plain;
  // Read and Keep take the document from this one place, whichever step it came from.
  m_manifest.body = std::move(bytes);
  OutputDebugLine("version.xml: " +
                  std::string(step == Step::Patch  ? "rebuilt from the kept manifest and "
                              : step == Step::Copy ? "decompressed from "
                                                   : "fetched whole as named by the pointer: ") +
                  name);
  Read();
}

// Ends the last step. There is nothing left to fall back to, so a failure here is reported to the
// outcome; the one repeat is after a 304 whose kept manifest did not verify.
void ManifestFetch::OnToday() {
  if (m_manifest.result == CURLE_OK && m_manifest.status == 304 && m_kept) {
    if (UseKept("the kept manifest: " + m_url + " is unchanged (304)")) return;
    // Dropped: the manifest whole, without asking conditionally.
    Begin(Step::Today);
    return;
  }
  // Tested before the transfer's result, since a body over the limit was cancelled by the write
  // callback and the message should name the limit.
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
  // Verify has already reported its reason when it returns false.
  if (Signed() && !Verify()) return;
  m_fromVersionXml = true;
  OutputDebugLine("version.xml: fetched whole");
  Read();
}

// Goes on with the kept manifest in place of a download; m_kept must be set. True means Read has
// run, which may have reported an error of its own, so the caller just returns. False means the
// record is gone and the caller must fetch.
bool ManifestFetch::UseKept(const std::string& how) {
  if (Signed()) {
    std::string why;
    if (!trust::VerifySignature(m_trust.Key(), m_kept->manifest, m_kept->signature, &why)) {
      KeptManifest::Drop(m_keptPath, "its signature does not verify: " + why);
      OutputDebugLine("version.xml: the kept manifest's signature does not verify; fetched whole");
      // Without this the next Begin would send the same validators, get another 304 and come back
      // here.
      m_kept.reset();
      return false;
    }
    OutputDebugLine("version.xml is signed by the key of " + std::string(TrustAnchor::kFileName) +
                    "; trusted comment: " + trust::TrustedComment(m_kept->signature).value_or(""));
  }
  OutputDebugLine("version.xml: " + how);
  m_fromKept = true;
  m_manifest.body = m_kept->manifest;
  m_acceptedSignature = m_kept->signature;
  Read();
  return true;
}

// Writes the accepted manifest with the validators that may be sent for it next time. Read calls
// it once the document has passed its checks and before the body is released. A failure is only
// logged, since the update does not depend on the record.
void ManifestFetch::Keep() {
  if (m_keptPath.empty()) return;
  KeptManifest record;
  record.sha256 = HexSha256(m_manifest.body);
  // The pointer's validators only when it names this very manifest: a 304 to them next time
  // must mean this manifest.
  if (!m_pointerSha.empty() && m_pointerSha == record.sha256) {
    record.pointerEtag = m_pointer.validators.etag;
    record.pointerModified = m_pointer.validators.lastModified;
  } else if (m_pointer.status == 304 && m_kept) {
    record.pointerEtag = m_kept->pointerEtag;
    record.pointerModified = m_kept->pointerModified;
  }
  // After Patch or Copy neither branch applies: the fields stay empty, and a later Today step asks
  // for version.xml unconditionally.
  if (m_fromVersionXml) {
    record.manifestEtag = m_manifest.validators.etag;
    record.manifestModified = m_manifest.validators.lastModified;
  } else if (m_fromKept) {
    record.manifestEtag = m_kept->manifestEtag;
    record.manifestModified = m_kept->manifestModified;
  }
  // Two 304 answers in a row leave the file untouched. A pointer sent in full with the same digest
  // but a new ETag differs here, and the record is written again with the new one.
  if (m_fromKept && m_kept->sha256 == record.sha256 &&
      m_kept->pointerEtag == record.pointerEtag &&
      m_kept->pointerModified == record.pointerModified &&
      m_kept->manifestEtag == record.manifestEtag &&
      m_kept->manifestModified == record.manifestModified) {
    return;  // nothing new to keep
  }
  record.manifest = m_manifest.body;
  record.signature = Signed() ? m_acceptedSignature : std::string();
  if (Expected<void> saved = record.Save(m_keptPath); !saved) {
    LogDetail("the manifest could not be kept: " + saved.problem().what +
              (saved.problem().error != 0 ? std::string(": ") + std::strerror(saved.problem().error)
                                          : std::string()));
  }
}

// Empty until Read has published a result, and so also after an error.
std::optional<VersionChoice> ManifestFetch::GetChoice() const {
  std::lock_guard lock(m_mutex);
  return m_choice;
}

// Hands the entries over: a second call gets an empty list.
std::vector<std::shared_ptr<ManifestEntry>> ManifestFetch::TakeEntries() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_entries, {});
}

bool ManifestFetch::Atomic() const {
  std::lock_guard lock(m_mutex);
  return m_atomic;
}

bool ManifestFetch::KeepPrevious() const {
  std::lock_guard lock(m_mutex);
  return m_keepPrevious;
}

std::vector<std::string> ManifestFetch::Mirrors() const {
  std::lock_guard lock(m_mutex);
  return m_mirrors;
}

uint32_t ManifestFetch::HealthSeconds() const {
  std::lock_guard lock(m_mutex);
  return m_healthSeconds;
}

std::vector<RemovedItem> ManifestFetch::TakeRemovals() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_removals, {});
}

// Checks the pair fetched by Today. Unlike in OnObject, a missing or wrong signature ends the
// fetch with an error, because no other source is left.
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
  m_acceptedSignature = std::move(m_signature.body);
  return true;
}

// Applies what a signed manifest must have beyond its signature: an Expires that has not passed,
// and a usable sha256 and size for each entry that is not a link. It reports the first problem and
// returns false. `entries` must come from the same `files` node, because the two are walked side
// by side.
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
  // The second named in Expires still counts as valid. The time is this machine's clock.
  if (static_cast<int64_t>(std::time(nullptr)) > expires) {
    m_outcome->Error(ErrorKind::Expired, 0, m_url + ": expired at " + settings.expires);
    return false;
  }
  // LoadManifestEntries makes one entry per entry element, in order.
  size_t index = 0;
  for (pugi::xml_node node : files.children()) {
    if (!IsEntryElement(node)) continue;
    if (index >= entries.size()) break;
    // The index moves on before the test for a link, or the entries after a link would be matched
    // with the wrong elements.
    const ManifestEntry& entry = *entries[index++];
    // A link downloads nothing: the signed text of its target is all there is to it.
    if (entry.isLink) continue;
    // In the plain form the tool writes (ReadSize), not the tolerant reading of an unsigned
    // manifest: the signed text is the size the file must have.
    const bool sizeOk = ReadSize(node).has_value();
    // When both are wrong the message names the size.
    if (!IsSha256Text(entry.sha256) || !sizeOk) {
      m_outcome->Error(ErrorKind::Signature, 0,
                       m_url + ": entry \"" + entry.name + "\" lacks a valid " +
                           (sizeOk ? "sha256" : "size") + " in a signed manifest");
      return false;
    }
  }
  return true;
}

// Decides whether SelectVersion may follow the manifest's Withdrawn. An unsigned manifest that
// withdraws the installed version is only noted in the debug output.
WithdrawnRule ManifestFetch::WithdrawnFor(const ManifestSettings& settings) const {
  // Only the publisher's signature makes a version older than the installed one a version to
  // go to: anyone on the path of an unsigned manifest could otherwise send an installation
  // back to a release with a known fault.
  if (Signed()) return WithdrawnRule::Honour;
  if (IsWithdrawn(settings, m_installed.version)) {
    OutputDebugLine("version.xml withdraws the installed version " + m_installed.version +
                    "; an unsigned manifest's Withdrawn is not acted on");
  }
  return WithdrawnRule::Ignore;
}

// Parses m_manifest.body and publishes what it says. The results are gathered in locals first, so
// a return on an error leaves the members as they were, keeps no record and offers nothing.
void ManifestFetch::Read() {
  VersionChoice choice;
  uint32_t healthSeconds = 0;
  bool atomic = false;
  bool keepPrevious = true;
  std::vector<std::string> mirrors;
  std::vector<std::shared_ptr<ManifestEntry>> entries;
  std::vector<RemovedItem> removals;
  Offer offer;
  {
    // The document lives only in this block, so its nodes are freed before ReleaseFreeMemory is
    // called below. What is needed later must be copied out of it before the block ends.
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = LoadManifest(m_manifest.body, doc);
    if (!parsed) {
      m_outcome->Error(ErrorKind::ParseManifest, 0,
                       m_url + ": " + parsed.description() + " at byte " +
                           std::to_string(parsed.offset));
      return;
    }
    const ManifestSettings settings = ReadSettings(doc);
    atomic = settings.atomic;
    keepPrevious = settings.keepPrevious;
    // A mirror needs no trust only where the signature covers every file's SHA-256 and size.
    if (m_trust.GetState() == TrustAnchor::State::Signed) {
      mirrors = settings.mirrors;
    } else if (!settings.mirrors.empty()) {
      OutputDebugLine("version.xml lists " + std::to_string(settings.mirrors.size()) +
                      " mirror(s); an unsigned installation uses none: every file comes from the "
                      "update URL");
    }
    choice = SelectVersion(settings, m_installed.version, m_installed.grayId,
                           m_installed.preMarker, WithdrawnFor(settings));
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
    // A version whose program could not start here is not offered again; a newer one is.
    if (choice.kind != VersionKind::None &&
        std::find(m_installed.withheld.begin(), m_installed.withheld.end(), choice.version) !=
            m_installed.withheld.end()) {
      LogDetail("version " + choice.version +
                " is withheld from this installation (its program could not start): nothing "
                "applies");
      // Replaced before the lists are looked up, so the files, removals and notes of the withheld
      // version are not loaded for it.
      choice = VersionChoice{};
    }
    healthSeconds = settings.healthSeconds;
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
    // The check needs both the parsed nodes and the entries made from them, so it runs after
    // loading and while the document is still alive.
    if (m_trust.GetState() == TrustAnchor::State::Signed &&
        !CheckSigned(settings, files, entries)) {
      return;
    }
    removals = LoadRemovedItems(removed);
    offer.notes = TextOf(FindForVersion(doc, schema::kLog, choice.version));
    if (choice.downgrade) {
      OutputDebugLine("version.xml withdraws the installed version " + m_installed.version +
                      "; offered back: " + choice.version);
    }
  }
  // Accepted: kept for the next check, then the bytes go (a large manifest should not be
  // held beside its entries).
  Keep();
  std::string().swap(m_manifest.body);
  // The document's nodes (about 190 bytes an entry) lay in this thread's heap below the
  // entries, which stay. The transfer thread allocates little afterwards, so the allocator
  // would keep their pages for the whole update: give them back.
  ReleaseFreeMemory();
  offer.localVersion = m_installed.version;
  // Copied from `choice` before it is moved into the member below.
  offer.kind = choice.kind;
  offer.version = choice.version;
  offer.withheld = m_installed.withheld;
  offer.downgrade = choice.downgrade;
  {
    // Published under one lock, so a getter on another thread does not meet the choice of this
    // manifest without its entries and settings.
    std::lock_guard lock(m_mutex);
    m_choice = std::move(choice);
    m_entries = std::move(entries);
    m_removals = std::move(removals);
    m_atomic = atomic;
    m_keepPrevious = keepPrevious;
    m_mirrors = std::move(mirrors);
    m_healthSeconds = healthSeconds;
  }
  // Called after the lock is released and the results are in place, so whoever reacts to the offer
  // can call the getters, which take the same mutex.
  m_outcome->Offer(offer);
}

}  // namespace velquin
