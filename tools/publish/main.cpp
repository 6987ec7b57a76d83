// velquin-publish: puts a release on an update server directory and keeps its version.xml.
// Main thread only. Exit codes: 0 success, 1 failure or problems found, 2 bad usage.
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "publish/Commands.h"
#include "publish/PublishText.h"

namespace {

using velquin::publish::SettingChanges;

constexpr const char* kUsage = R"(usage:
  velquin-publish build --release DIR --version V --out SERVERDIR [--notes FILE]
                        [--gray-version V] [--gray-min N] [--gray-max N] [--pre-version V]
  velquin-publish set SERVERDIR [--main-version V] [--gray-version V] [--gray-min N]
                      [--gray-max N] [--pre-version V]
  velquin-publish check SERVERDIR
  velquin-publish --help

build   Copies every regular file under DIR (recursively; links to files are copied as
        files, links to directories are skipped) into SERVERDIR/V/ and writes
        SERVERDIR/version.xml: V becomes MainVersion, the notes file (UTF-8) becomes Log,
        and Files lists each file with its MD5 and size, sorted by name. Without --notes
        the Log is empty. Setting values of an existing manifest that the call does not
        give are kept; files already in SERVERDIR/V that the release lacks stay on disk
        but are not listed. File names must be safe relative paths of at most 259
        UTF-16 units, without a backslash, '#', '?' or '%'. Notes go into a CDATA
        section; notes that contain "]]>" are stored as escaped text instead, since the
        updater reads only the first text section of Log (line ends read back as LF).
        Files are copied through temporary files; if a copy fails, version.xml stays as
        it was, but SERVERDIR/V may hold some new files, so publish a new version number
        rather than rebuilding one that installations are downloading.
set     Changes only the Setting values given; Log and Files stay as they are. Use it to
        open or move a gray or pre-release, or to promote one to main. An empty value
        (--gray-version "") removes the gray or pre-release version.
check   Reads version.xml as the updater does and checks it: the XML, the versions, the
        gray bounds, every entry's name, and that each listed file is in the directory of
        the main version and, when they exist, of the gray and pre-release versions, with
        the listed size and MD5. The manifest has one file list for all versions, so each
        of these directories must hold all of those files. Prints one line per problem
        and exits 1, or prints "ok: N files in ..." and exits 0.

The manifest is never half-written: it goes to a temporary file that is renamed over
version.xml. A version is dot-separated decimal numbers, each at most 2147483647 (1.0.3.0);
gray bounds are decimal numbers up to 4294967295; an installation gets the gray release
when GrayMin < its gray id < GrayMax. A bar shows hashing progress when stderr is a
terminal.

exit status: 0 success, 1 failure or problems found, 2 bad usage
)";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "velquin-publish: %s (see --help)\n", message.c_str());
  return 2;
}

// Splits "--name value" and "--name=value" options from positional arguments. Every option
// takes a value. False with a message on a malformed or repeated option.
bool ParseOptions(int argc, char** argv, int first, std::map<std::string, std::string>& options,
                  std::vector<std::string>& positional, std::string& error) {
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      positional.push_back(arg);
      continue;
    }
    std::string value;
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = arg + " needs a value";
      return false;
    }
    if (!options.emplace(arg, value).second) {
      error = arg + " given twice";
      return false;
    }
  }
  return true;
}

// Moves the gray and pre-release options into changes, checking their form; main-version
// only where the command allows it. Every option it does not know is an error.
bool TakeSettings(std::map<std::string, std::string>& options, bool allowMain,
                  SettingChanges& changes, std::string& error) {
  auto take = [&](const char* name) -> std::optional<std::string> {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    std::string value = it->second;
    options.erase(it);
    return value;
  };
  auto version = [&](const char* name, bool allowEmpty, std::optional<std::string>& out) {
    out = take(name);
    if (!out || (allowEmpty && out->empty()) || velquin::publish::IsVersionText(*out)) return true;
    error = std::string(name) + ": \"" + *out + "\" is not a version (like 1.0.3.0)";
    return false;
  };
  auto bound = [&](const char* name, std::optional<uint32_t>& out) {
    const std::optional<std::string> text = take(name);
    if (!text) return true;
    uint32_t value = 0;
    if (!velquin::publish::ParseGrayBound(*text, value)) {
      error = std::string(name) + ": \"" + *text + "\" is not a number from 0 to 4294967295";
      return false;
    }
    out = value;
    return true;
  };
  if (allowMain && !version("--main-version", false, changes.mainVersion)) return false;
  if (!version("--gray-version", true, changes.grayVersion)) return false;
  if (!version("--pre-version", true, changes.preVersion)) return false;
  if (!bound("--gray-min", changes.grayMin) || !bound("--gray-max", changes.grayMax)) return false;
  if (!options.empty()) {
    error = "unknown option " + options.begin()->first;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2) return UsageError("no command given");
  const std::string command = argv[1];
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  std::string error;
  if (!ParseOptions(argc, argv, 2, options, positional, error)) return UsageError(error);

  if (command == "build") {
    velquin::publish::BuildOptions build;
    for (const char* required : {"--release", "--version", "--out"}) {
      if (options.find(required) == options.end()) {
        return UsageError(std::string("build needs ") + required);
      }
    }
    build.releaseDir = options["--release"];
    build.version = options["--version"];
    build.outDir = options["--out"];
    if (auto it = options.find("--notes"); it != options.end()) build.notesFile = it->second;
    for (const char* known : {"--release", "--version", "--out", "--notes"}) options.erase(known);
    if (!positional.empty()) return UsageError("unexpected argument " + positional.front());
    if (!velquin::publish::IsVersionText(build.version)) {
      return UsageError("--version: \"" + build.version + "\" is not a version (like 1.0.3.0)");
    }
    if (build.releaseDir.empty() || build.outDir.empty()) {
      return UsageError("--release and --out need a directory");
    }
    if (!TakeSettings(options, false, build.settings, error)) return UsageError(error);
    return velquin::publish::RunBuild(build);
  }
  if (command == "set" || command == "check") {
    if (positional.size() != 1 || positional.front().empty()) {
      return UsageError(command + " needs exactly one SERVERDIR");
    }
    if (command == "check") {
      if (!options.empty()) return UsageError("unknown option " + options.begin()->first);
      return velquin::publish::RunCheck(positional.front());
    }
    SettingChanges changes;
    if (!TakeSettings(options, true, changes, error)) return UsageError(error);
    if (changes.Empty()) return UsageError("set needs at least one setting to change");
    return velquin::publish::RunSet(positional.front(), changes);
  }
  return UsageError("unknown command \"" + command + "\"");
}
