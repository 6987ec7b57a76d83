#include "update/PartialDownload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/ManifestSchema.h"
#include "platform/BeneathDirectory.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "update/FileLocations.h"

namespace velquin {
namespace {

constexpr std::string_view kFirstLine = "velquin partial download 1";

bool Writable(std::string_view field) {
  return field.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A count of bytes in the record: the manifest's size rule, decimal digits of up to 64 bits.
bool ParseCount(std::string_view text, uint64_t& value) {
  const Expected<uint64_t> count = ParseSize(text);
  if (count) value = *count;
  return count.has_value();
}

}  // namespace

bool MayKeepPartial(const ManifestEntry& entry) {
  return !entry.isLink && (!entry.hash.empty() || !entry.sha256.empty());
}

std::string FormatPartialRecord(const PartialRecord& record) {
  for (const std::string* field :
       {&record.name, &record.md5, &record.sha256, &record.validator, &record.boot}) {
    if (!Writable(*field)) return {};
  }
  std::string text(kFirstLine);
  text += "\nname " + record.name;
  text += "\nmd5 " + record.md5;
  text += "\nsha256 " + record.sha256;
  text += "\nsize " + std::to_string(record.size);
  text += "\nvalidator " + record.validator;
  text += "\nboot " + record.boot;
  text += "\nsynced " + std::to_string(record.synced);
  text += "\n";
  return text;
}

std::optional<PartialRecord> ParsePartialRecord(std::string_view text) {
  if (text.size() > kMostRecordBytes || !text.ends_with('\n') ||
      text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  PartialRecord record;
  // Each field once, in this order, and nothing else.
  constexpr std::string_view kKeys[] = {"name", "md5", "sha256", "size",
                                        "validator", "boot", "synced"};
  size_t line = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string_view content = text.substr(at, end - at);
    at = end + 1;
    if (line == 0) {
      if (content != kFirstLine) return std::nullopt;
      ++line;
      continue;
    }
    if (line > std::size(kKeys)) return std::nullopt;
    const std::string_view key = kKeys[line - 1];
    if (!content.starts_with(key) || content.size() <= key.size() ||
        content[key.size()] != ' ') {
      // An empty value is written as the key and one blank.
      return std::nullopt;
    }
    const std::string_view value = content.substr(key.size() + 1);
    switch (line) {
      case 1: record.name = value; break;
      case 2: record.md5 = value; break;
      case 3: record.sha256 = value; break;
      case 4: if (!ParseCount(value, record.size)) return std::nullopt; break;
      case 5: record.validator = value; break;
      case 6: record.boot = value; break;
      case 7: if (!ParseCount(value, record.synced)) return std::nullopt; break;
    }
    ++line;
  }
  if (line != std::size(kKeys) + 1 || record.name.empty() || record.validator.empty()) {
    return std::nullopt;
  }
  return record;
}

bool RecordMatches(const PartialRecord& record, const ManifestEntry& entry, uint64_t listedSize) {
  return MayKeepPartial(entry) && record.name == entry.name &&
         record.md5 == AsciiLower(entry.hash) && record.sha256 == AsciiLower(entry.sha256) &&
         record.size == listedSize;
}

uint64_t TrustedBytes(const PartialRecord& record, uint64_t fileBytes, const std::string& bootId) {
  if (!bootId.empty() && record.boot == bootId) return fileBytes;
  return std::min(fileBytes, record.synced);
}

bool WritePartialRecord(int dir, const std::string& name, const PartialRecord& record) {
  const std::string text = FormatPartialRecord(record);
  if (text.empty()) {
    errno = EINVAL;
    return false;
  }
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  const int fd =
      openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text);
  const int error = errno;
  const bool closed = close(fd) == 0;
  if (written && closed) return true;
  unlinkat(dir, name.c_str(), 0);
  errno = written ? EIO : error;
  return false;
}

std::optional<PartialRecord> ReadPartialRecord(int dir, const std::string& name) {
  // Non-blocking, so that a FIFO in the record's place cannot hold the open.
  FileDescriptor fd(
      openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return std::nullopt;
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  if (static_cast<uint64_t>(info.st_size) > kMostRecordBytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // The file may grow while it is read: the bound holds for what is read.
    if (text.size() + static_cast<size_t>(n) > kMostRecordBytes) {
      errno = EFBIG;
      return std::nullopt;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  std::optional<PartialRecord> record = ParsePartialRecord(text);
  if (!record) errno = EINVAL;
  return record;
}

bool RemoveKeptPartial(int dir, const std::string& leaf) {
  const std::string temp = FileLocations::TempPath(leaf);
  if (unlinkat(dir, FileLocations::RecordPath(leaf).c_str(), 0) != 0) return false;
  // A partial already gone (or never made) is what was wanted; one that cannot go (a
  // directory in its place) is left, as it is no longer taken for a partial without its record.
  unlinkat(dir, temp.c_str(), 0);
  return true;
}

size_t RemoveUnclaimedPartials(const FileLocations& locations,
                               const std::function<bool(const std::string&)>& claimed,
                               const std::atomic<bool>& stop) {
  constexpr std::string_view kRecordSuffix = ".bak.resume";
  size_t removed = 0;
  // Directories still to read, relative to the install directory, each ending with "/" (the
  // install directory itself: empty). Each is reached from the top again, through no link.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty() && !stop.load(std::memory_order_relaxed)) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const FileDescriptor handle = OpenDirectoryBeneath(locations.InstallDir(), relative, false);
    if (!handle.Valid()) continue;
    const int fd = openat(handle.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
      close(fd);
      continue;
    }
    std::vector<std::string> records;
    while (const dirent* item = readdir(listing)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = item->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        pending.push_back(relative + std::string(name) + "/");
      } else if (type == DT_REG && name.size() > kRecordSuffix.size() &&
                 name.ends_with(kRecordSuffix)) {
        records.emplace_back(name);
      }
    }
    for (const std::string& record : records) {
      const std::string leaf = record.substr(0, record.size() - kRecordSuffix.size());
      const std::string localPath = locations.InstallDir() + relative + leaf;
      // A file the release lists under a record's name is its own, whatever it holds.
      if (claimed(localPath) || claimed(locations.InstallDir() + relative + record)) continue;
      // A user's own file of that name, or a record of another file, is not ours to remove.
      const std::optional<PartialRecord> kept = ReadPartialRecord(fd, record);
      if (!kept || locations.LocalPath(kept->name) != localPath) continue;
      if (RemoveKeptPartial(fd, leaf)) {
        ++removed;
        LogDetail(kept->name + ": the download an earlier run kept is removed: the release no "
                  "longer lists the file");
      }
    }
    closedir(listing);
  }
  return removed;
}

namespace {

// The kept bytes a download may continue from: the trusted ones (TrustedBytes), unless none
// is trusted or they already make the listed size, when there is nothing to continue: 0.
uint64_t ContinuableBytes(const PartialRecord& record, uint64_t fileBytes, uint64_t listedSize) {
  const uint64_t trusted = TrustedBytes(record, fileBytes, BootId());
  return listedSize > 0 && trusted >= listedSize ? 0 : trusted;
}

}  // namespace

uint64_t KeptBytesToContinue(int dir, const std::string& leaf, const ManifestEntry& entry,
                             uint64_t listedSize) {
  const std::optional<PartialRecord> kept = ReadPartialRecord(dir, FileLocations::RecordPath(leaf));
  if (!kept || !RecordMatches(*kept, entry, listedSize)) return 0;
  struct stat info {};
  if (fstatat(dir, FileLocations::TempPath(leaf).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return 0;
  }
  return ContinuableBytes(*kept, static_cast<uint64_t>(info.st_size), listedSize);
}

std::optional<PartialDownload::Continued> PartialDownload::TakeOver(
    int dir, const std::string& leaf, const ManifestEntry& entry, uint64_t listedSize,
    DigestWorker& digester, DigestWorker::Digests digests, const std::atomic<bool>* stop) {
  const std::optional<PartialRecord> kept = ReadPartialRecord(dir, FileLocations::RecordPath(leaf));
  const auto drop = [&](const std::string& why) -> std::optional<Continued> {
    LogDetail(entry.name + ": the download an earlier run kept is removed: " + why);
    RemoveKeptPartial(dir, leaf);
    return std::nullopt;
  };
  if (!kept) {
    // Nothing kept; or something that is no record has the record's name: it goes, and the
    // bytes it would describe with it.
    if (errno != ENOENT) return drop(std::string("its record is unusable: ") + std::strerror(errno));
    return std::nullopt;
  }
  if (!RecordMatches(*kept, entry, listedSize)) return drop("the entry changed");
  FileDescriptor file = OpenFileToContinue(dir, FileLocations::TempPath(leaf));
  struct stat info {};
  if (!file.Valid() || fstat(file.Get(), &info) != 0) {
    return drop(std::string("its bytes cannot be read: ") + std::strerror(errno));
  }
  const uint64_t trusted = ContinuableBytes(*kept, static_cast<uint64_t>(info.st_size), listedSize);
  if (trusted == 0) return drop("none of its bytes can be continued");
  // After a power cut only the synced bytes are sure: the rest goes.
  if (static_cast<uint64_t>(info.st_size) > trusted &&
      ftruncate(file.Get(), static_cast<off_t>(trusted)) != 0) {
    return drop(std::string("it cannot be shortened: ") + std::strerror(errno));
  }
  // The digest covers every byte of the final file exactly once: the kept ones now, the rest
  // as they arrive (or, should the server send the whole file, only those: Restart).
  std::shared_ptr<DigestWorker::Job> job = digester.NewJob(digests);
  std::vector<char> buffer(64 * 1024);
  for (uint64_t done = 0; done < trusted;) {
    // Stopped: the bytes stay for a later run.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return std::nullopt;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), trusted - done));
    const ssize_t n = pread(file.Get(), buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return drop("its bytes cannot be read");
    digester.Add(job, buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  m_continueAt = trusted;
  m_keptDevice = info.st_dev;
  m_keptInode = info.st_ino;
  // The record is written again at the first new bytes, for this boot.
  m_synced = std::min(kept->synced, trusted);
  return Continued{trusted, std::move(job), kept->validator};
}

Expected<FileDescriptor> PartialDownload::ReopenKept(int dir, const std::string& temp,
                                                     mode_t mode) const {
  FileDescriptor kept = OpenFileToContinue(dir, temp);
  struct stat info {};
  if (!kept.Valid() || fstat(kept.Get(), &info) != 0) {
    return Fail("the kept download cannot be opened", errno);
  }
  if (info.st_dev != m_keptDevice || info.st_ino != m_keptInode ||
      static_cast<uint64_t>(info.st_size) != m_continueAt) {
    return Fail("another file has the kept download's name", ESTALE);
  }
  if (lseek(kept.Get(), 0, SEEK_END) < 0 || fchmod(kept.Get(), mode) != 0) {
    return Fail("the kept download cannot be continued", errno);
  }
  return kept;
}

void PartialDownload::Restart(int dir, const std::string& leaf) {
  m_continueAt = 0;
  m_synced = 0;
  Forget(dir, leaf);
}

void PartialDownload::Forget(int dir, const std::string& leaf) {
  if (m_recorded && dir >= 0) unlinkat(dir, FileLocations::RecordPath(leaf).c_str(), 0);
  m_recorded = false;
}

void PartialDownload::Record(const Subject& d, bool sync) {
  if (d.fd < 0 || d.dir < 0 || m_noRecord) return;
  // The record never claims more than the disk holds: first the bytes, then the record.
  if (sync) {
    if (fdatasync(d.fd) != 0) {
      LogDetail(d.entry.name + ": the download's bytes could not be synced: " +
                std::strerror(errno));
      return;
    }
    m_synced = d.received;
  }
  const PartialRecord record{d.entry.name, AsciiLower(d.entry.hash), AsciiLower(d.entry.sha256),
                             d.listedSize,  d.validator,             BootId(),
                             m_synced};
  const std::string name = FileLocations::RecordPath(FileLocations::LeafOf(d.entry.name));
  if (!WritePartialRecord(d.dir, name, record)) {
    // Not kept then, and not tried again for every chunk.
    LogDetail(d.entry.name + ": " + name + " could not be written: " + std::strerror(errno));
    m_noRecord = true;
    m_recorded = false;
    return;
  }
  m_recorded = true;
}

void PartialDownload::BeforeWrite(const Subject& download, bool mayKeep) {
  if (!m_recorded && download.received >= kRecordFrom && mayKeep) Record(download, false);
}

void PartialDownload::AfterWrite(const Subject& download) {
  if (m_recorded && download.received - m_synced >= kSyncEvery) Record(download, true);
}

bool PartialDownload::Keep(const Subject& download) {
  Record(download, true);
  m_kept = m_recorded && m_synced == download.received;
  if (m_kept) {
    LogDetail(download.entry.name + ": " + std::to_string(download.received) +
              " bytes kept for the next run to continue");
  }
  return m_kept;
}

}  // namespace velquin
