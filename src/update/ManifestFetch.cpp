#include "update/ManifestFetch.h"

#include <utility>

#include "core/Version.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "transfer/CurlLooper.h"
#include "update/SessionOutcome.h"

namespace velquin {

ManifestFetch::ManifestFetch(std::string url, Installed installed,
                             std::shared_ptr<SessionOutcome> outcome)
    : m_url(std::move(url)), m_installed(std::move(installed)), m_outcome(std::move(outcome)) {}

std::shared_ptr<ManifestFetch> ManifestFetch::Start(ICurlLooper& looper, std::string url,
                                                    Installed installed,
                                                    std::shared_ptr<SessionOutcome> outcome) {
  auto fetch = std::make_shared<ManifestFetch>(std::move(url), std::move(installed),
                                               std::move(outcome));
  auto request = CurlRequest::Create(fetch->m_url);
  request->SetWriteCallback([fetch](std::shared_ptr<CurlRequest> self, char* data, uint32_t size,
                                    uint32_t count) {
    if (!fetch->OnData(data, static_cast<size_t>(size) * count)) self->Cancel();
  });
  request->SetDoneCallback([fetch](std::shared_ptr<CurlRequest>, CURLcode result, int status) {
    fetch->OnDone(result, status);
  });
  looper.AddRequest(std::move(request));
  return fetch;
}

std::optional<VersionChoice> ManifestFetch::GetChoice() const {
  std::lock_guard lock(m_mutex);
  return m_choice;
}

std::vector<std::shared_ptr<tagFileItem>> ManifestFetch::TakeEntries() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_entries, {});
}

bool ManifestFetch::OnData(const char* data, size_t bytes) {
  if (m_tooLarge) return false;
  if (bytes > kMaxBodyBytes - m_body.size()) {
    // A server that sends without end must not fill the memory: what came is let go.
    m_tooLarge = true;
    std::string().swap(m_body);
    return false;
  }
  m_body.append(data, bytes);
  return true;
}

void ManifestFetch::OnDone(CURLcode result, int status) {
  if (m_tooLarge) {
    m_outcome->Error(ErrorKind::FetchManifest, status,
                     m_url + ": larger than " + std::to_string(kMaxBodyBytes >> 20) +
                         " MiB; the transfer was cut");
    return;
  }
  if (result != CURLE_OK || status != 200) {
    m_outcome->Error(ErrorKind::FetchManifest, status,
                     m_url + ": " + (result != CURLE_OK ? std::string(curl_easy_strerror(result))
                                                        : "HTTP status " + std::to_string(status)));
    return;
  }
  Read();
}

void ManifestFetch::Read() {
  VersionChoice choice;
  std::vector<std::shared_ptr<tagFileItem>> entries;
  Offer offer;
  {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = LoadManifest(m_body, doc);
    // The body is not needed once parsed; a large manifest should not be held twice.
    std::string().swap(m_body);
    if (!parsed) {
      m_outcome->Error(ErrorKind::ParseManifest, 0,
                       m_url + ": " + parsed.description() + " at byte " +
                           std::to_string(parsed.offset));
      return;
    }
    const ManifestSettings settings = ReadSettings(doc);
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
    entries = LoadFileItems(FindFilesElement(doc));
    offer.notes = settings.log;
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
  }
  m_outcome->Offer(offer);
}

}  // namespace velquin
