#include "app/TerminalFace.h"

#include <unistd.h>

#include <chrono>

#include "platform/LogFile.h"
#include "platform/Text.h"

namespace velquin {
namespace {

const char* ChannelName(VersionKind kind) {
  switch (kind) {
    case VersionKind::Pre: return "pre";
    case VersionKind::Gray: return "gray";
    case VersionKind::Main: return "main";
    case VersionKind::None: break;
  }
  return "none";
}

std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

TerminalFace::TerminalFace(ICurlLooper& looper, UpdateSession::Options options, FILE* out,
                           FILE* err)
    : m_looper(looper),
      m_options(std::move(options)),
      m_out(out),
      m_err(err),
      m_bar(isatty(fileno(err)) == 1) {}

void TerminalFace::OnOffer(const Offer& offer) { Push(offer); }
void TerminalFace::OnError(const SessionError& error) { Push(error); }
void TerminalFace::OnFileDone(const std::shared_ptr<tagFileItem>& entry, bool downloaded) {
  Push(FileDone{entry, downloaded});
}
void TerminalFace::OnPlanned(const UpdatePlan& plan) { Push(plan); }
void TerminalFace::OnFinished() { Push(Finished{}); }
void TerminalFace::OnIncomplete() { Push(Incomplete{}); }

void TerminalFace::Push(Report report) {
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(report));
  }
  m_ready.notify_one();
}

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
  std::fprintf(m_err, "velquin-update: %s\n  %s\n", ErrorTitleWithCode(error.kind, error.code).c_str(),
               ErrorExplanation(error.kind));
  if (!error.detail.empty()) std::fprintf(m_err, "  %s\n", error.detail.c_str());
}

bool TerminalFace::AwaitOffer(UpdateSession& session, Offer& offer) {
  session.FetchManifest();
  for (;;) {
    std::optional<Report> report = Next(1000);
    if (!report) continue;
    if (auto* error = std::get_if<SessionError>(&*report)) {
      PrintError(*error);
      return false;
    }
    if (auto* offered = std::get_if<Offer>(&*report)) {
      offer = std::move(*offered);
      return true;
    }
  }
}

std::string TerminalFace::CheckJson(const Offer& offer, const UpdatePlan& plan) {
  return "{\"schema\":1,\"installed\":" + JsonQuote(offer.localVersion) +
         ",\"offered\":" + JsonQuote(offer.version) + ",\"channel\":\"" +
         ChannelName(offer.kind) + "\",\"notes\":" + JsonQuote(offer.notes) +
         ",\"files\":" + std::to_string(plan.files) +
         ",\"download_bytes\":" + std::to_string(plan.bytes) + "}";
}

int TerminalFace::Check() {
  UpdateSession session(m_looper, *this, m_options);
  Offer offer;
  if (!AwaitOffer(session, offer)) return kExitFailure;
  if (offer.kind == VersionKind::None) {
    std::fprintf(m_out, "%s\n", CheckJson(offer, UpdatePlan{}).c_str());
    return kExitNothingToDo;
  }
  session.CheckUpdate();
  bool failed = false;
  for (;;) {
    std::optional<Report> report = Next(1000);
    if (!report) continue;
    if (auto* error = std::get_if<SessionError>(&*report)) {
      PrintError(*error);
      failed = true;
    } else if (auto* plan = std::get_if<UpdatePlan>(&*report)) {
      if (failed) return kExitFailure;
      std::fprintf(m_out, "%s\n", CheckJson(offer, *plan).c_str());
      return kExitUpdateOffered;
    }
  }
}

void TerminalFace::DrawBar(const UpdateSession& session, bool last) {
  if (!m_bar) return;
  const std::shared_ptr<const ProgressList> rows = session.Progress();
  uint64_t received = 0;
  for (size_t i = 0, n = rows->Count(); i < n; ++i) {
    if (auto row = rows->At(i)) received += row->downloaded.load(std::memory_order_relaxed);
  }
  const uint64_t total = std::max<uint64_t>(m_plan.bytes, received);
  const int width = 30;
  const int filled = total == 0 ? 0 : static_cast<int>(received * width / total);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(width, ' ');
  std::fprintf(m_err, "\r[%s] %3d%%  %s of %s", bar.c_str(),
               total == 0 ? 0 : static_cast<int>(received * 100 / total), Mebibytes(received).c_str(),
               Mebibytes(total).c_str());
  if (last) std::fputc('\n', m_err);
  std::fflush(m_err);
}

int TerminalFace::Apply(bool launch) {
  UpdateSession session(m_looper, *this, m_options);
  Offer offer;
  if (!AwaitOffer(session, offer)) return kExitFailure;
  bool updated = false;
  if (offer.kind == VersionKind::None) {
    std::fprintf(m_err, "velquin-update: no update applies to version %s\n",
                 offer.localVersion.c_str());
  } else {
    std::fprintf(m_err, "velquin-update: updating %s to %s\n", offer.localVersion.c_str(),
                 offer.version.c_str());
    if (!session.StartUpdate()) {
      // The open-files limit (reported) or nothing to start.
      while (std::optional<Report> report = Next(0)) {
        if (auto* error = std::get_if<SessionError>(&*report)) PrintError(*error);
      }
      return kExitFailure;
    }
    bool failed = false;
    for (bool ended = false; !ended;) {
      std::optional<Report> report = Next(200);
      if (!report) {
        DrawBar(session, false);
        continue;
      }
      if (auto* error = std::get_if<SessionError>(&*report)) {
        if (m_bar) std::fputc('\n', m_err);
        PrintError(*error);
        failed = true;
      } else if (auto* plan = std::get_if<UpdatePlan>(&*report)) {
        m_plan = *plan;
      } else if (auto* done = std::get_if<FileDone>(&*report)) {
        if (done->downloaded && done->entry) {
          ++m_filesDone;
          if (!m_bar) std::fprintf(m_err, "downloaded %s\n", done->entry->name.c_str());
        }
      } else if (std::holds_alternative<Finished>(*report)) {
        ended = true;
      } else if (std::holds_alternative<Incomplete>(*report)) {
        ended = true;
        failed = true;
      }
    }
    DrawBar(session, true);
    if (failed) return kExitFailure;
    updated = true;
    std::fprintf(m_err, "velquin-update: updated to %s (%llu files downloaded)\n",
                 offer.version.c_str(), static_cast<unsigned long long>(m_filesDone));
  }
  if (!launch) return kExitNothingToDo;
  if (const int error = session.LaunchProgram(); error != 0) {
    LogDetail("启动进程失败(" + std::to_string(error) + "): " + session.GetInstallDirectory() +
              m_options.exe + " could not be started");
    std::fprintf(m_err, "velquin-update: 启动进程失败(%d)\n  The program %s%s could not be started%s.\n",
                 error, session.GetInstallDirectory().c_str(), m_options.exe.c_str(),
                 updated ? " (the update itself is complete)" : "");
    return kExitFailure;
  }
  return kExitNothingToDo;
}

}  // namespace velquin
