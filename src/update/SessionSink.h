// What an update session reports to the face that drives it (the window or the terminal).
// The reports come from the session's threads (the transfer thread, the update worker and
// its helpers); a sink must return quickly and must not call back into the session: the
// window turns each report into an event for its UI thread, the terminal into an entry of its
// queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ManifestEntry.h"
#include "core/Manifest.h"
#include "update/ErrorKind.h"

namespace velquin {

// The manifest arrived and was read: what this installation is offered.
struct Offer {
  std::string localVersion;  // from version.ini, "0.0.0.0" when it has none
  VersionKind kind = VersionKind::None;
  std::string version;       // the offered version; empty with None
  std::string notes;         // the release notes, as the manifest has them
  // The versions withheld from this installation (HealthWatch.h): never offered.
  std::vector<std::string> withheld;
  // The installed version was withdrawn (a signed manifest's Setting/Withdrawn) and the
  // offered version is older: the update takes the installation back.
  bool downgrade = false;
};

struct SessionError {
  ErrorKind kind = ErrorKind::None;
  int code = 0;        // as the box shows it: an HTTP status, the open-files limit, or 0
  std::string detail;  // for the log: which file or URL, and the cause in words
};

// One file a check found the update would fetch: its name, the bytes that would travel, and
// how: "patch", "copy" (the compressed copy) or "whole".
struct PlannedFile {
  std::string name;
  uint64_t bytes = 0;
  const char* by = "whole";
};

// What planning an update found, before any download: the entries to download and the bytes
// they list; for a check (UpdateSession::CheckUpdate) also each file, in the manifest's order.
struct UpdatePlan {
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::vector<PlannedFile> fetched;
};

// Any thread (see above).
class ISessionSink {
 public:
  virtual ~ISessionSink() = default;
  virtual void OnOffer(const Offer& offer) = 0;
  virtual void OnError(const SessionError& error) = 0;
  // One entry is current: installed now (downloaded is true) or already. The entry is null
  // for an entry that another one with the same file and content stands for.
  virtual void OnFileDone(const std::shared_ptr<ManifestEntry>& entry, bool downloaded) = 0;
  // The installed files were checked; what the update downloads (also without downloading).
  virtual void OnPlanned(const UpdatePlan& plan) = 0;
  // Every entry is current and the new version is recorded in version.ini.
  virtual void OnFinished() = 0;
  // Every entry has its outcome and at least one failed: the update ends here, with no
  // version recorded.
  virtual void OnIncomplete() = 0;
};

}  // namespace velquin
