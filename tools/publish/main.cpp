// velquin-publish: puts a release on an update server directory and keeps its version.xml.
// Main thread only. Exit codes: 0 success, 1 failure or problems found, 2 bad usage.
#include <cstdio>
#include <cstdlib>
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
  velquin-publish check SERVERDIR [--pub KEY.pub]
  velquin-publish keygen --out DIR [--no-password]
  velquin-publish sign SERVERDIR [--key KEY.sec] [--expires-in DAYS]
  velquin-publish --help

build and set also take [--key KEY.sec] [--expires-in DAYS] to sign what they write.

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
        and exits 1, or prints "ok: N files in ..." and exits 0. A sha256 an entry lists
        must match too, and an Expires must not have passed. With --pub, the manifest
        must be signed: version.xml.minisig must verify with that public key (the
        signature and its trusted comment), Expires must be present, and every entry
        must list sha256 and size.
keygen  Makes a signing key pair in minisign's formats: DIR/update-key.pub, the public
        key the updater checks with, and DIR/update-key.sec (mode 0600), the secret key.
        The secret key is encrypted with a password, read from VELQUIN_KEY_PASSWORD or
        asked twice on the terminal; --no-password leaves it unencrypted. An existing
        key file is never overwritten. minisign reads and writes the same files.
sign    Signs an existing manifest again without touching the release files: sets
        Expires, adds sha256 and size to entries that lack them (hashing the files in
        SERVERDIR/MainVersion/) and writes version.xml.minisig. Run it before Expires
        passes, or after editing version.xml by hand.

Signing: with --key (or VELQUIN_SIGNING_KEY naming the secret key file), build, set and
sign write SERVERDIR/version.xml.minisig next to the manifest, every entry gets its
sha256 and size, and Setting gets Expires = now + DAYS (--expires-in, default 30) as
UTC, like 2027-01-31T00:00:00Z. An encrypted key's password comes from
VELQUIN_KEY_PASSWORD or the terminal. Both files are written in full first, then
version.xml and its signature are renamed into place one right after the other.
Without a key, the manifest is written as before, unsigned; a signature already on
the server is left alone and no longer matches (a note says so).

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

// The one option that takes no value; it is stored with an empty value.
constexpr const char* kNoPassword = "--no-password";

// Splits "--name value" and "--name=value" options from positional arguments. Every option
// but --no-password takes a value. False with a message on a malformed or repeated option.
bool ParseOptions(int argc, char** argv, int first, std::map<std::string, std::string>& options,
                  std::vector<std::string>& positional, std::string& error) {
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      positional.push_back(arg);
      continue;
    }
    if (arg == kNoPassword) {
      if (!options.emplace(arg, "").second) {
        error = arg + " given twice";
        return false;
      }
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

// Moves --key and --expires-in into signing; the key may also come from VELQUIN_SIGNING_KEY.
bool TakeSigning(std::map<std::string, std::string>& options,
                 velquin::publish::SigningOptions& signing, std::string& error) {
  if (auto it = options.find("--key"); it != options.end()) {
    signing.keyFile = it->second;
    options.erase(it);
  } else if (const char* fromEnvironment = std::getenv(velquin::publish::kSigningKeyVariable);
             fromEnvironment != nullptr && *fromEnvironment != '\0') {
    signing.keyFile = fromEnvironment;
  }
  if (signing.keyFile && signing.keyFile->empty()) {
    error = "--key needs a file";
    return false;
  }
  if (auto it = options.find("--expires-in"); it != options.end()) {
    uint32_t days = 0;
    if (!velquin::publish::ParseGrayBound(it->second, days) || days < 1 || days > 3650) {
      error = "--expires-in: \"" + it->second + "\" is not a number of days from 1 to 3650";
      return false;
    }
    if (!signing.keyFile) {
      error = "--expires-in needs --key (an unsigned manifest has no Expires)";
      return false;
    }
    signing.expiresInDays = days;
    options.erase(it);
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
    if (!TakeSigning(options, build.signing, error)) return UsageError(error);
    if (!TakeSettings(options, false, build.settings, error)) return UsageError(error);
    return velquin::publish::RunBuild(build);
  }
  if (command == "set" || command == "check" || command == "sign") {
    if (positional.size() != 1 || positional.front().empty()) {
      return UsageError(command + " needs exactly one SERVERDIR");
    }
    if (command == "check") {
      std::optional<std::string> publicKey;
      if (auto it = options.find("--pub"); it != options.end()) {
        if (it->second.empty()) return UsageError("--pub needs a file");
        publicKey = it->second;
        options.erase(it);
      }
      if (!options.empty()) return UsageError("unknown option " + options.begin()->first);
      return velquin::publish::RunCheck(positional.front(), publicKey);
    }
    velquin::publish::SigningOptions signing;
    if (!TakeSigning(options, signing, error)) return UsageError(error);
    if (command == "sign") {
      if (!options.empty()) return UsageError("unknown option " + options.begin()->first);
      if (!signing.keyFile) {
        return UsageError(std::string("sign needs --key (or ") +
                          velquin::publish::kSigningKeyVariable + ")");
      }
      return velquin::publish::RunSign(positional.front(), signing);
    }
    SettingChanges changes;
    if (!TakeSettings(options, true, changes, error)) return UsageError(error);
    if (changes.Empty()) return UsageError("set needs at least one setting to change");
    return velquin::publish::RunSet(positional.front(), changes, signing);
  }
  if (command == "keygen") {
    if (!positional.empty()) return UsageError("unexpected argument " + positional.front());
    auto out = options.find("--out");
    if (out == options.end() || out->second.empty()) return UsageError("keygen needs --out DIR");
    const std::string outDir = out->second;
    options.erase(out);
    const bool withPassword = options.erase(kNoPassword) == 0;
    if (!options.empty()) return UsageError("unknown option " + options.begin()->first);
    return velquin::publish::RunKeygen(outDir, withPassword);
  }
  return UsageError("unknown command \"" + command + "\"");
}
