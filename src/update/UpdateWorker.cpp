#include "update/UpdateWorker.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/Manifest.h"
#include "core/Md5.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "transfer/CurlLooper.h"
#include "update/FileDownload.h"
#include "update/ProgressList.h"
#include "update/SessionOutcome.h"

namespace velquin {

UpdateWorker::UpdateWorker(ICurlLooper& looper, std::shared_ptr<SessionOutcome> outcome,
                           std::shared_ptr<ProgressList> progress)
    : m_looper(looper), m_outcome(std::move(outcome)), m_progress(std::move(progress)) {}

UpdateWorker::~UpdateWorker() { Stop(); }

void UpdateWorker::Start(Job job) {
  if (m_thread.joinable()) return;
  m_job = std::move(job);
  if (!m_job.checkOnly) m_digester = std::make_shared<DigestWorker>();
  m_done.store(false, std::memory_order_release);
  m_thread = std::thread([this] { Run(); });
}

void UpdateWorker::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

void UpdateWorker::Run() {
  // First, in list order, what each entry will write: the order decides which of two entries
  // that would share a file is refused, so it must not depend on thread timing.
  std::vector<PlannedFile> planned;
  planned.reserve(m_job.entries.size());
  for (const auto& entry : m_job.entries) {
    if (m_stop) break;
    if (auto plan = PlanFile(entry)) planned.push_back(std::move(*plan));
  }
  m_job.entries.clear();
  m_job.entries.shrink_to_fit();
  // Then the installed files are hashed on every core.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<char> wanted(planned.size(), 0);
  std::atomic<size_t> next{0};
  const auto checkSome = [&] {
    for (size_t i = next++; i < planned.size() && !m_stop; i = next++) {
      wanted[i] = NeedsDownload(planned[i]) ? 1 : 0;
    }
  };
  std::vector<std::thread> helpers;
  for (size_t slot = 1; slot < threads && slot < planned.size(); ++slot) {
    helpers.emplace_back(checkSome);
  }
  checkSome();
  for (auto& helper : helpers) helper.join();

  UpdatePlan plan;
  for (size_t i = 0; i < planned.size(); ++i) {
    if (!wanted[i]) continue;
    ++plan.files;
    plan.bytes += planned[i].entry->totalSize.load(std::memory_order_relaxed);
  }
  if (!m_stop) m_outcome->Planned(plan);
  // Every download goes to the transfer engine at once, as one batch: a transfer that stalls
  // then holds back no other file, and the engine keeps its bound on running transfers
  // across the whole update. The progress page lists the downloads in the manifest's order,
  // whichever thread checked them. A stopped session needs none of them.
  if (!m_job.checkOnly && !m_stop) {
    std::vector<std::shared_ptr<tagFileItem>> rows;
    std::vector<std::shared_ptr<CurlRequest>> requests;
    rows.reserve(plan.files);
    requests.reserve(plan.files);
    for (size_t i = 0; i < planned.size(); ++i) {
      if (!wanted[i]) continue;
      rows.push_back(planned[i].entry);
      requests.push_back(MakeDownload(planned[i]));
    }
    m_progress->Append(std::move(rows));
    if (!requests.empty()) m_looper.AddRequests(std::move(requests));
  }
  m_done.store(true, std::memory_order_release);
}

std::optional<UpdateWorker::PlannedFile> UpdateWorker::PlanFile(
    const std::shared_ptr<tagFileItem>& entry) {
  // Names come from the server and decide where we write: refuse one that leaves the install
  // directory, or that is too long to be a name, before anything is created.
  if (const EntryProblem problem = CheckEntry(*entry); problem != EntryProblem::None) {
    Refuse(entry->name + ": refused: " + DescribeProblem(problem));
    return std::nullopt;
  }
  PlannedFile plan;
  plan.localPath = m_job.installDir + entry->name;
  NormalizePath(plan.localPath, false);
  plan.url = m_job.baseUrl + m_job.version + "/" + entry->name;
  NormalizeUrl(plan.url);
  plan.expected = AsciiLower(entry->hash);
  switch (ClaimPath(plan.localPath, plan.expected)) {
    case Claim::Taken: break;
    case Claim::Repeated:
      // The same file with the same content listed twice: the first entry does the work.
      if (!m_job.checkOnly) m_outcome->FileDone(nullptr, false);
      return std::nullopt;
    case Claim::Conflict:
      // Two entries would write the same file or one's temporary file: whichever came second
      // could install bytes that are not its own, so it is refused.
      Refuse(entry->name + ": refused: another entry writes the same file");
      return std::nullopt;
  }
  plan.entry = entry;
  return plan;
}

void UpdateWorker::Refuse(std::string detail) {
  if (m_job.checkOnly) {
    m_outcome->Error(ErrorKind::Download, 0, std::move(detail));
  } else {
    m_outcome->EntryFailed(ErrorKind::Download, 0, std::move(detail));
  }
}

UpdateWorker::Claim UpdateWorker::ClaimPath(const std::string& localPath, const std::string& hash) {
  if (const auto it = m_claims.find(localPath); it != m_claims.end()) {
    return it->second == hash && !hash.empty() ? Claim::Repeated : Claim::Conflict;
  }
  const std::string tempPath = localPath + ".bak";
  if (m_claims.count(tempPath) != 0 || m_tempClaims.count(localPath) != 0) return Claim::Conflict;
  m_claims.emplace(localPath, hash);
  m_tempClaims.insert(tempPath);
  return Claim::Taken;
}

bool UpdateWorker::NeedsDownload(const PlannedFile& plan) {
  const std::string current = GetFileMd5(plan.localPath);
  if (!m_job.checkOnly && !plan.entry->dirPart.empty()) {
    // The directory of the path the file is written to. For a name that mixes separators
    // (bin/sub\core.dll) the entry's directory part stops at the last "/" and would leave
    // bin/sub missing, so the file could never be installed.
    CreateDirectoryTree(plan.localPath.substr(0, plan.localPath.rfind('/') + 1));
  }
  if (!current.empty() && current == plan.expected) {
    if (!m_job.checkOnly) m_outcome->FileDone(plan.entry, false);
    return false;
  }
  return true;
}

std::shared_ptr<CurlRequest> UpdateWorker::MakeDownload(PlannedFile& plan) {
  FileDownload::Target target;
  // The manifest carries no permissions, and a program replaced by a plain 0644 file could no
  // longer be started: the new file takes the installed file's permissions, and the program
  // the updater starts is executable even when it arrives new.
  struct stat installed {};
  if (stat(plan.localPath.c_str(), &installed) == 0 && S_ISREG(installed.st_mode)) {
    target.mode = installed.st_mode & 07777;
  } else if (plan.localPath == m_job.installDir + m_job.exeName) {
    target.mode = 0755;
  }
  target.entry = std::move(plan.entry);
  target.localPath = std::move(plan.localPath);
  target.url = std::move(plan.url);
  target.expected = std::move(plan.expected);
  return FileDownload::Start(std::move(target), m_digester, m_outcome);
}

}  // namespace velquin
