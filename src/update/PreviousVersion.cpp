/*
 * Keeps what an update is about to replace in a store inside the installation, and works out and
 * carries out the way back. During an update the first Keep calls Open, which continues, retires
 * or removes the store it finds; Keep then links names in and appends to the record, and Sync and
 * Finish end the run. RollBack turns the record, read through ReadStore, into journal steps, whose
 * work is done by RestoreKept, DropAdded and ForgetStore. FindKept lets a later update take a kept
 * file again, going by its digests and not by the record.
 */
#include "update/PreviousVersion.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/Manifest.h"
#include "core/Md5.h"
#include "core/Version.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "trust/Sha256.h"
#include "update/FileLocations.h"
#include "update/InstallJournal.h"

namespace velquin {
namespace {

// ParsePreviousRecord compares the first line with this text exactly. Changing it makes every
// store already on disk read as damaged: it can no longer be rolled back to, and the next Open
// removes it.
constexpr std::string_view kHeader = "velquin-update previous 1";
constexpr char kPrevious[] = "previous";
constexpr char kRetired[] = "retired";
constexpr char kRecordName[] = "record";
constexpr char kFilesName[] = "files";
// A record of a hundred thousand names is some 10 MB; anything far beyond is no record.
constexpr size_t kMaxRecordBytes = 64 << 20;
// Deeper than any installation's tree; a store deeper than this is not walked.
constexpr int kMaxDepth = 256;

std::string ErrnoText() { return std::strerror(errno); }

std::string CanonicalDirectory(const std::string& installDir) {
  char resolved[PATH_MAX];
  // When the path cannot be resolved the name stands as it was given. The record is written and
  // checked through this same function, so both sides of the comparison in ReadStore are formed
  // alike.
  if (realpath(installDir.c_str(), resolved) == nullptr) return installDir;
  return resolved;
}

// The directory part of a plain name ("" at the top) and its last component.
std::pair<std::string, std::string> SplitPlain(const std::string& plain) {
  // "a/b/c.txt" gives {"a/b", "c.txt"}, and "c.txt" gives {"", "c.txt"}. The empty directory part
  // stands for the top of the installation or of files/, and it is what ends the upward walk in
  // DropAdded.
  const size_t slash = plain.rfind('/');
  if (slash == std::string::npos) return {std::string(), plain};
  return {plain.substr(0, slash), plain.substr(slash + 1)};
}

// Removes `leaf` in `parent`, a file, a link (never what it names) or a directory with
// everything below it. True when it is gone.
bool RemoveTreeAt(int parent, const std::string& leaf, int depth = 0) {
  struct stat info {};
  // A name that is not there counts as removed, so callers may ask for a store that never existed,
  // and a removal that was interrupted can be repeated.
  if (fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlinkat(parent, leaf.c_str(), 0) == 0;
  if (depth > kMaxDepth) return false;
  const int fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // From here the stream owns the descriptor and closedir closes it; only when fdopendir fails is
  // it still ours to close.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  // The names are gathered before anything is removed, because readdir does not promise what it
  // returns for a directory that changes while it is being read.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  bool all = true;
  // The recursive call stands left of &&, so one entry that cannot be removed does not stop the
  // others from going; the failure is still carried in `all`.
  for (const std::string& name : names) all = RemoveTreeAt(dirfd(dir), name, depth + 1) && all;
  closedir(dir);
  return all && unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
}

// The bytes the regular files below `fd` take, never following a link.
uint64_t TreeBytes(int fd, int depth = 0) {
  if (depth > kMaxDepth) return 0;
  // Opening "." gives a second descriptor with a read position of its own. closedir closes that
  // one, and the caller's `fd` stays open and unmoved.
  const int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return 0;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return 0;
  }
  uint64_t bytes = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // st_size is the file's length, not the room freed by deleting the store: a file whose other
    // link is still in use elsewhere counts in full.
    if (S_ISREG(info.st_mode)) {
      bytes += static_cast<uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
      const FileDescriptor sub(openat(dirfd(dir), name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.Valid()) bytes += TreeBytes(sub.Get(), depth + 1);
    }
  }
  closedir(dir);
  return bytes;
}

}  // namespace

FileDescriptor OpenUpdaterFolder(const std::string& installDir, bool create) {
  // The install directory is opened first, without create, so `create` reaches no further than the
  // one folder below it.
  const FileDescriptor top = OpenDirectoryBeneath(installDir, "", false);
  if (!top.Valid()) return FileDescriptor();
  return OpenDirectoryBeneathAt(top.Get(), kUpdaterFolderName, create, 0755);
}

namespace {

FileDescriptor OpenFolder(const std::string& installDir, bool create) {
  return OpenUpdaterFolder(installDir, create);
}

// A store (`which`: previous or retired) in the folder and its record, read as the updater's
// own: not a link, a whole record, of this installation. The problem says why not.
struct OpenedStore {
  FileDescriptor dir;
  PreviousRecord record;
};
Expected<OpenedStore> ReadStore(int folder, const char* which, const std::string& canonical) {
  OpenedStore store;
  // O_PATH makes this a handle for looking names up, not for listing or syncing. That is why
  // FindKeptVersion opens files/ separately and Open opens the store again with O_RDONLY.
  store.dir = FileDescriptor(openat(folder, which, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!store.dir.Valid()) {
    // Open tells "nothing here" from "something here that is not a usable store" by this error
    // code alone: with ENOENT it goes straight to making the directory, with another problem it
    // clears the place first.
    if (errno == ENOENT) return Fail("no previous version is kept", ENOENT);
    return Fail(std::string(which) + " is not the updater's store (" +
                (errno == ELOOP || errno == ENOTDIR ? std::string("not a directory") : ErrnoText()) +
                ")");
  }
  struct stat info {};
  // A missing record is reported without its errno. Passed on as ENOENT it would look to Open like
  // an empty place, and mkdirat would then fail on the directory that is still there.
  if (fstatat(store.dir.Get(), kRecordName, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return Fail(std::string(which) + ": its record is missing or not a file");
  }
  const std::optional<std::string> text =
      ReadWholeFileAt(store.dir.Get(), kRecordName, kMaxRecordBytes);
  if (!text) return Fail(std::string(which) + ": its record cannot be read: " + ErrnoText());
  std::string why;
  std::optional<PreviousRecord> record = ParsePreviousRecord(*text, why);
  if (!record) return Fail(std::string(which) + ": its record is damaged: " + why);
  // This is an exact comparison of text, so an installation that was moved or renamed no longer
  // matches its own store, just as a copy does not.
  if (record->installation != canonical) {
    return Fail(std::string(which) + " is the store of another installation (" +
                record->installation + ")");
  }
  store.record = std::move(*record);
  return store;
}

// The installed version as version.ini says it.
std::string InstalledVersion(const std::string& installDir) {
  // The file name is joined on without a separator, so installDir has to end with one;
  // FindKeptVersion normalises it before calling.
  return ProfileReadString(installDir + std::string(kVersionFileName), "Version", "version", "", 23);
}

// Reads `name` in `dir` (no link) and says whether it is the listed file.
bool IsListedFile(int dir, const std::string& leaf, uint64_t size, const std::string& md5,
                  const std::string& sha256) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has this name; the S_ISREG test
  // below then turns it down.
  const FileDescriptor fd(openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  // The size is compared before any byte is read, so a file of another length costs no hashing. A
  // listed size of 0 skips the comparison.
  if (!fd.Valid() || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (size != 0 && static_cast<uint64_t>(info.st_size) != size)) {
    return false;
  }
  Md5 md5Digest;
  trust::Sha256 shaDigest;
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = read(fd.Get(), buffer.data(), buffer.size());
    // A read interrupted by a signal has delivered nothing, so repeating it neither loses nor
    // doubles bytes in the digests.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    md5Digest.Update(buffer.data(), static_cast<size_t>(n));
    if (!sha256.empty()) shaDigest.Update(buffer.data(), static_cast<size_t>(n));
  }
  return EqualsNoCaseAscii(md5Digest.HexDigest(), md5) &&
         (sha256.empty() || EqualsNoCaseAscii(shaDigest.HexDigest(), sha256));
}

}  // namespace

// Each line begins with its '\n' and one more closes the text, so the last line is terminated too;
// the parser drops a last line without one. A new store from 1.0 to 1.1 thus has four lines:
// header, installation, from, to.
std::string FormatPreviousRecord(const PreviousRecord& record) {
  std::string text(kHeader);
  const auto line = [&text](std::string_view word, const std::string& value) {
    text += '\n';
    text += word;
    text += ' ';
    AppendEscapedName(text, value);
  };
  line("installation", record.installation);
  line("from", record.from);
  // An empty value would make the parser refuse the whole record, so a missing `to` is left out
  // and reads back as empty.
  if (!record.to.empty()) line("to", record.to);
  for (const std::string& name : record.kept) line("kept", name);
  for (const std::string& name : record.added) line("added", name);
  text += '\n';
  return text;
}

std::optional<PreviousRecord> ParsePreviousRecord(std::string_view text, std::string& why) {
  PreviousRecord record;
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // A last line cut short (a kill while it was appended) announces nothing that was done.
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::string where = "line " + std::to_string(++number) + ": ";
    if (number == 1) {
      if (line != kHeader) {
        why = "it does not start with \"" + std::string(kHeader) + "\"";
        return std::nullopt;
      }
      continue;
    }
    // Only the first space splits the line, so a value may hold spaces itself: "kept my file.txt"
    // gives the word "kept" and the value "my file.txt".
    const size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::optional<std::string> value =
        space == std::string_view::npos ? std::nullopt : UnescapeName(line.substr(space + 1));
    if (!value || value->empty()) {
      why = where + "not a line of a record";
      return std::nullopt;
    }
    if (word == "installation" && number == 2) {
      record.installation = *value;
    } else if ((word == "from" && number == 3) || (word == "to" && number > 3)) {
      if (!IsUsableVersionText(*value)) {
        why = where + "not a version that version.ini can record";
        return std::nullopt;
      }
      (word == "from" ? record.from : record.to) = *value;
    } else if ((word == "kept" || word == "added") && number > 3) {
      // These names become paths that RestoreKept and DropAdded act on, so a single unacceptable
      // one refuses the whole record instead of being skipped.
      if (!NameIsSafe(*value, why)) {
        why = where + why;
        return std::nullopt;
      }
      (word == "kept" ? record.kept : record.added).push_back(*value);
    } else {
      why = where + "not a line of a record";
      return std::nullopt;
    }
  }
  if (record.from.empty()) {
    why = "it names no installation and version";
    return std::nullopt;
  }
  return record;
}

Expected<KeptVersion> FindKeptVersion(std::string installDir) {
  NormalizePath(installDir, true);
  const FileDescriptor folder = OpenFolder(installDir, false);
  if (!folder.Valid()) {
    if (errno == ENOENT) return Fail("no previous version is kept", ENOENT);
    return Fail(std::string(kUpdaterFolderName) + " is not the updater's folder (" +
                (errno == ELOOP || errno == ENOTDIR ? std::string("not a directory") : ErrnoText()) +
                ")");
  }
  Expected<OpenedStore> store = ReadStore(folder.Get(), kPrevious, CanonicalDirectory(installDir));
  if (!store) return store.problem();
  const std::string installed = InstalledVersion(installDir);
  // An update from 1.0 to 1.1 that stopped before version.ini was changed leaves `to` at 1.1 and
  // the installed version at 1.0. The files are then a mixture of both, and the store is not
  // offered.
  if (store->record.to.empty() || store->record.to != installed) {
    return Fail("the kept version " + store->record.from + " was replaced by " +
                (store->record.to.empty() ? std::string("no version") : store->record.to) +
                ", but version.ini says " + (installed.empty() ? std::string("none") : installed) +
                ": the store does not match the installation");
  }
  KeptVersion kept;
  kept.version = store->record.from;
  kept.replacedBy = store->record.to;
  const FileDescriptor files(openat(store->dir.Get(), kFilesName,
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The size is for information: when files/ cannot be opened, `bytes` stays 0 and the version is
  // still reported as kept.
  if (files.Valid()) kept.bytes = TreeBytes(files.Get());
  return kept;
}

// FindKeptVersion decides whether a rollback is allowed but hands back no names, so the store is
// read a second time for its lists. Until CommitInstall is called this function has only read.
Expected<std::string> RollBack(std::string installDir) {
  NormalizePath(installDir, true);
  Expected<KeptVersion> kept = FindKeptVersion(installDir);
  if (!kept) return kept.problem();
  const FileDescriptor folder = OpenFolder(installDir, false);
  Expected<OpenedStore> store =
      folder.Valid() ? ReadStore(folder.Get(), kPrevious, CanonicalDirectory(installDir))
                     : Expected<OpenedStore>(Fail("the store went away"));
  if (!store) return store.problem();
  InstallJournal journal;
  journal.version = store->record.from;
  journal.forgetStore = true;
  std::unordered_set<std::string> seen;
  // Each name once: what the newer version added goes first, then what was kept comes back.
  for (const std::string& name : store->record.kept) seen.insert(PlainName(name));
  // `seen` already holds the kept names, so a name in both lists is restored and not dropped: kept
  // {a, b} with added {b, c, c} gives Drop c, Restore a, Restore b. Drops go first because they
  // can clear the way. If "data" was a file and the newer version made "data/x", dropping "data/x"
  // also removes the emptied directory, and the file "data" can return; the other way round
  // RestoreKept would fail on the directory.
  for (const std::string& name : store->record.added) {
    if (seen.insert(PlainName(name)).second) journal.steps.push_back({InstallJournal::Kind::Drop, name});
  }
  std::unordered_set<std::string> restored;
  for (const std::string& name : store->record.kept) {
    if (restored.insert(PlainName(name)).second) {
      journal.steps.push_back({InstallJournal::Kind::Restore, name});
    }
  }
  if (Expected<void> committed = CommitInstall(installDir, journal); !committed) {
    return committed.problem();
  }
  LogDetail(installDir + ": rolled back from version " + kept->replacedBy + " to " +
            kept->version);
  return kept->version;
}

Expected<void> RestoreKept(const std::string& installDir, const std::string& name) {
  const std::string plain = PlainName(name);
  const auto [relativeDir, leaf] = SplitPlain(plain);
  const std::string storeDir = std::string(kUpdaterFolderName) + "/" + kPrevious + "/" + kFilesName +
                               (relativeDir.empty() ? "" : "/" + relativeDir);
  const FileDescriptor from = OpenDirectoryBeneath(installDir, storeDir, false);
  struct stat kept {};
  // The rename below takes the name out of the store, so its absence is how a repeated step knows
  // it has nothing left to do. Returning before the target directory is opened also keeps a repeat
  // from making directories for nothing.
  if (!from.Valid() || fstatat(from.Get(), leaf.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) {
    return {};  // restored already, or never kept
  }
  const FileDescriptor to = OpenDirectoryBeneath(installDir, relativeDir, true);
  if (!to.Valid()) return Fail(plain + ": its directory cannot be made: " + ErrnoText(), errno);
  struct stat there {};
  if (fstatat(to.Get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    // A rename puts a file over a file and a directory over an empty directory only.
    if (S_ISDIR(kept.st_mode) && !S_ISDIR(there.st_mode) && unlinkat(to.Get(), leaf.c_str(), 0) != 0) {
      return Fail(plain + ": what the newer version put there cannot be removed: " + ErrnoText(), errno);
    }
    if (!S_ISDIR(kept.st_mode) && S_ISDIR(there.st_mode)) {
      return Fail(plain + ": a directory stands where the kept version has a file");
    }
  }
  // The rename swaps the name in one step, so there is no moment at which neither version of a
  // file is there. If both names are links to the same file, rename leaves both and reports
  // success; the installation is right either way, and the extra name goes with the store.
  if (renameat(from.Get(), leaf.c_str(), to.Get(), leaf.c_str()) != 0) {
    return Fail(plain + ": the kept file cannot be put back: " + ErrnoText(), errno);
  }
  return {};
}

Expected<void> DropAdded(const std::string& installDir, const std::string& name) {
  const std::string plain = PlainName(name);
  auto [relativeDir, leaf] = SplitPlain(plain);
  const FileDescriptor dir = OpenDirectoryBeneath(installDir, relativeDir, false);
  if (!dir.Valid()) return {};  // its directory is gone, and the name with it
  struct stat info {};
  // A name that cannot be looked up is taken as dropped already, which lets the step be run again.
  if (fstatat(dir.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // A directory there is not what the newer version added: its files are names of their own.
  if (S_ISDIR(info.st_mode)) return {};
  if (unlinkat(dir.Get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(plain + ": cannot be removed: " + ErrnoText(), errno);
  }
  // The directories the newer version made for it, while each is empty.
  while (!relativeDir.empty()) {
    // After "a/b/c.txt" is removed this tries "a/b", then "a", and ends when the path is empty, so
    // the installation's top is not a candidate. AT_REMOVEDIR fails on a directory that still
    // holds something, and that failure is the normal way out of the loop.
    auto [parent, last] = SplitPlain(relativeDir);
    const FileDescriptor above = OpenDirectoryBeneath(installDir, parent, false);
    if (!above.Valid() || unlinkat(above.Get(), last.c_str(), AT_REMOVEDIR) != 0) break;
    relativeDir = std::move(parent);
  }
  return {};
}

void ForgetStore(const std::string& installDir) {
  const FileDescriptor folder = OpenFolder(installDir, false);
  if (!folder.Valid()) return;
  // Only previous/ goes here; a retired store beside it is left for Finish or ForgetKeptVersions.
  if (!RemoveTreeAt(folder.Get(), kPrevious)) {
    LogDetail(installDir + std::string(kUpdaterFolderName) + "/" + kPrevious +
              ": the store rolled back from could not be removed whole: " + ErrnoText());
  }
}

namespace {

// The directory in a store (`which`) where the file `name` is kept, and its leaf there;
// invalid when there is none.
struct KeptPlace {
  FileDescriptor dir;
  std::string leaf;
};
KeptPlace FindKept(const std::string& installDir, const std::string& name, uint64_t size,
                   const std::string& md5, const std::string& sha256) {
  const FileDescriptor folder = OpenFolder(installDir, false);
  if (!folder.Valid()) return {};
  auto [relativeDir, leaf] = SplitPlain(PlainName(name));
  // The current store is asked before the retired one, and the first file whose size and digests
  // agree is taken. `leaf` is moved from only on the way out, so the second round still has it.
  for (const char* which : {kPrevious, kRetired}) {
    const std::string storeDir = std::string(which) + "/" + kFilesName +
                                 (relativeDir.empty() ? "" : "/" + relativeDir);
    FileDescriptor from = OpenDirectoryBeneathAt(folder.Get(), storeDir, false);
    if (from.Valid() && IsListedFile(from.Get(), leaf, size, md5, sha256)) {
      return {std::move(from), std::move(leaf)};
    }
  }
  return {};
}

}  // namespace

// This looks for the directories alone and opens no record or file, which makes it a cheap
// question to ask before the hashing that KeptFileMatches does for each name.
bool HasKeptFiles(const std::string& installDir) {
  const FileDescriptor folder = OpenFolder(installDir, false);
  if (!folder.Valid()) return false;
  struct stat info {};
  for (const char* which : {kPrevious, kRetired}) {
    if (fstatat(folder.Get(), which, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      return true;
    }
  }
  return false;
}

bool KeptFileMatches(const std::string& installDir, const std::string& name, uint64_t size,
                     const std::string& md5, const std::string& sha256) {
  // A file of the right size is read in full to answer this, and TakeKeptFile reads it again,
  // since no result is remembered between the two.
  return FindKept(installDir, name, size, md5, sha256).dir.Valid();
}

void ForgetKeptVersions(const std::string& installDir) {
  const FileDescriptor folder = OpenFolder(installDir, false);
  if (!folder.Valid()) return;
  for (const char* which : {kPrevious, kRetired}) {
    if (!RemoveTreeAt(folder.Get(), which)) {
      LogDetail(installDir + std::string(kUpdaterFolderName) + "/" + which +
                ": a kept version could not be removed whole: " + ErrnoText());
    }
  }
}

bool TakeKeptFile(const std::string& installDir, const std::string& name, uint64_t size,
                  const std::string& md5, const std::string& sha256, int dir,
                  const std::string& tempLeaf) {
  // The match comes before the temporary name is touched, so when nothing suitable is kept,
  // whatever stands at `tempLeaf` stays.
  const KeptPlace kept = FindKept(installDir, name, size, md5, sha256);
  if (!kept.dir.Valid()) return false;
  const std::string record = FileLocations::RecordPath(
      FileLocations::InstalledPathOf(tempLeaf).value_or(std::string_view()));
  if (!FileLocations::ClearTemporaryName(dir, tempLeaf, record)) return false;
  // linkat does not replace an existing name, hence the clearing above. The new name shares the
  // file with the store, which keeps its own link, so no data is copied.
  if (linkat(kept.dir.Get(), kept.leaf.c_str(), dir, tempLeaf.c_str(), 0) != 0) {
    LogDetail(name + ": the kept file could not be taken: " + ErrnoText());
    return false;
  }
  LogDetail(name + ": taken from the kept version instead of downloaded");
  return true;
}

// m_written is given the member and not the parameter, which has been moved from by then. This
// relies on m_installDir being declared before m_written in the class.
PreviousStore::PreviousStore(std::string installDir, std::string from, std::string to)
    : m_installDir(std::move(installDir)),
      m_from(std::move(from)),
      m_to(std::move(to)),
      m_written(m_installDir) {}

// Nothing on disk is finished or undone here: if Finish was not called, a retired store stays for
// a later run to remove.
PreviousStore::~PreviousStore() = default;

void PreviousStore::GiveUp(const std::string& why) {
  // This state is final for the object: Keep, Sync and Finish all return at once when they see it,
  // so the reason is logged once and the store is not begun again.
  m_state = State::GivenUp;
  LogDetail(m_installDir + std::string(kUpdaterFolderName) +
            ": the previous version is not kept by this update: " + why);
  // Half a version is worse than none: without its record the store is no rollback's.
  if (m_store.Valid() && unlinkat(m_store.Get(), kRecordName, 0) != 0 && errno != ENOENT) {
    LogDetail(std::string(kRecordName) + ": could not be removed: " + ErrnoText());
  }
  // Files already linked into files/ stay behind without a record. ReadStore then reports a
  // problem other than ENOENT, and the next update's Open removes the remains.
  m_record = FileDescriptor();
}

// The line is put together with its newline before it is written, and the descriptor is open for
// appending, so earlier lines are not overwritten.
bool PreviousStore::Append(std::string_view word, const std::string& name) {
  std::string line(word);
  line += ' ';
  AppendEscapedName(line, name);
  line += '\n';
  return WriteAll(m_record.Get(), line);
}

// Runs from the first Keep. It either leaves all four descriptors valid and the state Open, or
// calls GiveUp and returns false; Keep, Sync and Finish rely on that and do not check the
// descriptors themselves.
bool PreviousStore::Open() {
  m_folder = OpenFolder(m_installDir, true);
  if (!m_folder.Valid() && errno == ELOOP) {
    // A link in the folder's place is never followed: it goes (the link alone), logged.
    LogDetail(m_installDir + std::string(kUpdaterFolderName) + ": a link, not the updater's folder; removed");
    const FileDescriptor top = OpenDirectoryBeneath(m_installDir, "", false);
    if (top.Valid() && unlinkat(top.Get(), std::string(kUpdaterFolderName).c_str(), 0) == 0) {
      m_folder = OpenFolder(m_installDir, true);
    }
  }
  if (!m_folder.Valid()) {
    GiveUp(std::string("its folder cannot be made: ") + ErrnoText());
    return false;
  }
  const std::string canonical = CanonicalDirectory(m_installDir);
  Expected<OpenedStore> existing = ReadStore(m_folder.Get(), kPrevious, canonical);
  if (existing && existing->record.from == m_from) {
    // The same update run again, or another from the same version: the store goes on.
    m_store = FileDescriptor(openat(m_folder.Get(), kPrevious, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    m_files = m_store.Valid() ? OpenDirectoryBeneathAt(m_store.Get(), kFilesName, true, 0755)
                              : FileDescriptor();
    // Neither O_CREAT nor O_TRUNC is given: the record ReadStore has just parsed must be there,
    // and its lines have to survive.
    m_record = FileDescriptor(m_store.Valid() ? openat(m_store.Get(), kRecordName,
                                                       O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                                              : -1);
    if (!m_files.Valid() || !m_record.Valid()) {
      GiveUp(std::string("the store cannot be opened: ") + ErrnoText());
      return false;
    }
    // Kept and added names both go in. Without the added ones, a second run would find the file
    // the first run put there and keep it as if it belonged to the old version.
    for (const std::string& name : existing->record.kept) m_recorded.insert(PlainName(name));
    for (const std::string& name : existing->record.added) m_recorded.insert(PlainName(name));
    // If 1.0 to 1.1 was cut short and the update now goes from 1.0 to 1.2, "to 1.2" is appended
    // and counts from then on. Running the same update again adds no line.
    if (existing->record.to != m_to && !Append("to", m_to)) {
      GiveUp(std::string("its record cannot be written: ") + ErrnoText());
      return false;
    }
    m_state = State::Open;
    return true;
  }
  // An older retired store has to go first, since a rename cannot replace a directory that is not
  // empty. After the rename the name previous/ is free for mkdirat below.
  if (existing) {
    // The version kept before this one: retired, so that its files may still be taken, and
    // removed when this update ends.
    if (!RemoveTreeAt(m_folder.Get(), kRetired) ||
        renameat(m_folder.Get(), kPrevious, m_folder.Get(), kRetired) != 0) {
      GiveUp(std::string("the older store cannot be retired: ") + ErrnoText());
      return false;
    }
  } else if (existing.problem().error != ENOENT) {
    LogDetail(m_installDir + std::string(kUpdaterFolderName) + ": " + existing.problem().what +
              "; not followed, removed");
    if (!RemoveTreeAt(m_folder.Get(), kPrevious)) {
      GiveUp(std::string("what is in the store's place cannot be removed: ") + ErrnoText());
      return false;
    }
  }
  if (mkdirat(m_folder.Get(), kPrevious, 0700) != 0) {
    GiveUp(std::string("the store cannot be made: ") + ErrnoText());
    return false;
  }
  m_store = FileDescriptor(openat(m_folder.Get(), kPrevious, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  m_files = m_store.Valid() ? OpenDirectoryBeneathAt(m_store.Get(), kFilesName, true, 0755)
                            : FileDescriptor();
  // O_EXCL insists that this call makes the record; in a directory made a moment ago, one that
  // already exists is a failure and not something to append to.
  m_record = FileDescriptor(
      m_store.Valid() ? openat(m_store.Get(), kRecordName,
                               O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                      : -1);
  PreviousRecord record;
  record.installation = canonical;
  record.from = m_from;
  record.to = m_to;
  if (!m_files.Valid() || !m_record.Valid() ||
      !WriteAll(m_record.Get(), FormatPreviousRecord(record))) {
    GiveUp(std::string("the store cannot be made: ") + ErrnoText());
    return false;
  }
  m_state = State::Open;
  return true;
}

// The outcome rests on two questions, whether files/ holds the name and whether the installation
// does. Neither: record it as added. Only the installation: link or move it in, then record it as
// kept. In files/ already: just write the missing "kept" line.
void PreviousStore::Keep(int dir, const std::string& leaf, const std::string& name) {
  if (m_state == State::GivenUp || (m_state == State::Closed && !Open())) return;
  const std::string plain = PlainName(name);
  if (m_recorded.count(plain) != 0) return;
  const auto [relativeDir, keptLeaf] = SplitPlain(plain);
  const FileDescriptor into = OpenDirectoryBeneathAt(m_files.Get(), relativeDir, true, 0755);
  if (!into.Valid()) {
    GiveUp(plain + ": its place in the store cannot be made: " + ErrnoText());
    return;
  }
  struct stat info {};
  const bool inStore = fstatat(into.Get(), keptLeaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  // This lookup has to come second: `info` and errno are used below for what stands in the
  // installation, and the lookup in the store would overwrite both.
  const bool there = fstatat(dir, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!there && errno != ENOENT) {
    GiveUp(plain + ": cannot be read: " + ErrnoText());
    return;
  }
  if (!inStore && !there) {
    // Recorded before the name is first made, so a rollback always knows to remove it.
    if (!Append("added", name)) GiveUp(std::string("its record cannot be written: ") + ErrnoText());
    return;
  }
  // Kept already by a run that was cut short before it could say so: that is the older file.
  if (!inStore) {
    // Directories cannot be hard-linked, so they are moved. Everything else gets a second link and
    // also stays in place until the update replaces it. With flags 0 a symbolic link is itself
    // linked, not the file it points to.
    const int moved = S_ISDIR(info.st_mode)
                          ? renameat(dir, leaf.c_str(), into.Get(), keptLeaf.c_str())
                          : linkat(dir, leaf.c_str(), into.Get(), keptLeaf.c_str(), 0);
    if (moved != 0) {
      GiveUp(plain + ": cannot be kept: " + ErrnoText());
      return;
    }
  }
  // Written only once the file is in files/, so a "kept" line does not name something the store
  // lacks. Should the same name come twice in one run, the line is repeated, and RollBack drops
  // the duplicate.
  if (!Append("kept", name)) GiveUp(std::string("its record cannot be written: ") + ErrnoText());
  m_written.AddDirectoryOf(std::string(kUpdaterFolderName) + "/" + kPrevious + "/" + kFilesName +
                           "/" + plain);
}

void PreviousStore::Sync() {
  if (m_state != State::Open) return;
  // The directories are synced ahead of the record that speaks of them. A failure in the first
  // does not skip the second.
  if (Expected<void> synced = m_written.Sync(); !synced) {
    LogDetail("the previous version's store: " + synced.problem().what);
  }
  if (fsync(m_record.Get()) != 0) LogDetail(std::string(kRecordName) + ": not synced: " + ErrnoText());
}

void PreviousStore::Finish() {
  // When no Keep opened the store the state is still Closed, and an update that changed nothing
  // leaves both stores untouched.
  if (m_state != State::Open) return;
  if (!RemoveTreeAt(m_folder.Get(), kRetired)) {
    LogDetail(m_installDir + std::string(kUpdaterFolderName) + "/" + kRetired +
              ": the store before could not be removed whole: " + ErrnoText());
  }
}

}  // namespace velquin
