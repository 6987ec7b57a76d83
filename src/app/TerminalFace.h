// The terminal's face of an update session, for scripts and machines without a display:
// --check reports the offer as one JSON object on stdout, --apply runs the whole update with
// its progress on stderr. What a server or the installation wrote (names, versions, details)
// reaches the terminal with its control characters escaped (EscapeControls); --check's JSON
// escapes them as JSON does. Check and Apply: the main thread, which waits on the queue of
// reports; the ISessionSink methods: any of the session's threads, which only queue.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "update/PreviousVersion.h"
#include "update/SessionSink.h"
#include "update/TransferRate.h"
#include "update/UpdateSession.h"

namespace velquin {

class ICurlLooper;

// The exit codes of the terminal modes.
inline constexpr int kExitNothingToDo = 0;
inline constexpr int kExitFailure = 3;
inline constexpr int kExitAnotherUpdater = 4;
inline constexpr int kExitUpdateOffered = 10;

class TerminalFace : public ISessionSink {
 public:
  // out: where --check writes its JSON; err: progress and errors.
  TerminalFace(ICurlLooper& looper, UpdateSession::Options options, FILE* out, FILE* err);

  // Fetches the manifest, checks the installed files and prints what an update would bring;
  // changes nothing. 0 when nothing applies, 10 when an update is offered, 3 on a failure.
  int Check();
  // The whole update; then the program is started unless launch is false. 0 when updated or
  // nothing applies, 3 on a failure.
  int Apply(bool launch);

  void OnOffer(const Offer& offer) override;
  void OnError(const SessionError& error) override;
  void OnFileDone(const std::shared_ptr<ManifestEntry>& entry, bool downloaded) override;
  void OnPlanned(const UpdatePlan& plan) override;
  void OnFinished() override;
  void OnIncomplete() override;

  // The check's JSON object (one line, no newline), from the offer, the plan, the mirrors
  // the update would use (UpdateSession::Mirrors), the previous version kept (null when
  // none is: "previous") and whether the manifest was verified with the installation's key.
  static std::string CheckJson(const Offer& offer, const UpdatePlan& plan,
                               const std::vector<std::string>& mirrors,
                               const std::optional<KeptVersion>& previous, bool verified);
  // A failed check's JSON object (one line, no newline): the error's kind, code, title,
  // explanation and detail (which file or URL, and why).
  static std::string ErrorJson(const SessionError& error);

 private:
  // The previous version kept for the installation, when there is one a rollback would take.
  std::optional<KeptVersion> KeptPrevious() const;
  struct FileDone {
    std::shared_ptr<ManifestEntry> entry;
    bool downloaded;
  };
  struct Finished {};
  struct Incomplete {};
  using Report = std::variant<Offer, SessionError, FileDone, UpdatePlan, Finished, Incomplete>;

  void Push(Report report);
  // The next report; empty when none came within the wait (the progress bar is then redrawn).
  std::optional<Report> Next(int waitMs);
  // Waits for the offer; false (printed, and kept in error when given) on an error.
  bool AwaitOffer(UpdateSession& session, Offer& offer, std::optional<SessionError>* error = nullptr);
  void PrintError(const SessionError& error);
  void DrawBar(const UpdateSession& session, bool last);

  ICurlLooper& m_looper;
  const UpdateSession::Options m_options;
  FILE* const m_out;
  FILE* const m_err;
  const bool m_bar;  // stderr is a terminal: a progress bar instead of a line per file
  TransferRate m_rate;  // the bar's speed and time left
  UpdatePlan m_plan;  // main thread
  uint64_t m_filesDone = 0;  // main thread

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<Report> m_queue;  // guarded by m_mutex
};

}  // namespace velquin
