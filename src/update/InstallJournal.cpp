#include "update/InstallJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Version.h"
#include "core/ValueForms.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Profile.h"
#include "update/FileLocations.h"
#include "update/Installer.h"
#include "update/PreviousVersion.h"
#include "update/StaleFiles.h"
#include "update/WrittenSet.h"

namespace velquin {
namespace {

constexpr std::string_view kHeader = "velquin-update journal 1";
constexpr std::string_view kEnd = "end";
// A journal of a hundred thousand entries is some 10 MB; anything far beyond is no journal.
constexpr size_t kMaxJournalBytes = 64 << 20;
// Linux's own bound on a path, and so on a link's target.
constexpr size_t kMaxLinkTarget = 4096;

}  // namespace

void AppendEscapedName(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> UnescapeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool NameIsSafe(const std::string& name, std::string& why) {
  ManifestEntry probe;
  probe.name = name;
  if (const EntryProblem problem = CheckEntry(probe); problem != EntryProblem::None) {
    why = "\"" + name + "\": " + DescribeProblem(problem);
    return false;
  }
  if (IsInstallationFile(name)) {
    why = "\"" + name + "\": " + DescribeRefusal(EntryRefusal::InstallationFile);
    return false;
  }
  return true;
}

namespace {

std::string ErrnoText() { return std::strerror(errno); }

// A step that puts a waiting temporary file or link in its name's place.
bool IsPlacement(InstallJournal::Kind kind) {
  return kind == InstallJournal::Kind::Move || kind == InstallJournal::Kind::Link;
}

// Checks what each step would move before the first one moves, so that a journal whose
// temporary files are not what it says (a link where a file waits, a link that leads out)
// moves nothing at all. When finishing, a temporary file that is gone was moved already;
// when committing (`waiting`), every one must be there.
bool CheckSteps(const FileLocations& locations, const InstallJournal& journal,
                std::string& problem, bool waiting = false) {
  for (const InstallJournal::Step& step : journal.steps) {
    if (!IsPlacement(step.kind)) continue;
    const FileLocations::Place place = locations.Locate(step.name, false);
    if (!place.dir.Valid()) {
      if (errno == ENOENT && !waiting) continue;  // nothing waits there
      problem = step.name + ": not reached: " + ErrnoText();
      return false;
    }
    const std::string temp = FileLocations::TempPath(place.leaf);
    struct stat info {};
    if (fstatat(place.dir.Get(), temp.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && !waiting) continue;
      problem = step.name + ": " + temp + " not reached: " + ErrnoText();
      return false;
    }
    if (step.kind == InstallJournal::Kind::Move) {
      if (!S_ISREG(info.st_mode)) {
        problem = step.name + ": " + temp + " is not a regular file";
        return false;
      }
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      problem = step.name + ": " + temp + " is not a symbolic link";
      return false;
    }
    std::string target(kMaxLinkTarget + 1, '\0');
    const ssize_t length = readlinkat(place.dir.Get(), temp.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
      problem = step.name + ": " + temp + " cannot be read: " + ErrnoText();
      return false;
    }
    target.resize(static_cast<size_t>(length));
    if (!LinkStaysInside(step.name, target)) {
      problem = step.name + ": " + temp + " points out of the install directory (" + target + ")";
      return false;
    }
  }
  return true;
}

// Steps 3 to 6 (InstallJournal.h), for a journal that is in place.
bool ApplyJournal(const std::string& installDir, const InstallJournal& journal,
                  std::string& problem) {
  const FileLocations locations(installDir, std::string(), std::string());
  if (!CheckSteps(locations, journal, problem)) return false;
  // Begun from the journal's own "from", so a start that finishes a cut-short commit
  // continues the store that the commit began.
  std::unique_ptr<PreviousStore> store;
  if (!journal.keepFrom.empty()) {
    store = std::make_unique<PreviousStore>(installDir, journal.keepFrom, journal.version);
  }
  // What the steps change is synced before the version is recorded. Every step's directory,
  // whether or not this run changes it: a start that finishes a cut-short commit must also
  // make durable the renames the run before it made and could not sync.
  WrittenSet changed(installDir);
  for (const InstallJournal::Step& step : journal.steps) {
    changed.AddDirectoryOf(step.name);
    Expected<void> done;
    switch (step.kind) {
      case InstallJournal::Kind::Clear:
        // Kept, the older release's directory moves into the store whole; otherwise its
        // listed files go.
        if (store) {
          const FileLocations::Place place = locations.Locate(step.name, false);
          if (place.dir.Valid()) store->Keep(place.dir.Get(), place.leaf, step.name);
        }
        done = ClearReleaseDirectory(installDir, step.name, journal.removals);
        break;
      case InstallJournal::Kind::Restore:
        done = RestoreKept(installDir, step.name);
        break;
      case InstallJournal::Kind::Drop:
        done = DropAdded(installDir, step.name);
        break;
      case InstallJournal::Kind::Move:
      case InstallJournal::Kind::Link: {
        const FileLocations::Place place = locations.Locate(step.name, false);
        if (!place.dir.Valid()) continue;  // checked: its directory is gone, nothing waits
        const std::string temp = FileLocations::TempPath(place.leaf);
        struct stat info {};
        // A temporary file that is gone was moved by the run that was cut short.
        if (fstatat(place.dir.Get(), temp.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (store) store->Keep(place.dir.Get(), place.leaf, step.name);
        if (Expected<void> replaced = Installer::Replace(place.dir.Get(), place.leaf);
            !replaced && replaced.problem().error != ENOENT) {
          done = Fail(step.name + ": " + locations.LocalPath(step.name) +
                      " could not be replaced: " + replaced.problem().what);
        }
        break;
      }
    }
    if (!done) {
      problem = done.problem().what;
      return false;
    }
  }
  if (!journal.removals.empty()) RemoveStaleFiles(installDir, journal.removals, store.get());
  for (const RemovedItem& item : journal.removals) changed.AddDirectoryOf(item.name);
  if (Expected<void> synced = changed.Sync(); !synced) {
    problem = "the moved files could not be synced to disk: " + synced.problem().what;
    return false;
  }
  if (store) store->Sync();
  if (!ProfileWriteString(installDir + std::string(kVersionFileName), "Version", "version",
                          journal.version)) {
    problem = "version.ini: the version " + journal.version + " could not be recorded";
    return false;
  }
  if (store) store->Finish();
  if (journal.forgetStore) ForgetStore(installDir);
  const std::string path = installDir + std::string(kJournalFileName);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    problem = path + ": could not be removed: " + ErrnoText();
    return false;
  }
  // Should the removal be lost, the next start does every step again, which changes nothing.
  if (!SyncParentDirectory(path)) {
    LogDetail(path + ": removed, but its directory could not be synced: " + ErrnoText());
  }
  return true;
}

constexpr std::pair<InstallJournal::Kind, std::string_view> kStepWords[] = {
    {InstallJournal::Kind::Move, "move"},       {InstallJournal::Kind::Link, "link"},
    {InstallJournal::Kind::Clear, "clear"},     {InstallJournal::Kind::Restore, "restore"},
    {InstallJournal::Kind::Drop, "drop"}};

std::string_view StepWord(InstallJournal::Kind kind) {
  for (const auto& [each, word] : kStepWords) {
    if (each == kind) return word;
  }
  return {};
}

std::optional<InstallJournal::Kind> StepKind(std::string_view word) {
  for (const auto& [kind, each] : kStepWords) {
    if (each == word) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::string FormatJournal(const InstallJournal& journal) {
  std::string text(kHeader);
  text += "\nversion ";
  AppendEscapedName(text, journal.version);
  text += '\n';
  if (!journal.keepFrom.empty()) {
    text += "from ";
    AppendEscapedName(text, journal.keepFrom);
    text += '\n';
  }
  if (journal.forgetStore) text += "forget\n";
  for (const InstallJournal::Step& step : journal.steps) {
    text += StepWord(step.kind);
    text += ' ';
    AppendEscapedName(text, step.name);
    text += '\n';
  }
  for (const RemovedItem& item : journal.removals) {
    text += "remove ";
    AppendEscapedName(text, item.hash);
    text += ' ';
    AppendEscapedName(text, item.name);
    text += '\n';
  }
  text += kEnd;
  text += '\n';
  return text;
}

std::optional<InstallJournal> ParseJournal(std::string_view text, std::string& why) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      why = "the last line is cut short";
      return std::nullopt;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || lines.front() != kHeader) {
    why = "it does not start with \"" + std::string(kHeader) + "\"";
    return std::nullopt;
  }
  if (lines.size() < 3 || lines.back() != kEnd) {
    why = "it does not end with \"end\"";
    return std::nullopt;
  }
  InstallJournal journal;
  bool haveVersion = false;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    if ((word == "version" && !haveVersion) || (word == "from" && journal.keepFrom.empty())) {
      std::optional<std::string> version = UnescapeName(rest);
      if (!version || version->empty() || !IsUsableVersionText(*version)) {
        why = where + "not a version that version.ini can record";
        return std::nullopt;
      }
      (word == "from" ? journal.keepFrom : journal.version) = std::move(*version);
      haveVersion = haveVersion || word == "version";
    } else if (line == "forget") {
      journal.forgetStore = true;
    } else if (const std::optional<InstallJournal::Kind> kind = StepKind(word)) {
      std::optional<std::string> name = UnescapeName(rest);
      if (!name) {
        why = where + "a name badly escaped";
        return std::nullopt;
      }
      if (!NameIsSafe(*name, why)) {
        why = where + why;
        return std::nullopt;
      }
      journal.steps.push_back({*kind, std::move(*name)});
    } else if (word == "remove") {
      const size_t gap = rest.find(' ');
      std::optional<std::string> hash = UnescapeName(rest.substr(0, gap));
      std::optional<std::string> name =
          gap == std::string_view::npos ? std::nullopt : UnescapeName(rest.substr(gap + 1));
      if (!hash || !name || !IsMd5Text(*hash)) {
        why = where + "not a removal with its MD5";
        return std::nullopt;
      }
      if (!NameIsSafe(*name, why)) {
        why = where + why;
        return std::nullopt;
      }
      journal.removals.push_back({std::move(*name), std::move(*hash)});
    } else {
      why = where + "not a line of a journal";
      return std::nullopt;
    }
  }
  if (!haveVersion) {
    why = "it names no version";
    return std::nullopt;
  }
  return journal;
}

// Step 0 (InstallJournal.h): the journal to write, with a clear before each move over a
// directory, or the problem that refuses the update with nothing changed.
static Expected<InstallJournal> PlanCommit(const std::string& installDir, const InstallJournal& staged) {
  const FileLocations locations(installDir, std::string(), std::string());
  std::string problem;
  if (!CheckSteps(locations, staged, problem, true)) return Fail(problem);
  InstallJournal plan;
  plan.version = staged.version;
  plan.removals = staged.removals;
  plan.keepFrom = staged.keepFrom;
  plan.forgetStore = staged.forgetStore;
  plan.steps.reserve(staged.steps.size());
  for (const InstallJournal::Step& step : staged.steps) {
    if (step.kind == InstallJournal::Kind::Clear) continue;  // the plan decides these
    if (!IsPlacement(step.kind)) {
      plan.steps.push_back(step);
      continue;
    }
    const FileLocations::Place place = locations.Locate(step.name, false);
    struct stat info {};
    if (fstatat(place.dir.Get(), place.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode)) {
      // A rename never replaces a directory by a file or a link: the directory must go
      // first, and only when it is the older release's alone.
      if (Expected<void> ours = CheckReleaseDirectory(installDir, step.name, staged.removals);
          !ours) {
        return Fail(step.name + ": the release puts a " +
                    (step.kind == InstallJournal::Kind::Link ? "link" : "file") +
                    " where a directory is, and " + ours.problem().what +
                    "; nothing was changed");
      }
      plan.steps.push_back({InstallJournal::Kind::Clear, step.name});
    }
    plan.steps.push_back(step);
  }
  return plan;
}

Expected<void> CommitInstall(const std::string& installDir, const InstallJournal& staged) {
  // Everything the journal will say is checked before it is written: a journal that a step
  // could not follow would stay, and every later start would fail to finish it.
  Expected<InstallJournal> journal = PlanCommit(installDir, staged);
  if (!journal) return journal.problem();
  // The files and links waiting under their temporary names, and those names, reach the disk
  // before the journal that moves them: a journal on disk must find everything it names.
  WrittenSet waiting(installDir);
  for (const InstallJournal::Step& step : journal->steps) {
    if (step.kind == InstallJournal::Kind::Move) {
      waiting.AddFile(step.name, FileLocations::TempPath(FileLocations::LeafOf(step.name)));
    } else if (step.kind == InstallJournal::Kind::Link) {
      waiting.AddDirectoryOf(step.name);
    }
  }
  if (Expected<void> synced = waiting.Sync(); !synced) {
    return Fail("the downloaded files could not be synced to disk: " + synced.problem().what,
                synced.problem().error);
  }
  const FileWriteResult written =
      WriteFileAtomically(installDir + std::string(kJournalFileName), FormatJournal(*journal), 0600);
  // Without its directory's sync the journal may not survive a power cut, and then neither
  // may the moves be finished: nothing is moved until it is known to be on disk.
  if (!written) {
    const int error = written.error;
    if (written.failed == FileWriteResult::Step::SyncDirectory) {
      unlink((installDir + std::string(kJournalFileName)).c_str());
    }
    return Fail(installDir + std::string(kJournalFileName) +
                    ": the install journal could not be written: " + std::strerror(error),
                error);
  }
  std::string problem;
  if (!ApplyJournal(installDir, *journal, problem)) return Fail(problem);
  return {};
}

bool HasInstallJournal(std::string installDir) {
  NormalizePath(installDir, true);
  struct stat info {};
  return lstat((installDir + std::string(kJournalFileName)).c_str(), &info) == 0;
}

bool HasRollbackJournal(std::string installDir) {
  NormalizePath(installDir, true);
  const std::string path = installDir + std::string(kJournalFileName);
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::optional<std::string> text = ReadWholeFile(path, kMaxJournalBytes);
  std::string why;
  const std::optional<InstallJournal> journal =
      text ? ParseJournal(*text, why) : std::optional<InstallJournal>();
  return journal && journal->forgetStore;
}

JournalOutcome FinishInstallJournal(std::string installDir) {
  NormalizePath(installDir, true);
  const std::string path = installDir + std::string(kJournalFileName);
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return JournalOutcome::None;
    LogDetail(path + ": the install journal cannot be read: " + ErrnoText());
    return JournalOutcome::Failed;
  }
  // The journal is the updater's own regular file; a link or anything else in its place is
  // not followed.
  if (!S_ISREG(info.st_mode)) {
    LogDetail(path + ": not a regular file; the install journal is refused and left as it is");
    return JournalOutcome::Refused;
  }
  const std::optional<std::string> text = ReadWholeFile(path, kMaxJournalBytes);
  if (!text) {
    LogDetail(path + ": the install journal cannot be read: " + ErrnoText());
    return JournalOutcome::Failed;
  }
  std::string why;
  const std::optional<InstallJournal> journal = ParseJournal(*text, why);
  if (!journal) {
    LogDetail(path + ": the install journal is refused and left as it is: " + why);
    return JournalOutcome::Refused;
  }
  std::string problem;
  if (!CheckSteps(FileLocations(installDir, std::string(), std::string()), *journal, problem)) {
    LogDetail(path + ": the install journal is refused and left as it is: " + problem);
    return JournalOutcome::Refused;
  }
  if (!ApplyJournal(installDir, *journal, problem)) {
    LogDetail(path + ": the install that was cut short could not be finished: " + problem);
    return JournalOutcome::Failed;
  }
  size_t moves = 0;
  for (const InstallJournal::Step& step : journal->steps) {
    if (step.kind != InstallJournal::Kind::Clear) ++moves;  // restores and drops count too
  }
  LogDetail(path + ": finished the install of version " + journal->version +
            " that was cut short (" + std::to_string(moves) + " moves)");
  return JournalOutcome::Finished;
}

}  // namespace velquin
