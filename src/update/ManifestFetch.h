// Fetching version.xml and reading it: the request's callbacks run on the transfer thread and
// hold this object by shared ownership; when the body is complete it is parsed, the version
// for this installation chosen, and the offer (or the error) reported. The owner's thread
// takes the result once the offer was reported.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/FileItem.h"
#include "core/Manifest.h"

namespace velquin {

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

  ManifestFetch(std::string url, Installed installed, std::shared_ptr<SessionOutcome> outcome);
  // Queues the request; the outcome hears of the offer or the error.
  static std::shared_ptr<ManifestFetch> Start(ICurlLooper& looper, std::string url,
                                              Installed installed,
                                              std::shared_ptr<SessionOutcome> outcome);
  // The version chosen once the manifest was read; empty before, or when it could not be.
  std::optional<VersionChoice> GetChoice() const;
  // Hands the manifest's file entries over, in their order; the fetch keeps none of them, so
  // a second call gets none. Empty before the manifest was read.
  std::vector<std::shared_ptr<tagFileItem>> TakeEntries();

 private:
  // A manifest is refused beyond this size, as one that could not be fetched.
  static constexpr size_t kMaxBodyBytes = size_t{64} << 20;

  // Keeps the bytes; false (and keeps nothing more) once the body is larger than allowed.
  bool OnData(const char* data, size_t bytes);
  void OnDone(CURLcode result, int status);
  // Parses the body and reports the offer; false (reported) when it is no manifest.
  void Read();

  const std::string m_url;
  const Installed m_installed;
  const std::shared_ptr<SessionOutcome> m_outcome;
  std::string m_body;  // transfer thread
  bool m_tooLarge = false;  // transfer thread
  mutable std::mutex m_mutex;
  std::optional<VersionChoice> m_choice;              // guarded by m_mutex
  std::vector<std::shared_ptr<tagFileItem>> m_entries;  // guarded by m_mutex
};

}  // namespace velquin
