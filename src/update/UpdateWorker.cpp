#include "update/UpdateWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "core/Manifest.h"
#include "core/Md5.h"
#include "platform/LogFile.h"
#include "platform/Text.h"
#include "platform/Threads.h"
#include "transfer/CurlLooper.h"
#include "update/Installer.h"
#include "update/PreviousVersion.h"
#include "update/PartialDownload.h"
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
  m_shared = std::make_shared<const FileDownload::Shared>(FileDownload::Shared{
      FileLocations(m_job.installDir, m_job.baseUrl, m_job.version, m_job.mirrors),
      m_job.installer->ChangesFiles() ? std::make_shared<DigestWorker>() : nullptr, m_outcome,
      &m_looper, m_job.installer, m_job.signedManifest});
  m_done.store(false, std::memory_order_release);
  m_thread = std::thread([this] { Run(); });
}

void UpdateWorker::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

bool UpdateWorker::CheckOnly() const { return !m_job.installer->ChangesFiles(); }

void UpdateWorker::Run() {
  // First, in list order, what each entry will write: the order decides which of two entries
  // that would share a file is refused, so it must not depend on thread timing. The list
  // keeps the entries that are to be checked, in their order.
  std::vector<std::shared_ptr<ManifestEntry>>& entries = m_job.entries;
  m_claims.reserve(entries.size());
  for (const std::shared_ptr<ManifestEntry>& entry : entries) {
    if (entry->isLink) m_linkNames.insert(PlainName(entry->name));
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries.size() && !m_stop; ++i) {
    if (!PlanFile(entries[i])) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
  ReportHeldRefusals();
  // Bytes an earlier run kept for a file no entry writes now (the release dropped it, or
  // lists it in Removed) would otherwise stay for ever: the claims say which files are
  // written.
  if (!CheckOnly() && !m_stop) {
    RemoveUnclaimedPartials(
        m_shared->locations,
        [this](const std::string& localPath) { return m_claims.count(localPath) != 0; }, m_stop);
  }
  // The claims have done their work; their paths are made again where they are needed.
  std::unordered_map<std::string, const ManifestEntry*>().swap(m_claims);
  std::unordered_set<std::string>().swap(m_linkNames);
  m_haveKept = HasKeptFiles(m_job.installDir);
  // Then the installed files are hashed on every core.
  const size_t threads = std::clamp<size_t>(UsableCores(), 1, 4);
  std::vector<char> wanted(entries.size(), 0);
  std::atomic<size_t> next{0};
  const auto checkSome = [&] {
    for (size_t i = next++; i < entries.size() && !m_stop; i = next++) {
      wanted[i] = static_cast<char>(NeedsDownload(entries[i]));
    }
  };
  RunOnThreads(std::min(threads, std::max<size_t>(entries.size(), 1)), checkSome);

  UpdatePlan plan;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (wanted[i] != static_cast<char>(Need::Download) &&
        wanted[i] != static_cast<char>(Need::Continue)) {
      continue;
    }
    ++plan.files;
    // What will come over the network: the patch's bytes, or the compressed copy's, when it
    // is fetched.
    const ManifestEntry& entry = *entries[i];
    uint64_t bytes = 0;
    const char* by = "whole";
    if (const FilePatch* patch = entry.patches ? entry.patches->Chosen() : nullptr) {
      bytes = patch->size;
      by = "patch";
    } else if (UsesCompressedCopy(entry)) {
      bytes = entry.zsize;
      by = "copy";
    } else {
      bytes = entry.size;
    }
    // A check counts the bytes an earlier run kept as not to be fetched: the download
    // continues them, plainly (FileDownload::TakeOverPartial).
    if (CheckOnly() && wanted[i] == static_cast<char>(Need::Continue)) {
      const FileLocations::Place place = m_shared->locations.Locate(entry.name, false);
      const uint64_t kept =
          place.dir.Valid() ? KeptBytesToContinue(place.dir.Get(), place.leaf, entry, entry.size) : 0;
      if (kept > 0 && kept < entry.size) {
        bytes = entry.size - kept;
        by = "whole";
      }
    }
    plan.bytes = bytes > UINT64_MAX - plan.bytes ? UINT64_MAX : plan.bytes + bytes;
    // Only a check lists them: an update of a hundred thousand files holds no second list.
    if (CheckOnly()) plan.fetched.push_back({entry.name, bytes, by});
  }
  if (!m_stop) m_outcome->Planned(plan);
  // An installation this user cannot write, and a disk too small for the downloads, are
  // found now, before anything changes, rather than once per file after every download.
  const bool changes = std::any_of(wanted.begin(), wanted.end(), [](char want) {
    return want != static_cast<char>(Need::Nothing);
  });
  if (!CheckOnly() && !m_stop &&
      ((changes && !DirectoriesWritable(entries, wanted)) ||
       (plan.files > 0 && !DownloadsFit(entries, wanted)))) {
    std::vector<std::shared_ptr<ManifestEntry>>().swap(entries);
    m_done.store(true, std::memory_order_release);
    return;
  }
  // Every download goes to the transfer engine at once, as one batch: a transfer that stalls
  // then holds back no other file, and the engine keeps its bound on running transfers
  // across the whole update. The progress page lists the downloads in the manifest's order,
  // whichever thread checked them. A stopped session needs none of them.
  if (!CheckOnly() && !m_stop) {
    std::vector<std::shared_ptr<ManifestEntry>> rows;
    std::vector<std::shared_ptr<CurlRequest>> requests;
    rows.reserve(plan.files);
    requests.reserve(plan.files);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (wanted[i] == static_cast<char>(Need::Nothing)) continue;
      // A link is made here, on this thread: nothing to download.
      if (wanted[i] == static_cast<char>(Need::Link)) {
        MakeLink(entries[i]);
        continue;
      }
      // The directory the file is written to is made only now that the downloads fit. One
      // that cannot be reached fails the download later, alone.
      if (!entries[i]->DirPart().empty()) m_shared->locations.Locate(entries[i]->name, true);
      if (wanted[i] == static_cast<char>(Need::Kept) && TakeKept(entries[i])) continue;
      rows.push_back(entries[i]);
      requests.push_back(
          MakeDownload(std::move(entries[i]), wanted[i] == static_cast<char>(Need::Continue)));
    }
    m_progress->Append(std::move(rows));
    if (!requests.empty()) m_looper.AddRequests(std::move(requests));
  }
  // Handed over: the worker keeps no entry.
  std::vector<std::shared_ptr<ManifestEntry>>().swap(entries);
  m_done.store(true, std::memory_order_release);
}

bool UpdateWorker::PlanFile(const std::shared_ptr<ManifestEntry>& entry) {
  // Names come from the server and decide where we write: refuse one that leaves the install
  // directory, or that is too long to be a name, before anything is created.
  if (const EntryProblem problem = CheckEntry(*entry); problem != EntryProblem::None) {
    Refuse(*entry, DescribeProblem(problem));
    return false;
  }
  // Nor may it replace what the installation keeps for itself, carry permissions beyond plain
  // ones, or be a link that points out of the install directory.
  if (const EntryRefusal refusal = CheckEntryKind(*entry); refusal != EntryRefusal::None) {
    Refuse(*entry, DescribeRefusal(refusal));
    return false;
  }
  // Nor may a link's target climb after passing through another link of the release: the
  // ".." would climb from wherever that link leads, out of the install directory.
  if (entry->isLink && LinkClimbsThroughLink(entry->name, entry->link, m_linkNames)) {
    Refuse(*entry, "its target climbs (..) after passing through another link of the release");
    return false;
  }
  switch (ClaimPath(m_shared->locations.LocalPath(entry->name), *entry)) {
    case Claim::Taken: return true;
    case Claim::Repeated:
      // The same file with the same content listed twice: the first entry does the work.
      if (!CheckOnly()) m_outcome->FileDone(nullptr, false);
      return false;
    case Claim::Conflict:
      // Two entries would write the same file or one's temporary file: whichever came second
      // could install bytes that are not its own, so it is refused.
      Refuse(*entry, "another entry writes the same file");
      return false;
  }
  return false;
}

void UpdateWorker::Refuse(const ManifestEntry& entry, const std::string& reason) {
  auto seen = std::find_if(m_refusals.begin(), m_refusals.end(),
                           [&](const auto& refusal) { return refusal.first == reason; });
  if (seen == m_refusals.end()) seen = m_refusals.insert(m_refusals.end(), {reason, 0});
  if (++seen->second > kRefusalsShown) return;  // held: reported with its number later
  // A name of megabytes would make a line of megabytes, in the log and on the terminal.
  std::string detail = entry.name.substr(0, kRefusedNameBytes);
  if (entry.name.size() > kRefusedNameBytes) {
    detail += "... (" + std::to_string(entry.name.size()) + " bytes)";
  }
  detail += ": refused: " + reason;
  if (CheckOnly()) {
    m_outcome->Error(ErrorKind::Download, 0, std::move(detail));
  } else {
    m_outcome->EntryFailed(ErrorKind::Download, 0, std::move(detail));
  }
}

void UpdateWorker::ReportHeldRefusals() {
  for (const auto& [reason, count] : m_refusals) {
    if (count <= kRefusalsShown) continue;
    const size_t held = count - kRefusalsShown;
    std::string detail = std::to_string(held) + " more " + (held == 1 ? "entry" : "entries") +
                         " refused: " + reason;
    if (CheckOnly()) {
      m_outcome->Error(ErrorKind::Download, 0, std::move(detail));
    } else {
      // Each held entry still gets its outcome, all in one report.
      m_outcome->DownloadsRefused(ErrorKind::Download, std::move(detail), held);
    }
  }
  std::vector<std::pair<std::string, size_t>>().swap(m_refusals);
}

UpdateWorker::Claim UpdateWorker::ClaimPath(std::string localPath, const ManifestEntry& entry) {
  // The hashes are compared without regard to letter case, as the digests are. Two links are
  // the same when they have the same target; a link and a file never are.
  if (const auto it = m_claims.find(localPath); it != m_claims.end()) {
    const ManifestEntry& first = *it->second;
    const bool same = first.isLink == entry.isLink &&
                      (entry.isLink ? first.link == entry.link
                                    : !entry.hash.empty() && first.mode == entry.mode &&
                                          EqualsNoCaseAscii(first.hash, entry.hash));
    return same ? Claim::Repeated : Claim::Conflict;
  }
  // The file must not be another entry's temporary file or the record of its kept partial
  // download, nor its temporary file or record another's file. (A temporary file and a record
  // never share a name: one ends with ".bak", the other with ".resume".)
  if (m_claims.count(FileLocations::TempPath(localPath)) != 0 ||
      m_claims.count(FileLocations::RecordPath(localPath)) != 0) {
    return Claim::Conflict;
  }
  for (const auto installed :
       {FileLocations::InstalledPathOf(localPath), FileLocations::InstalledPathOfRecord(localPath)}) {
    if (installed && m_claims.count(std::string(*installed)) != 0) return Claim::Conflict;
  }
  m_claims.emplace(std::move(localPath), &entry);
  return Claim::Taken;
}

UpdateWorker::Need UpdateWorker::NeedsDownload(const std::shared_ptr<ManifestEntry>& entry) {
  // The installed file is read where the download would write it: beneath the install
  // directory, through no link. The directory it is written to (for a name that mixes
  // separators, bin/sub\core.dll, the whole of bin/sub, not just the entry's directory part
  // up to its last "/") is made once the downloads are known to fit (Run).
  const FileLocations::Place place = m_shared->locations.Locate(entry->name, false);
  // A link is never downloaded: bytes an earlier run kept for a file of that name go.
  if (entry->isLink && !CheckOnly() && place.dir.Valid()) {
    RemoveKeptPartial(place.dir.Get(), place.leaf);
  }
  if (entry->isLink) return LinkIsRight(entry, place) ? Need::Nothing : Need::Link;
  const std::string current =
      place.dir.Valid() ? GetFileMd5At(place.dir.Get(), place.leaf.c_str(), false) : std::string();
  // The digest is in lower case; the listed hash may be in either. A listed mode is part of
  // what the file must be: the file comes again, and gets its mode before it is renamed into
  // place, as a new one would.
  struct stat installed {};
  if (!current.empty() && EqualsNoCaseAscii(current, entry->hash) &&
      (entry->mode == ManifestEntry::kNoMode ||
       (fstatat(place.dir.Get(), place.leaf.c_str(), &installed, AT_SYMLINK_NOFOLLOW) == 0 &&
        (installed.st_mode & 07777) == static_cast<mode_t>(entry->mode)))) {
    if (!CheckOnly()) {
      // Bytes an earlier run kept for the file are no longer needed (one call when there are
      // none: the record is looked for by its name, nothing is scanned).
      RemoveKeptPartial(place.dir.Get(), place.leaf);
      m_outcome->FileDone(entry, false);
    }
    return Need::Nothing;
  }
  // A patch made from exactly the installed file rebuilds the new one from it; the digest
  // just made says which one that is.
  if (entry->patches) entry->patches->chosen = ChoosePatch(*entry, current);
  // The previous version's store may hold exactly this file (an update back to a version
  // that was replaced): it is taken from there instead of downloaded.
  if (m_haveKept && KeptFileMatches(m_job.installDir, entry->name, entry->size, entry->hash,
                                    entry->sha256)) {
    return Need::Kept;
  }
  // Bytes an earlier run kept are looked for here, on the checking threads, by their record's
  // name: the worker then takes over only those, and the thousands of downloads without one
  // cost it no second walk to their directories (a third of the time of an update of 10,000
  // small files). Anything but "no such file" goes to the take-over, which removes what it
  // cannot use.
  struct stat record {};
  if (place.dir.Valid() &&
      (fstatat(place.dir.Get(), FileLocations::RecordPath(place.leaf).c_str(), &record,
               AT_SYMLINK_NOFOLLOW) == 0 ||
       errno != ENOENT)) {
    return Need::Continue;
  }
  return Need::Download;
}

bool UpdateWorker::LinkIsRight(const std::shared_ptr<ManifestEntry>& entry,
                               const FileLocations::Place& place) {
  // A link that already points where it should is left as it is: nothing is done, nothing
  // changes under a program that runs.
  if (!place.dir.Valid()) return false;
  std::string target(entry->link.size() + 1, '\0');
  const ssize_t length =
      readlinkat(place.dir.Get(), place.leaf.c_str(), target.data(), target.size());
  if (length < 0 || static_cast<size_t>(length) != entry->link.size() ||
      target.compare(0, entry->link.size(), entry->link) != 0) {
    return false;
  }
  if (!CheckOnly()) m_outcome->FileDone(entry, false);
  return true;
}

void UpdateWorker::MakeLink(const std::shared_ptr<ManifestEntry>& entry) {
  const std::string localPath = m_shared->locations.LocalPath(entry->name);
  const FileLocations::Place place =
      m_shared->locations.Locate(entry->name, !entry->DirPart().empty());
  auto fail = [&](const std::string& what) {
    m_outcome->EntryFailed(ErrorKind::Download, 0,
                           entry->name + ": the link " + localPath + " " + what + ": " +
                               std::strerror(errno));
  };
  if (!place.dir.Valid()) return fail("could not be reached");
  // Made under the temporary name and renamed over whatever has the name (a file, or a link
  // that is never followed), so the name is never missing. The link's own permissions mean
  // nothing on Linux.
  const std::string temp = FileLocations::TempPath(place.leaf);
  if (!FileLocations::ClearTemporaryName(place.dir.Get(), temp,
                                         FileLocations::RecordPath(place.leaf))) {
    if (errno == EEXIST) {
      return fail("could not be made: " + temp + " is in the way and the updater did not make it");
    }
    return fail("could not be made (" + temp + ")");
  }
  if (symlinkat(entry->link.c_str(), place.dir.Get(), temp.c_str()) != 0) {
    return fail("could not be made");
  }
  // File by file it replaces the name now; all or nothing it waits under its temporary name
  // and moves with the files.
  if (Expected<void> placed =
          m_job.installer->Place(place.dir.Get(), place.leaf, entry->name, Installer::Kind::Link);
      !placed) {
    unlinkat(place.dir.Get(), temp.c_str(), 0);
    m_outcome->EntryFailed(ErrorKind::Download, 0,
                           entry->name + ": the link " + localPath +
                               " could not replace what has its name: " + placed.problem().what);
    return;
  }
  if (m_job.installer->GetStrategy() == Installer::Strategy::FileByFile) {
    LogDetail("link " + entry->name + " -> " + entry->link + " made");
  }
  m_outcome->FileDone(entry, false);
}

bool UpdateWorker::DirectoriesWritable(const std::vector<std::shared_ptr<ManifestEntry>>& entries,
                                       const std::vector<char>& wanted) {
  const std::string& top = m_job.installDir;
  std::unordered_set<std::string> checked;
  // True when `dir` (ending with "/") or, when it does not exist yet, the nearest directory
  // above it that does (where it will be made) may be written; otherwise reported. Only a
  // refusal the system states refuses: anything else (a file on the way, a missing install
  // directory) is left to the download, which fails alone as before.
  const auto writable = [&](std::string dir) {
    while (checked.insert(dir).second) {
      if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, 0) == 0) return true;
      const int error = errno;
      if (error == ENOENT && dir.size() > top.size()) {
        dir.erase(dir.find_last_of('/', dir.size() - 2) + 1);
        continue;
      }
      if (error != EACCES && error != EROFS && error != EPERM) return true;
      size_t files = 0;
      for (const char want : wanted) files += want ? 1 : 0;
      m_outcome->DownloadsRefused(ErrorKind::NotWritable,
                                  dir + " cannot be written: " + std::strerror(error) + " (" +
                                      CountOf(files, "file") + " to replace)",
                                  files);
      return false;
    }
    return true;
  };
  // The install directory holds version.ini, whatever the entries hold.
  if (!writable(top)) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!wanted[i]) continue;
    const std::string local = m_shared->locations.LocalPath(entries[i]->name);
    if (!writable(local.substr(0, local.rfind('/') + 1))) return false;
  }
  return true;
}

bool UpdateWorker::DownloadsFit(const std::vector<std::shared_ptr<ManifestEntry>>& entries,
                                const std::vector<char>& wanted) {
  struct statvfs disk {};
  if (statvfs(m_job.installDir.c_str(), &disk) != 0) {
    // Unknown room is no reason to refuse: a disk that fills up is still handled file by file.
    LogDetail(m_job.installDir + ": free space unknown: " + std::strerror(errno));
    return true;
  }
  // Each download lies beside its installed file until it is renamed over it, so all of them
  // may need their room at once; each takes whole blocks. Entries that list no size count
  // nothing.
  const uint64_t block = disk.f_frsize > 0 ? disk.f_frsize : 4096;
  uint64_t needed = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A file taken from the kept version is a second name of bytes already on the disk.
    if (!wanted[i] || wanted[i] == static_cast<char>(Need::Kept)) continue;
    // A size no disk holds (a negative one reads as the largest) must not wrap to a small sum.
    const uint64_t size = entries[i]->size;
    const uint64_t rounded = size > UINT64_MAX - block ? UINT64_MAX : (size + block - 1) / block * block;
    needed = rounded > UINT64_MAX - needed ? UINT64_MAX : needed + rounded;
  }
  const uint64_t available = static_cast<uint64_t>(disk.f_bavail) * block;
  if (needed <= available) return true;
  size_t files = 0;
  for (const char want : wanted) files += want ? 1 : 0;
  m_outcome->DownloadsRefused(ErrorKind::DiskSpace,
                              m_job.installDir + ": the downloads need " +
                                  std::to_string(needed) + " bytes, the file system has " +
                                  std::to_string(available) + " free",
                              files);
  return false;
}

mode_t UpdateWorker::ModeFor(const ManifestEntry& entry) const {
  // A mode the entry lists is the file's. Without one, a program replaced by a plain 0644
  // file could no longer be started: the new file takes the installed file's permissions, and
  // the program the updater starts is executable even when it arrives new.
  struct stat installed {};
  const FileLocations::Place place = m_shared->locations.Locate(entry.name, false);
  if (entry.mode != ManifestEntry::kNoMode) {
    // The release says which permissions the file has (CheckEntryKind refused anything
    // beyond 0777).
    return static_cast<mode_t>(entry.mode);
  }
  if (place.dir.Valid() &&
      fstatat(place.dir.Get(), place.leaf.c_str(), &installed, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(installed.st_mode)) {
    return installed.st_mode & 07777;
  }
  return m_shared->locations.LocalPath(entry.name) == m_job.installDir + m_job.exeName ? 0755 : 0644;
}

std::shared_ptr<CurlRequest> UpdateWorker::MakeDownload(std::shared_ptr<ManifestEntry> entry,
                                                       bool kept) {
  const mode_t mode = ModeFor(*entry);
  // Bytes an earlier run kept for the entry are continued or removed here (FileDownload.h).
  return FileDownload::Start(std::move(entry), mode, m_shared, &m_stop, kept);
}

bool UpdateWorker::TakeKept(const std::shared_ptr<ManifestEntry>& entry) {
  const mode_t mode = ModeFor(*entry);
  const FileLocations::Place place = m_shared->locations.Locate(entry->name, false);
  if (!place.dir.Valid()) return false;
  const std::string temp = FileLocations::TempPath(place.leaf);
  if (!TakeKeptFile(m_job.installDir, entry->name, entry->size, entry->hash, entry->sha256,
                    place.dir.Get(), temp)) {
    return false;
  }
  if (fchmodat(place.dir.Get(), temp.c_str(), mode, 0) != 0) {
    LogDetail(entry->name + ": the kept file's mode cannot be set: " + std::strerror(errno));
    unlinkat(place.dir.Get(), temp.c_str(), 0);
    return false;
  }
  if (Expected<void> placed =
          m_job.installer->Place(place.dir.Get(), place.leaf, entry->name, Installer::Kind::File);
      !placed) {
    LogDetail(entry->name + ": the kept file cannot be placed: " + placed.problem().what);
    unlinkat(place.dir.Get(), temp.c_str(), 0);
    return false;
  }
  m_outcome->FileDone(entry, true);
  return true;
}

}  // namespace velquin
