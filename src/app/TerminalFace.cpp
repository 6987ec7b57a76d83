/*
 * Turns the callbacks of an update session into a queue of reports and lets one thread consume
 * them, either to print a JSON description of the offer or to carry the update through. The
 * callbacks only push; Check and Apply pull with Next, so printing, counting and progress drawing
 * stay on the caller's thread. Both modes first wait in AwaitOffer, and when something is offered
 * they go on in their own loop over the same queue: Check until a plan arrives, Apply until a
 * report says the run finished or stayed incomplete. The mutex guards the queue alone.
 */
#include "app/TerminalFace.h"

#include <unistd.h>

#include <chrono>

#include "platform/LogFile.h"
#include "platform/Text.h"
#include "update/UserTexts.h"

namespace velquin {
namespace {

const char* ChannelName(VersionKind kind) {
  switch (kind) {
    case VersionKind::Pre: return "pre";
    case VersionKind::Gray: return "gray";
    case VersionKind::Main: return "main";
    // Breaks to the return below the switch, which also answers for a value outside the
    // enumerators.
    case VersionKind::None: break;
  }
  return "none";
}

}  // namespace

// The bar is decided from err, not out, so redirecting stdout alone leaves it on.
TerminalFace::TerminalFace(ICurlLooper& looper, UpdateSession::Options options, FILE* out,
                           FILE* err)
    : m_looper(looper),
      m_options(std::move(options)),
      m_out(out),
      m_err(err),
      m_bar(isatty(fileno(err)) == 1) {}

void TerminalFace::OnOffer(const Offer& offer) { Push(offer); }
void TerminalFace::OnError(const SessionError& error) { Push(error); }
void TerminalFace::OnFileDone(const std::shared_ptr<ManifestEntry>& entry, bool downloaded) {
  Push(FileDone{entry, downloaded});
}
void TerminalFace::OnPlanned(const UpdatePlan& plan) { Push(plan); }
void TerminalFace::OnFinished() { Push(Finished{}); }
void TerminalFace::OnIncomplete() { Push(Incomplete{}); }

// The lock is released before the notify, so the woken thread does not at once block on a mutex
// still held here.
void TerminalFace::Push(Report report) {
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(report));
  }
  m_ready.notify_one();
}

// Takes reports in the order they were pushed. The predicate is checked before sleeping, so a
// report pushed earlier is not missed and a spurious wake-up returns nothing early. With waitMs 0
// it only polls, which Apply uses to drain the queue.
std::optional<TerminalFace::Report> TerminalFace::Next(int waitMs) {
  std::unique_lock lock(m_mutex);
  if (!m_ready.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !m_queue.empty(); })) {
    return std::nullopt;
  }
  Report report = std::move(m_queue.front());
  m_queue.pop_front();
  return report;
}

void TerminalFace::PrintError(const SessionError& error) {
  std::fputs(terminal_text::Error(ErrorTitleWithCode(error.kind, error.code),
                                  ErrorExplanation(error.kind), EscapeControls(error.detail))
                 .c_str(),
             m_err);
}

// A quiet second only starts the next wait; the loop ends on the first error or offer, whichever
// was queued first. Reports of other kinds are taken off the queue and dropped here.
bool TerminalFace::AwaitOffer(UpdateSession& session, Offer& offer, std::optional<SessionError>* error) {
  session.FetchManifest();
  for (;;) {
    std::optional<Report> report = Next(1000);
    if (!report) continue;
    if (auto* failure = std::get_if<SessionError>(&*report)) {
      PrintError(*failure);
      if (error != nullptr) *error = *failure;
      return false;
    }
    if (auto* offered = std::get_if<Offer>(&*report)) {
      offer = std::move(*offered);
      return true;
    }
  }
}

std::string TerminalFace::CheckJson(const Offer& offer, const UpdatePlan& plan,
                                    const std::vector<std::string>& mirrors,
                                    const std::optional<KeptVersion>& previous, bool verified) {
  // Joins quoted strings with commas and leaves the brackets to the caller: a and b become
  // "a","b", and an empty list becomes nothing, which yields [].
  const auto jsonList = [](const std::vector<std::string>& texts) {
    std::string list;
    for (const std::string& text : texts) {
      if (!list.empty()) list += ',';
      list += JsonQuote(text);
    }
    return list;
  };
  const std::string kept = previous ? "{\"version\":" + JsonQuote(previous->version) +
                                          ",\"bytes\":" + std::to_string(previous->bytes) + "}"
                                    : std::string("null");
  std::string fetched;
  for (const PlannedFile& file : plan.fetched) {
    if (!fetched.empty()) fetched += ',';
    fetched += "{\"name\":" + JsonQuote(file.name) + ",\"bytes\":" + std::to_string(file.bytes) +
               ",\"by\":\"" + file.by + "\"}";
  }
  // The notes are the offered version's own: none when nothing is offered.
  const std::string notes = offer.kind == VersionKind::None ? "null" : JsonQuote(offer.notes);
  return "{\"schema\":1,\"installed\":" + JsonQuote(offer.localVersion) +
         ",\"offered\":" + JsonQuote(offer.version) + ",\"channel\":\"" +
         ChannelName(offer.kind) + "\",\"downgrade\":" + (offer.downgrade ? "true" : "false") +
         ",\"notes\":" + notes +
         ",\"files\":" + std::to_string(plan.files) +
         ",\"download_bytes\":" + std::to_string(plan.bytes) + ",\"mirrors\":[" + jsonList(mirrors) +
         "],\"previous\":" + kept + ",\"withheld\":[" + jsonList(offer.withheld) +
         "],\"verified\":" + (verified ? "true" : "false") + ",\"fetch\":[" + fetched + "]}";
}

std::string TerminalFace::ErrorJson(const SessionError& error) {
  return "{\"schema\":1,\"error\":{\"kind\":" + std::to_string(static_cast<int>(error.kind)) +
         ",\"code\":" + std::to_string(error.code) +
         ",\"title\":" + JsonQuote(ErrorTitleWithCode(error.kind, error.code)) +
         ",\"explanation\":" + JsonQuote(ErrorExplanation(error.kind)) +
         ",\"detail\":" + JsonQuote(error.detail) + "}}";
}

// A failed lookup is not reported as an error; it becomes an empty optional, which CheckJson
// writes as null.
std::optional<KeptVersion> TerminalFace::KeptPrevious() const {
  Expected<KeptVersion> kept = FindKeptVersion(m_options.path);
  if (!kept) return std::nullopt;
  return std::move(*kept);
}

// Each way out prints at most one JSON object. The session is a local, so it is destroyed before
// this face, whose queue it reports into.
int TerminalFace::Check() {
  UpdateSession session(m_looper, *this, m_options);
  // A failure is one JSON object on stdout too, the first error's, so that a script reads
  // stdout alone; stderr has the text as --apply prints it.
  std::optional<SessionError> firstError;
  const auto failed = [&] {
    if (firstError) std::fprintf(m_out, "%s\n", ErrorJson(*firstError).c_str());
    return kExitFailure;
  };
  Offer offer;
  if (!AwaitOffer(session, offer, &firstError)) return failed();
  if (offer.kind == VersionKind::None) {
    std::fprintf(m_out, "%s\n",
                 CheckJson(offer, UpdatePlan{}, session.Mirrors(), KeptPrevious(), session.ManifestVerified())
                     .c_str());
    return kExitNothingToDo;
  }
  // The result comes back through the queue. An error here does not end the loop: it is printed to
  // stderr, the first one is kept, and the plan that follows decides the exit.
  session.CheckUpdate();
  for (;;) {
    std::optional<Report> report = Next(1000);
    if (!report) continue;
    if (auto* error = std::get_if<SessionError>(&*report)) {
      PrintError(*error);
      if (!firstError) firstError = *error;
    } else if (auto* plan = std::get_if<UpdatePlan>(&*report)) {
      // A plan that arrives after an error is not printed, so stdout carries the error object
      // instead of an offer.
      if (firstError) return failed();
      std::fprintf(m_out, "%s\n",
                   CheckJson(offer, *plan, session.Mirrors(), KeptPrevious(), session.ManifestVerified())
                       .c_str());
      return kExitUpdateOffered;
    }
  }
}

void TerminalFace::DrawBar(const UpdateSession& session, bool last) {
  if (!m_bar) return;
  const ProgressList::Totals totals = session.Progress()->Sum();
  const uint64_t received = totals.received;
  // Keeps the total from falling below what was received, since the subtraction below is unsigned.
  // With 100 bytes planned and 120 received the total becomes 120 and 0 are left, instead of a
  // huge wrapped number.
  const uint64_t total = std::max<uint64_t>(m_plan.bytes, received);
  m_rate.Add(TransferRate::Clock::now(), received);
  std::fputs(terminal_text::ProgressBar(received, total, m_rate.BytesPerSecond(),
                                        m_rate.SecondsLeft(total - received))
                 .c_str(),
             m_err);
  // Only the final draw ends the line, so later text starts on a fresh one.
  if (last) std::fputc('\n', m_err);
  std::fflush(m_err);
}

int TerminalFace::Apply(bool launch) {
  UpdateSession session(m_looper, *this, m_options);
  // A failure that changed nothing says so: a script may start the program as it is.
  auto failed = [&] {
    if (session.InstallationUntouched()) {
      std::fputs(terminal_text::LeftAsItWas(EscapeControls(session.GetLocalVersion())).c_str(),
                 m_err);
    }
    return kExitFailure;
  };
  Offer offer;
  if (!AwaitOffer(session, offer)) return failed();
  bool updated = false;
  if (offer.kind == VersionKind::None) {
    std::fputs(terminal_text::NothingApplies(EscapeControls(offer.localVersion)).c_str(), m_err);
  } else {
    std::fputs(terminal_text::Updating(EscapeControls(offer.localVersion),
                                        EscapeControls(offer.version)).c_str(), m_err);
    if (!session.StartUpdate()) {
      // The open-files limit (reported) or nothing to start.
      while (std::optional<Report> report = Next(0)) {
        if (auto* error = std::get_if<SessionError>(&*report)) PrintError(*error);
      }
      return failed();
    }
    bool errors = false;
    bool finished = false;
    for (bool ended = false; !ended;) {
      std::optional<Report> report = Next(200);
      // The bar is redrawn only after 200 ms without a report, so a burst of reports is handled
      // first.
      if (!report) {
        DrawBar(session, false);
        continue;
      }
      if (auto* error = std::get_if<SessionError>(&*report)) {
        // Leaves the bar's line, so that the error does not run on behind it.
        if (m_bar) std::fputc('\n', m_err);
        PrintError(*error);
        errors = true;
      } else if (auto* plan = std::get_if<UpdatePlan>(&*report)) {
        m_plan = *plan;
      } else if (auto* done = std::get_if<FileDone>(&*report)) {
        if (done->downloaded && done->entry) {
          // Counted with or without a bar, because the closing message gives the number; files
          // that needed no download are left out.
          ++m_filesDone;
          if (!m_bar) std::fputs(terminal_text::Downloaded(EscapeControls(done->entry->name)).c_str(), m_err);
        }
      } else if (std::holds_alternative<Finished>(*report)) {
        ended = true;
        finished = true;
      } else if (std::holds_alternative<Incomplete>(*report)) {
        ended = true;
      }
    }
    DrawBar(session, true);
    if (!finished) return failed();
    // A run can finish and still have reported errors. It then counts as a failure: no success
    // message, and the program is not started.
    if (errors) return kExitFailure;
    updated = true;
    std::fputs(terminal_text::Updated(EscapeControls(offer.version), m_filesDone).c_str(), m_err);
  }
  // The same code, 0, stands for a completed update and for nothing to apply; launching follows in
  // both cases unless it was declined.
  if (!launch) return kExitNothingToDo;
  if (const int error = session.LaunchProgram(); error != 0) {
    const std::string program = session.GetInstallDirectory() + m_options.exe;
    LogDetail(LaunchFailedTitle(error) + ": " + program + " could not be started");
    std::fputs(terminal_text::LaunchFailed(error, EscapeControls(program), updated).c_str(), m_err);
    return kExitFailure;
  }
  return kExitNothingToDo;
}

}  // namespace velquin
