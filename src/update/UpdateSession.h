// One update session, whatever face drives it: reads version.ini, fetches and reads the
// manifest, chooses the version, and on request plans, downloads, verifies, installs and
// records the update, reporting everything to its sink (SessionSink.h). The owner's thread
// (the window's UI thread, or the terminal's main thread) for every method; the work runs on
// the transfer thread, the update worker and the digest thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "update/ProgressList.h"
#include "update/SessionSink.h"

namespace velquin {

class ICurlLooper;
class ManifestFetch;
class SessionOutcome;
class UpdateWorker;

// The User-Agent of every request: "velquin-update/<this updater's version>
// app/<installed version>", the second part left out when version.ini names no version (or
// one that is no single token of visible ASCII).
std::string UserAgentFor(const std::string& installedVersion);

class UpdateSession {
 public:
  // The switches as given; the session normalises the URL and the directory.
  struct Options {
    std::string url;
    std::string path;
    std::string exe;
  };

  // The engine must be running and outlive the session; the sink must outlive the session.
  UpdateSession(ICurlLooper& looper, ISessionSink& sink, Options options);
  // Stops the worker between two entries and waits for it, and for an install step that
  // began before the session was closed (it runs to its end); no report reaches the sink
  // afterwards. Transfers already queued finish on their own.
  ~UpdateSession();
  UpdateSession(const UpdateSession&) = delete;
  UpdateSession& operator=(const UpdateSession&) = delete;

  // Reads version.ini and queues the manifest's request: an offer or an error follows.
  void FetchManifest();
  // After the offer: starts the update. False when there is nothing to start (no manifest
  // read, already started) or the process may open too few files (reported).
  bool StartUpdate();
  // After the offer: checks the installed files and reports what an update would download,
  // changing nothing. False when there is no manifest read or it was started before.
  bool CheckUpdate();
  // Stops the work between two entries; no report reaches the sink afterwards, and no install
  // step begins. Returns at once: it waits neither for the worker nor for an install step
  // that runs (the destructor does).
  void Close();

  // Starts the installed program; 0 or the system's error code. After a complete update whose
  // manifest sets HealthSeconds, the program is started to be watched and handed over
  // (HandOverStartedProgram, HealthWatch.h).
  int LaunchProgram() const;
  // Asked once the session ended in a failure (an error before the offer, a refused start,
  // or an update that did not finish): true when it changed nothing of the installation, so
  // that the program may still be started as it is. So it is when no update began (the check
  // failed, or the update was refused before its first step), or when the update was all or
  // nothing and did not commit (no journal of a cut-short commit waits in the install
  // directory). A file-by-file update that began may have replaced some files: false.
  bool InstallationUntouched() const;

  const std::string& GetInstallDirectory() const { return m_installDir; }
  const std::string& GetBaseUrl() const { return m_baseUrl; }
  const std::string& GetLocalVersion() const { return m_localVersion; }
  uint32_t GetGrayId() const { return m_grayId; }
  // The version chosen by the manifest; "0.0.0.0" before the offer or when none applies.
  std::string GetSelectedVersion() const;
  // The mirrors an update would also fetch its files from, in order (a signed manifest's;
  // empty otherwise, and before the offer): ManifestFetch::Mirrors.
  std::vector<std::string> Mirrors() const;
  // The installation is signed, so the manifest on offer was verified with its key (after the
  // offer; false before it and for an unsigned installation).
  bool ManifestVerified() const;
  // Entries not yet current in a running update.
  int64_t GetRemainingCount() const;
  // The entries of the update once started.
  size_t GetEntryCount() const { return m_entryCount; }
  // True once the update worker has walked its list (or was never started).
  bool IsWorkerDone() const;
  // The downloads of the update, for the face's progress display.
  std::shared_ptr<const ProgressList> Progress() const { return m_progress; }

 private:
  bool Begin(bool checkOnly);

  ICurlLooper& m_looper;
  std::string m_baseUrl;
  std::string m_installDir;
  std::string m_exeName;
  std::string m_localVersion = "0.0.0.0";
  uint32_t m_grayId = 0;
  size_t m_entryCount = 0;
  bool m_fileByFile = false;  // the update that began replaces each file as it arrives
  std::shared_ptr<SessionOutcome> m_outcome;
  std::shared_ptr<ProgressList> m_progress;
  std::shared_ptr<ManifestFetch> m_fetch;
  std::unique_ptr<UpdateWorker> m_worker;
};

}  // namespace velquin
