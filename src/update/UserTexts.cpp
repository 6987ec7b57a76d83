#include "update/UserTexts.h"

#include <algorithm>
#include <cstdio>

#include "platform/Text.h"
#include "update/ErrorKind.h"

namespace velquin {

// Returns a string literal, so the pointer stays valid for the whole run and is not to be freed.
// The switch has no default label, which lets a compiler's switch warning point out a kind that
// was added to the enum without a title here.
const char* ErrorTitle(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::FetchManifest: return "获取更新信息失败";
    case ErrorKind::ParseManifest: return "解析更新信息失败";
    case ErrorKind::Download: return "下载资源失败";
    case ErrorKind::FileLimit: return "可同时打开的文件数上限太低";
    case ErrorKind::Signature: return "更新信息签名无效";
    case ErrorKind::Expired: return "更新信息已过期";
    case ErrorKind::DiskSpace: return "磁盘空间不足";
    case ErrorKind::NotWritable: return "无法写入安装目录";
    case ErrorKind::None: break;
  }
  // Reached for None and for a value outside the enum, so the result is not null and can go
  // straight into a std::string, as ErrorTitleWithCode does.
  return "No error";
}

std::string ErrorTitleWithCode(ErrorKind kind, int code) {
  std::string title = ErrorTitle(kind);
  // FileLimit shows its code bare and whatever its value, zero included: 256 gives the title
  // followed by "(256)". The other kinds label the code as a network error, which would be wrong
  // for a limit on open files.
  if (kind == ErrorKind::FileLimit) {
    title += "(" + std::to_string(code) + ")";
  } else if (code > 0) {
    // Only a positive code is shown, so 0 or a negative one leaves the plain title. No space or
    // colon goes between the two parts: Download with 404 gives "下载资源失败网络错误码(404)".
    title += "网络错误码(" + std::to_string(code) + ")";
  }
  return title;
}

// Several of these sentences promise that nothing was changed, and NotWritable also that nothing
// was downloaded. The code that reports such a kind has to keep that promise, so raising one at a
// later stage of an update means rewording its text here. As with ErrorTitle, the result is a
// literal and not null, which Error relies on.
const char* ErrorExplanation(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::FetchManifest:
      return "The update information (version.xml) could not be fetched from the update URL.";
    case ErrorKind::ParseManifest:
      return "The update information (version.xml) is not a valid update manifest.";
    case ErrorKind::Download:
      return "A file of the update could not be downloaded, verified or installed; "
             "nothing else was changed for it.";
    case ErrorKind::FileLimit:
      return "The process may not open enough files at once for an update (see ulimit -n).";
    case ErrorKind::Signature:
      return "The update information is not signed by this installation's publisher key "
             "(update-key.pub); nothing was changed.";
    case ErrorKind::Expired:
      return "The update information has expired or names no expiry; the server must publish "
             "a freshly signed one. Nothing was changed.";
    case ErrorKind::DiskSpace:
      return "The files of the update do not fit in the free space of the install directory's "
             "file system; nothing was changed. Free some space and try again.";
    case ErrorKind::NotWritable:
      return "The installation cannot be written by this user (no permission, or a read-only "
             "file system), so its files cannot be replaced; nothing was downloaded or changed. "
             "Update as the user who owns it, or make it writable.";
    case ErrorKind::None: break;
  }
  return "No error.";
}

// The number is shown even when it is 0, unlike the code in ErrorTitleWithCode.
std::string LaunchFailedTitle(int error) { return "启动进程失败(" + std::to_string(error) + ")"; }

namespace {

// Bytes as the window shows them: KB below a megabyte, MB below a gigabyte, else GB (powers
// of ten, as file managers and browsers show downloads).
std::string DecimalBytes(double bytes) {
  char text[32];
  if (bytes < 1e6) {
    std::snprintf(text, sizeof text, "%.1f KB", bytes / 1e3);
  } else if (bytes < 1e9) {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  }
  return text;
}

}  // namespace

namespace window_text {

std::string InstalledVersion(const std::string& version) { return "当前版本:" + version; }

std::string OfferedVersion(const std::string& version) { return "更新版本:" + version; }

std::string OfferedOlderVersion(const std::string& version) {
  // Built on OfferedVersion so that both rows keep the same prefix; 1.2 gives "更新版本:1.2(回退)".
  return OfferedVersion(version) + "(回退)";
}

std::string DownloadingRow(const std::string& name) { return "[正在下载]" + name; }

std::string Percent(uint64_t downloaded, uint64_t total) {
  // Both counts become double before the division, since whole numbers would give 0 until the
  // download is complete: 1 of 8 bytes is 0.125, shown as "12.50%". The share is not capped, so
  // more bytes than the total show as over 100%.
  const double share =
      total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  // Room enough for the largest result: the highest 64-bit count against a total of 1 has 22
  // digits before the point.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%%", share);
  return text;
}

std::string WholeUpdateLine(uint64_t received, uint64_t expected, double bytesPerSecond,
                            std::optional<uint64_t> secondsLeft) {
  std::string line = "已下载 " + DecimalBytes(static_cast<double>(received)) + " / " +
                     DecimalBytes(static_cast<double>(std::max(received, expected)));
  if (bytesPerSecond <= 0) return line;
  line += "，" + DecimalBytes(bytesPerSecond) + "/s";
  if (!secondsLeft) return line;
  const uint64_t left = *secondsLeft;
  if (left < 60) return line + "，剩余 " + std::to_string(left) + " 秒";
  if (left < 3600) return line + "，剩余 " + std::to_string(left / 60) + " 分 " + std::to_string(left % 60) + " 秒";
  return line + "，剩余 " + std::to_string(left / 3600) + " 小时 " + std::to_string(left / 60 % 60) + " 分";
}

}  // namespace window_text

namespace terminal_text {
namespace {

std::string Mebibytes(uint64_t bytes) {
  char text[32];
  // Divides by 1024 twice and rounds to one decimal, so 1572864 bytes read "1.5 MiB" and a few
  // hundred bytes read "0.0 MiB".
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

const char* const kUsage =
    "Usage: velquin-update --url=URL --path=DIR --exe=PROGRAM --tip=TITLE\n"
    "       velquin-update --check --url=URL --path=DIR [--exe=PROGRAM]\n"
    "       velquin-update --apply --url=URL --path=DIR --exe=PROGRAM [--no-launch]\n"
    "       velquin-update --rollback --path=DIR\n"
    "       velquin-update --confirm --path=DIR\n"
    "\n"
    "Brings the application installed in DIR up to date from the update directory at URL\n"
    "(which ends with \"/\" and holds version.xml), then starts PROGRAM (relative to DIR).\n"
    "TITLE is shown in the window's caption. Switches may also be written -name=value or\n"
    "/name=value, in any order and any case. The window takes a relative DIR from the\n"
    "updater's own directory and ignores switches it does not know; --check and --apply need\n"
    "DIR as an existing directory's absolute path, and refuse unknown switches.\n"
    "\n"
    "Without --check or --apply the updater shows its window, which needs a display.\n"
    "Exit codes: 0 when another updater runs or a switch is missing, 1 when the window\n"
    "closed, 2 when there is no display (use --apply to update without a window).\n"
    "\n"
    "--check  No window and no display needed; changes nothing and takes no lock. Prints one\n"
    "         JSON object on stdout: schema, installed, offered, channel (pre, gray, main or\n"
    "         none), notes, files and download_bytes (what an update would download),\n"
    "         mirrors, previous (the version a rollback would put back, or null),\n"
    "         withheld (the versions whose program could not start here), verified (the\n"
    "         installation's key verified the manifest) and fetch (each file: name, bytes\n"
    "         and by patch, copy or whole).\n"
    "         Exit codes: 0 nothing applies, 10 an update is offered, 3 a failure (its text\n"
    "         and an explanation on stderr, one JSON object with its error on stdout), 2 a\n"
    "         usage error (a switch missing or unknown, --check with --apply, DIR relative\n"
    "         or no directory).\n"
    "--apply  The whole update without a window: progress on stderr (a bar on a terminal, a\n"
    "         line per downloaded file otherwise), the version recorded, then PROGRAM started\n"
    "         (also when nothing applies) unless --no-launch is given.\n"
    "         Exit codes: 0 updated or nothing applies, 3 a failure, 4 another updater runs\n"
    "         (an open updater window counts), 2 a usage error as for --check.\n"
    "         When the manifest sets HealthSeconds, the started program is watched that\n"
    "         long: if it ends by a signal or with a non-zero exit code, the previous\n"
    "         version is put back and started, and exit code 3.\n"
    "--confirm --path=DIR  Run by the application: it started well, the watch ends.\n"
    "         Exit codes: 0 a watch was ended, 3 none runs, 2 a usage error.\n"
    "--rollback  No window and no display needed: puts back the version the last update\n"
    "         replaced, all or nothing, and removes what that update added.\n"
    "         Exit codes: 0 rolled back, 3 nothing to put back (one line says why),\n"
    "         4 another updater runs, 2 a usage error.\n"
    "\n"
    "Every diagnostic line and each error's detail is also kept in\n"
    "$XDG_STATE_HOME/velquin-update/velquin-update.log (default ~/.local/state/velquin-update/).\n";

std::string VersionLine(const std::string& version) { return "velquin-update " + version + "\n"; }

std::string MissingSwitch(const std::string& name) {
  return "velquin-update: --" + name + " is missing (see --help)\n";
}

std::string ConflictingModes(const std::string& first, const std::string& second) {
  return "velquin-update: --" + first + " and --" + second +
         " cannot be given together (see --help)\n";
}

std::string UnknownSwitch(const std::string& name) {
  return "velquin-update: unknown switch --" + name + " (see --help)\n";
}

std::string RelativePath(const std::string& path) {
  return "velquin-update: --path=" + path +
         " is not an absolute path; --check and --apply need the install directory's whole "
         "path\n";
}

std::string NoInstallation(const std::string& path, const std::string& reason) {
  return "velquin-update: --path=" + path + " is no installation: " + reason +
         "; --check and --apply only update an existing install directory\n";
}

std::string Error(const std::string& title, const char* explanation, const std::string& detail) {
  // The explanation must not be null, because it is appended to a std::string. Title, explanation
  // and detail come without a final newline, as each gets its own here.
  std::string text = "velquin-update: " + title + "\n  " + explanation + "\n";
  if (!detail.empty()) text += "  " + detail + "\n";
  return text;
}

std::string LeftAsItWas(const std::string& installed) {
  // Indented and without the program's name because it continues the block that Error began.
  return "  The installed version " + installed + " was left as it was.\n";
}

std::string NothingApplies(const std::string& installed) {
  return "velquin-update: no update applies to version " + installed + "\n";
}

std::string RolledBack(const std::string& version) {
  return "velquin-update: rolled back to version " + version + "\n";
}

std::string NotRolledBack(const std::string& why) {
  return "velquin-update: nothing was rolled back: " + why + "\n";
}

std::string Updating(const std::string& installed, const std::string& offered) {
  return "velquin-update: updating " + installed + " to " + offered + "\n";
}

std::string Downloaded(const std::string& name) { return "downloaded " + name + "\n"; }

std::string ProgressBar(uint64_t received, uint64_t total, double bytesPerSecond,
                        std::optional<uint64_t> secondsLeft) {
  constexpr uint64_t kWidth = 30;
  const uint64_t filled = total == 0 ? 0 : received * kWidth / total;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, ' ');
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%",
                total == 0 ? 0 : static_cast<int>(received * 100 / total));
  std::string line = "\r[" + bar + "] " + percent + "  " + Mebibytes(received) + " of " + Mebibytes(total);
  if (bytesPerSecond > 0) line += ", " + Mebibytes(static_cast<uint64_t>(bytesPerSecond)) + "/s";
  if (bytesPerSecond > 0 && secondsLeft) {
    const uint64_t left = *secondsLeft;
    char text[48];
    if (left < 60) {
      std::snprintf(text, sizeof text, ", %llu s left", static_cast<unsigned long long>(left));
    } else if (left < 3600) {
      std::snprintf(text, sizeof text, ", %llu min %02llu s left", static_cast<unsigned long long>(left / 60),
                    static_cast<unsigned long long>(left % 60));
    } else {
      std::snprintf(text, sizeof text, ", %llu h %02llu min left", static_cast<unsigned long long>(left / 3600),
                    static_cast<unsigned long long>(left / 60 % 60));
    }
    line += text;
  }
  // The rest of the line from the cursor on is cleared: a shorter line leaves nothing behind.
  return line + "\033[K";
}

std::string Updated(const std::string& offered, uint64_t filesDownloaded) {
  return "velquin-update: updated to " + offered + " (" + CountOf(filesDownloaded, "file") +
         " downloaded)\n";
}

std::string LaunchFailed(int error, const std::string& program, bool updated) {
  return "velquin-update: " + LaunchFailedTitle(error) + "\n  The program " + program +
         " could not be started" + (updated ? " (the update itself is complete)" : "") + ".\n";
}

std::string Watching(const std::string& program, uint32_t seconds) {
  return "velquin-update: watching " + program + " for " + std::to_string(seconds) +
         " seconds (it may end the watch with --confirm)\n";
}

// The parameters here are all strings, so a swapped pair still compiles: the version that failed
// comes first, then how its program ended, then the version put back.
std::string WatchRolledBack(const std::string& failed, const std::string& end, const std::string& restored) {
  return "velquin-update: version " + failed + " could not start (" + end + "); version " +
         restored + " was put back and started\n";
}

std::string WatchRollbackPending(const std::string& failed, const std::string& end) {
  return "velquin-update: version " + failed + " could not start (" + end +
         "); another updater holds the installation, so the next start of the updater puts "
         "the previous version back\n";
}

std::string WatchRollbackFailed(const std::string& failed, const std::string& end, const std::string& problem) {
  return "velquin-update: version " + failed + " could not start (" + end +
         "); the previous version could not be put back: " + problem + "\n";
}

}  // namespace terminal_text
}  // namespace velquin
