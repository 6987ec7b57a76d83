// velquin-publish: puts a release on an update server directory and keeps its version.xml.
// Main thread only. Exit codes: 0 success, 1 failure or problems found, 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Manifest.h"
#include "core/ManifestSchema.h"
#include "publish/Commands.h"
#include "publish/Compress.h"
#include "publish/PublishText.h"

namespace {

using velquin::publish::SettingChanges;

// The raw string ends at the first closing parenthesis directly followed by a double quote, so the
// text must not contain that pair. main prints it with fputs, not as a printf format, which lets
// the percent sign in the file name rules stand as it is. Limits, defaults and option names quoted
// here are plain text, so a changed check below needs its wording changed here as well.
constexpr const char* kUsage = R"(usage:
  velquin-publish build --release DIR --version V --out SERVERDIR [--notes FILE]
                        [--channel main|gray|pre] [--follow-links]
                        [--level N] [--no-compress] [--atomic | --no-atomic]
                        [--no-keep-previous] [--health-seconds N]
                        [--patch-from-last N] [--patch-from DIR] [--force]
                        [--gray-version V] [--gray-min N] [--gray-max N] [--pre-version V]
  velquin-publish set SERVERDIR [--main-version V] [--gray-version V] [--gray-min N]
                      [--gray-max N] [--pre-version V] [--notes FILE] [--gray-notes FILE]
                      [--pre-notes FILE] [--atomic on|off] [--keep-previous on|off]
                      [--health-seconds N] [--force]
                      [--mirror URL]... [--no-mirrors]
  velquin-publish withdraw SERVERDIR VERSION
  velquin-publish prune SERVERDIR --keep N
  velquin-publish check SERVERDIR [--pub KEY.pub]
  velquin-publish keygen --out DIR [--no-password]
  velquin-publish sign SERVERDIR [--key KEY.sec] [--expires-in DAYS]
  velquin-publish --help

build, set and withdraw also take [--key KEY.sec] [--expires-in DAYS] to sign what they write, or
[--unsigned] to write unsigned over a signed manifest.

Each version the manifest offers (MainVersion, GrayVersion, PreVersion) has its own file
list, notes and Removed list. The main version's come first and without a version
attribute, so updaters that know only one list read the main version's; each other
offered version's follow with version="V".

build   Copies every file under DIR (recursively) into SERVERDIR/V/ and writes
        SERVERDIR/version.xml. --channel says which version V becomes: main (the
        default) makes it MainVersion; gray makes it GrayVersion and pre PreVersion,
        beside the main version already published, whose list stays as it is. The notes
        file (UTF-8) becomes V's notes; without --notes they are empty. V's list names
        each file with its MD5 and size, sorted by name, and its permission bits as
        mode="755" when they are not the plain 644 (or when the manifest listed a mode
        for that name before, so a mode taken back to 644 reaches installations too).
        A symbolic link whose target stays inside DIR is listed as a link entry,
        link="TARGET" as the link holds it (relative), and for a link to a file a copy of
        that file is put at the link's path in SERVERDIR/V/ for updaters that know no
        links; a link to a directory gets the entry only. V's Removed list names every
        file that the earlier releases in SERVERDIR (directories of older versions) had
        and V has not, with its MD5 in the newest of them that had it, so installations
        remove it when it is unchanged. The lists of the other offered versions are kept
        from the manifest, or read from SERVERDIR/<their version>/ when it has none.
        Setting values of an existing manifest that the call does not give are kept;
        files already in SERVERDIR/V that the release lacks stay on disk but are not
        listed. build refuses, whatever the options, a release whose update-key.pub
        (at the top of DIR) is no minisign public key, and one without it when an older
        release in SERVERDIR had one: the key is each installation's own, which an
        update never removes and replaces only with a key; no Removed list names it.
        build refuses, naming each path and why: version.ini, preupdate.txt or the
        updater's folder .velquin-update (any letter case) at the top of DIR (they
        belong to each installation), a file with a set-id or
        sticky bit, a link that is absolute, leaves DIR or dangles (--follow-links
        publishes every link as the file or directory it names instead, as earlier
        versions of this tool did; a dangling link is refused even then). File names
        must be safe relative paths of at most 259 UTF-16 units, without a backslash,
        '#', '?' or '%'. Notes go into a CDATA section; notes that contain "]]>" are
        stored as escaped text instead, since the updater reads only the first text
        section of Log (line ends read back as LF). Files are copied through temporary
        files; if a copy fails, version.xml stays as it was, but SERVERDIR/V may hold
        some new files, so publish a new version number rather than rebuilding one that
        installations are downloading.
        Beside each file that compresses by at least a tenth, build puts a compressed
        copy, name + ".zst" (one zstd frame, made on every core: level 19, and level 12
        for a file of 64 MiB or more, which level 19 would take minutes to compress; or
        --level N from 1 to 19 for every file), and lists its size as zsize="N" (and,
        when signing, its SHA-256 as zsha256). Updaters that know it download the copy
        instead and fall back to the
        plain file when anything about it is wrong; older updaters ignore it.
        --no-compress makes no copies and removes those an earlier build of V left. A
        file whose copy would take a name the release itself holds gets none.
        For each changed file, build also makes patches from the copies of that file in
        the newest N older versions in SERVERDIR (--patch-from-last N, default 3; 0
        makes none) and in DIR (--patch-from DIR, a release that is not on the server;
        both may be given): one per distinct older content, name + "." + MD5 of the
        older file + ".zpatch", kept when smaller than the compressed copy (or the file
        when it has none) and listed as <Patch from="MD5" size="N" hash="MD5"/> inside
        the file's entry (with sha256 when signing). `zstd -d --long=31
        --patch-from=OLD PATCH -o NEW` rebuilds the file from one. Patches an earlier
        build of V left that are not made now are removed.
        A version already on the server is never changed in place: build refuses a
        release whose file would get other bytes under SERVERDIR/V (caches keep the
        old ones); --force replaces them with a warning. Same bytes or added files
        are fine.
        A new manifest gets <Atomic>1</Atomic> in Setting: installations then install
        an update all or nothing (each verified file waits beside its target until
        every file is verified, then all move at once, and a crash during the moves is
        finished by the updater's next start). Older updaters ignore it. --no-atomic
        leaves it out (or removes it): file by file. Over an existing manifest build
        keeps what it says unless --atomic or --no-atomic is given.
        Installations keep the version an update replaces, so that it can be put back;
        --no-keep-previous writes <KeepPrevious>0</KeepPrevious> (nothing kept).
        --health-seconds N (1 to 3600) writes <HealthSeconds>N</HealthSeconds>: how
        long installations watch the program they start after an update. Without them
        build keeps what the manifest says.
set     Changes the Setting values given, and the notes: --notes FILE for the main
        version, --gray-notes FILE for the gray version, --pre-notes FILE for the
        pre-release version, each as the call leaves the settings. Every offered
        version keeps its list and notes, wherever it moves (promoting the gray version
        to main takes its list and notes along); a version the manifest has no list for
        gets one read from SERVERDIR/<version>/. An empty value (--gray-version "")
        removes the gray or pre-release version. set refuses, and changes nothing, when
        check would then fail (an offered version without its directory, a listed file
        missing there or of another size or mode), printing why; --force writes it
        anyway, and an offered gray or pre-release version without its directory then
        has no list of its own (installations offered it get the main version's).
        --atomic on writes <Atomic>1</Atomic> into Setting, --atomic off removes it.
        --keep-previous off writes <KeepPrevious>0</KeepPrevious>, on removes it (keeping
        is the default). --health-seconds N (0 to 3600) writes <HealthSeconds>N</...>;
        0 removes it.
        --mirror URL (repeatable) replaces the Setting's Mirror list, in the order
        given; each must be an http:// or https:// URL (exit 2 otherwise). Updaters use
        mirrors only from a signed manifest. --no-mirrors removes them; build keeps them.
check   Reads version.xml as the updater does and checks it: the XML, the versions, the
        gray bounds, and for each offered version, whose directory must exist, the list
        that version gets: every entry's name, each file in SERVERDIR/<version>/ with
        the listed size, MD5 and mode (the copy on the server is readable by everybody,
        so 755 is found as 755 and 600 as 644), each link's target inside the list and,
        for a link to a file, the copy beside it. Every listed compressed copy must be
        there with its zsize (and zsha256) and decompress to the listed size and digests.
        Every listed patch must be there with its size, hash (and sha256); applied to
        the file of MD5 "from" found among the older versions on the server, it must
        rebuild the listed size and digests. A patch whose older file is not on the
        server (made with --patch-from) is named on an "unverified" line.
        The Removed lists' names must be safe
        and not listed as files too. An Atomic setting must read 1 (or 0, which the
        updater reads as off). version.ini and preupdate.txt are reported in a list or
        in an offered version's directory. Prints one line per problem and exits
        1, or prints "ok: N files in ..." and exits 0. A sha256 an entry lists must
        match too, and an Expires must not have passed. With --pub, the manifest must
        be signed: version.xml.minisig must verify with that public key (the signature
        and its trusted comment), Expires must be present, and every file entry must
        list sha256 and size (a link entry has neither; the signature covers its target).
withdraw Takes a published version back: each channel (main, gray, pre) offering
        VERSION falls back to the newest version before it that the server holds and
        that is not withdrawn (a gray or pre-release channel whose fallback is no newer
        than the main version is switched off), and Setting lists
        <Withdrawn>VERSION</Withdrawn>, once. Refused, changing nothing: a version that
        is not published (no channel offers it, no SERVERDIR/VERSION/), a channel with
        no version before it. Signed again like set. Installations act on Withdrawn
        only in a signed manifest; unsigned, it is written with a line saying so.
prune   Removes the version directories no channel (main, gray, pre) offers beyond
        the newest N of them (--keep N, by the updater's version order), with their
        copies and patches, and the manifest objects outside the current window. The
        newest older directory holding a file an offered version's Removed list names
        stays (later builds compute Removed from the older directories). Prints what it
        removed; check passes afterwards.
keygen  Makes a signing key pair in minisign's formats: DIR/update-key.pub, the public
        key the updater checks with, and DIR/update-key.sec (mode 0600), the secret key.
        The secret key is encrypted with a password, read from VELQUIN_KEY_PASSWORD or
        asked twice on the terminal; --no-password leaves it unencrypted. An existing
        key file is never overwritten. minisign reads and writes the same files.
sign    Signs an existing manifest again without touching the release files: sets
        Expires, adds sha256 and size to file entries that lack them (hashing the files
        in SERVERDIR/<the list's version>/) and writes version.xml.minisig. Run it before
        Expires passes, or after editing version.xml by hand.

Signing: with --key (or VELQUIN_SIGNING_KEY naming the secret key file), build, set and
sign write SERVERDIR/version.xml.minisig next to the manifest, every entry gets its
sha256 and size, and Setting gets Expires = now + DAYS (--expires-in, default 30) as
UTC, like 2027-01-31T00:00:00Z. An encrypted key's password comes from
VELQUIN_KEY_PASSWORD or the terminal. Both files are written in full first, then
version.xml and its signature are renamed into place one right after the other.
Without a key, the manifest is written as before, unsigned. Over a signed manifest
(SERVERDIR/version.xml.minisig exists) build and set then fail and change nothing,
since every signed installation would refuse every update, unless --unsigned says it
is meant; the signature is then left alone and no longer matches (a note says so).

For a CDN, build, set and sign also write, in this order, after the release files:
manifests/<sha256>.xml.zst (the manifest as one zstd frame), signatures/<sha256>.minisig
(its signature, when signed), manifests/<old>-<new>.zpatch (from each of the last 4
manifests published), version.xml.gz, then version.xml and version.xml.minisig, and
the pointer version.xml.sha256 ("<sha256>  version.xml", sha256sum's form) last; then
the record manifests/history, and the objects of older manifests are removed. check
verifies all of them.

The manifest is never half-written: it goes to a temporary file that is renamed over
version.xml. A version is dot-separated decimal numbers, each at most 2147483647 (1.0.3.0);
gray bounds are decimal numbers up to 4294967295; an installation gets the gray release
when GrayMin < its gray id < GrayMax. A bar shows hashing progress when stderr is a
terminal.

exit status: 0 success, 1 failure or problems found, 2 bad usage
)";

// Returns the bad-usage status, so a caller can print and leave main with one return statement.
// The message goes in as an argument of the format, never as the format itself, since it often
// quotes what the user typed and that may hold percent signs.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "velquin-publish: %s (see --help)\n", message.c_str());
  return 2;
}

// The options that take no value; they are stored with an empty value.
constexpr const char* kNoPassword = "--no-password";
constexpr const char* kFollowLinks = "--follow-links";
// Taken by build and set, each of which erases it before calling TakeSettings. For the other
// commands it stays in the map and is reported as an unknown option.
constexpr const char* kForce = "--force";
constexpr const char* kNoCompress = "--no-compress";
// build and set: write unsigned over a signed manifest, on purpose.
constexpr const char* kUnsigned = "--unsigned";
// A flag for build (the release is installed all or nothing); set takes --atomic on|off.
constexpr const char* kAtomic = "--atomic";
// build: a new manifest installs file by file, not all or nothing.
constexpr const char* kNoAtomic = "--no-atomic";
// build: installations keep no previous version; set takes --keep-previous on|off.
constexpr const char* kNoKeepPrevious = "--no-keep-previous";
// Not a flag in IsFlag, so it consumes the next argument as its on or off value.
constexpr const char* kKeepPrevious = "--keep-previous";
// Shared by build and set through TakeHealthSeconds, with a different lowest value for each.
constexpr const char* kHealthSeconds = "--health-seconds";
// set: the Setting's Mirror list (repeatable), or none.
constexpr const char* kMirror = "--mirror";
// A flag under every command name, so that main can answer its use outside set with a message of
// its own instead of a parse error.
constexpr const char* kNoMirrors = "--no-mirrors";

// The command matters because --atomic has two forms. In "set DIR --atomic on" it is no flag and
// takes "on" as its value; in "build --atomic --out DIR" it is one and leaves --out alone. The
// match is exact, so "--atomic=on" is not a flag even for build and arrives in the map with the
// value "on".
bool IsFlag(const std::string& command, const std::string& arg) {
  // Flags outside the parentheses are recognized whatever the command is. A command that has no
  // use for one leaves it in the map, and its check for leftovers then rejects it, so a new flag
  // needs both an entry here and code that erases it.
  return arg == kNoPassword || arg == kFollowLinks || arg == kForce || arg == kNoCompress ||
         arg == kUnsigned || arg == kNoMirrors ||
         (command == "build" && (arg == kAtomic || arg == kNoAtomic || arg == kNoKeepPrevious));
}

// Splits "--name value" and "--name=value" options from positional arguments. Every option
// but the flags (IsFlag) takes a value. False with a message on a malformed or repeated option.
bool ParseOptions(const std::string& command, int argc, char** argv, int first,
                  std::map<std::string, std::string>& options,
                  std::vector<std::string>& positional, std::vector<std::string>& mirrors,
                  std::string& error) {
  // Names are not checked against a list here: any "--name" with a value is stored, and each
  // command later erases what it knows and rejects the rest. The index i also moves inside the
  // loop when a value is taken from the next argument.
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "--" is an ordinary positional argument and does not end option parsing. Arguments
    // with a single dash are positional too.
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      positional.push_back(arg);
      continue;
    }
    // The one option given any number of times, in order.
    if (arg == kMirror || arg.rfind(std::string(kMirror) + "=", 0) == 0) {
      // Longer than the bare name means the "=" form: for "--mirror=U" the size is 10 against 8,
      // and the text from position 9 on is "U". "--mirror=" yields an empty text, which is stored
      // and left for ParseMirrorUrl to judge.
      if (arg.size() > std::strlen(kMirror)) {
        mirrors.push_back(arg.substr(std::strlen(kMirror) + 1));
      } else if (i + 1 < argc) {
        // Advancing i keeps the value from being read again as an argument of its own. It is taken
        // as it stands, even when it begins with two dashes.
        mirrors.push_back(argv[++i]);
      } else {
        error = arg + " needs a value";
        return false;
      }
      // Skips the map below, where a second --mirror would count as a repeated option.
      continue;
    }
    if (IsFlag(command, arg)) {
      // emplace does not overwrite an existing key and reports that in second, so one call both
      // stores the flag and detects a repeat.
      if (!options.emplace(arg, "").second) {
        error = arg + " given twice";
        return false;
      }
      continue;
    }
    std::string value;
    // Only the first equals sign splits, so a value may hold more of them: "--notes=a=b" gives the
    // name "--notes" and the value "a=b".
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      // The value has to be copied out before the next line cuts the argument down to its name.
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = arg + " needs a value";
      return false;
    }
    // By now arg holds the bare name in both spellings, so "--key=a --key b" is caught as a repeat
    // as well.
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
  // Reads an option and removes it from the map in one step. The removal is what makes the
  // leftover check at the end work, and the value is copied first because erasing destroys the
  // string the iterator points to. An absent option gives nullopt, which differs from one given
  // with an empty value.
  auto take = [&](const char* name) -> std::optional<std::string> {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    std::string value = it->second;
    options.erase(it);
    return value;
  };
  // Returns false only for a value that is present and malformed. With allowEmpty, an empty value
  // passes and stays in out as an empty string, which is how --gray-version "" asks for removal,
  // while an option not given leaves out without a value.
  auto version = [&](const char* name, bool allowEmpty, std::optional<std::string>& out) {
    out = take(name);
    if (!out || (allowEmpty && out->empty()) || velquin::publish::IsVersionText(*out)) return true;
    error = std::string(name) + ": \"" + *out + "\" is not a version (like 1.0.3.0)";
    return false;
  };
  // An option that is not given leaves out untouched and counts as success. Each bound is checked
  // alone; the two are not compared with each other here.
  auto bound = [&](const char* name, std::optional<uint32_t>& out) {
    const std::optional<std::string> text = take(name);
    if (!text) return true;
    const velquin::Expected<uint32_t> value = velquin::ParseGrayBound(*text);
    if (!value) {
      error = std::string(name) + ": \"" + *text + "\" is not a number from 0 to 4294967295";
      return false;
    }
    out = *value;
    return true;
  };
  // When allowMain is false, --main-version is not taken and so ends up in the leftover check
  // below as an unknown option. That is how build refuses it.
  if (allowMain && !version("--main-version", false, changes.mainVersion)) return false;
  if (!version("--gray-version", true, changes.grayVersion)) return false;
  if (!version("--pre-version", true, changes.preVersion)) return false;
  if (!bound("--gray-min", changes.grayMin) || !bound("--gray-max", changes.grayMax)) return false;
  // Whatever is still in the map was claimed by nobody. For this to hold, a caller must erase its
  // own options before calling TakeSettings, which makes it the last of the Take functions to run.
  // The name reported is the first in the map's sorted order, not the first one typed.
  if (!options.empty()) {
    error = "unknown option " + options.begin()->first;
    return false;
  }
  return true;
}

// Moves --health-seconds into changes: 1 to kMaxHealthSeconds, and for set also 0 (removes it).
bool TakeHealthSeconds(std::map<std::string, std::string>& options, bool allowZero,
                       SettingChanges& changes, std::string& error) {
  // Without the option, healthSeconds is left as it was and the call succeeds.
  auto it = options.find(kHealthSeconds);
  if (it == options.end()) return true;
  const velquin::Expected<uint64_t> seconds = velquin::ParseSize(it->second);
  const uint64_t least = allowZero ? 0 : 1;
  // The test for a failed parse comes first, since only a successful result may be dereferenced.
  // For "0" the value is below least when build calls (least is 1) and accepted when set calls
  // (least is 0).
  if (!seconds || *seconds < least || *seconds > velquin::kMaxHealthSeconds) {
    error = std::string(kHealthSeconds) + ": \"" + it->second + "\" is not a number of seconds from " +
            std::to_string(least) + " to " + std::to_string(velquin::kMaxHealthSeconds) +
            (allowZero ? " (0 removes the watch)" : "");
    return false;
  }
  // Narrowed only after the check against the upper limit. The erase comes last because the error
  // message above still reads the value through the iterator.
  changes.healthSeconds = static_cast<uint32_t>(*seconds);
  options.erase(it);
  return true;
}

// Moves --key, --expires-in and --unsigned into signing; the key may also come from
// VELQUIN_SIGNING_KEY, unless --unsigned says the manifest is to be written without one.
bool TakeSigning(std::map<std::string, std::string>& options,
                 velquin::publish::SigningOptions& signing, std::string& error) {
  // erase returns how many entries it removed, 0 or 1, so this both tests for the flag and
  // consumes it.
  signing.unsignedMeant = options.erase(kUnsigned) != 0;
  // Only a key typed on the command line contradicts the flag. A key named by the environment is
  // passed over without an error, since it may be set for every call.
  if (signing.unsignedMeant && options.count("--key") != 0) {
    error = "--unsigned and --key contradict each other";
    return false;
  }
  if (signing.unsignedMeant) {
    // Written unsigned, whatever the environment names.
  } else if (auto it = options.find("--key"); it != options.end()) {
    // An explicit --key wins over the environment variable, which is not consulted in that case.
    signing.keyFile = it->second;
    options.erase(it);
  } else if (const char* fromEnvironment = std::getenv(velquin::publish::kSigningKeyVariable);
             fromEnvironment != nullptr && *fromEnvironment != '\0') {
    // An environment variable that is set but empty counts as not set, and keyFile then stays
    // without a value.
    signing.keyFile = fromEnvironment;
  }
  // Only "--key" with an empty value gets here, because the environment branch takes nothing
  // empty. It is an error rather than a silent fall back to writing unsigned.
  if (signing.keyFile && signing.keyFile->empty()) {
    error = "--key needs a file";
    return false;
  }
  if (auto it = options.find("--expires-in"); it != options.end()) {
    // A text that does not parse becomes 0, which lies below the range, so "abc" and "0" are
    // refused by the same test with the same message.
    const uint64_t days = velquin::ParseSize(it->second).value_or(0);
    if (days < 1 || days > 3650) {
      error = "--expires-in: \"" + it->second + "\" is not a number of days from 1 to 3650";
      return false;
    }
    // Tests keyFile and not the option, so a key from the environment is enough. With --unsigned
    // no key was taken, and --expires-in is refused here too.
    if (!signing.keyFile) {
      error = "--expires-in needs --key (an unsigned manifest has no Expires)";
      return false;
    }
    // Assigned only when the option was given; otherwise signing keeps the value it was created
    // with.
    signing.expiresInDays = static_cast<uint32_t>(days);
    options.erase(it);
  }
  return true;
}

}  // namespace

// Each command follows the same pattern: take its options out of the map, reject what is left, and
// only then call its Run function, whose result becomes the exit status. Usage errors are
// therefore found before a Run function has started. A new option must be erased by its command,
// or the leftover check reports it as unknown.
int main(int argc, char** argv) {
  // Runs before any parsing, so a request for help succeeds even beside malformed options or an
  // unknown command. It looks at every argument, including one meant as the value of an option.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Has to come before argv[1] is read as the command.
  if (argc < 2) return UsageError("no command given");
  const std::string command = argv[1];
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  std::vector<std::string> mirrors;
  std::string error;
  if (!ParseOptions(command, argc, argv, 2, options, positional, mirrors, error)) return UsageError(error);
  // Mirror values live in their own vector, where the leftover checks of the other commands would
  // not see them, so their use outside set is refused here. When both options were given, the
  // message names --mirror.
  if (command != "set" && (!mirrors.empty() || options.count(kNoMirrors) != 0)) {
    return UsageError(std::string(mirrors.empty() ? kNoMirrors : kMirror) + " is for set only");
  }

  if (command == "build") {
    velquin::publish::BuildOptions build;
    // Tests presence only, and in this order, so the first missing one is named. An option given
    // with an empty value passes here and is caught further down.
    for (const char* required : {"--release", "--version", "--out"}) {
      if (options.find(required) == options.end()) {
        return UsageError(std::string("build needs ") + required);
      }
    }
    // The loop above has shown that these three keys exist, so the subscript reads them and does
    // not insert empty entries.
    build.releaseDir = options["--release"];
    build.version = options["--version"];
    build.outDir = options["--out"];
    if (auto it = options.find("--notes"); it != options.end()) build.notesFile = it->second;
    // Only looked up, not removed: this option and the others read with find or count are erased
    // together in the list further down, while --force on the next line is consumed at once.
    build.followLinks = options.count(kFollowLinks) != 0;
    build.force = options.erase(kForce) != 0;
    build.compress = options.count(kNoCompress) == 0;
    // A new manifest is all or nothing unless --no-atomic; an existing one keeps what it
    // says unless either is given (RunBuild).
    if (auto it = options.find(kAtomic); it != options.end()) {
      // A plain --atomic is stored with an empty value. "--atomic=on" does not match IsFlag and
      // arrives here with the value "on", which belongs to set.
      if (!it->second.empty()) return UsageError("--atomic takes no value with build");
      build.settings.atomic = true;
      options.erase(it);
    }
    // These two can also arrive through the "=" form, as in "--no-atomic=1". The values must be
    // looked at now, because the erase calls below drop them unseen.
    for (const char* flag : {kNoAtomic, kNoKeepPrevious}) {
      if (auto it = options.find(flag); it != options.end() && !it->second.empty()) {
        return UsageError(std::string(flag) + " takes no value");
      }
    }
    if (options.erase(kNoAtomic) != 0) {
      // At this point atomic has been set only if --atomic was given, so this catches both flags
      // in either order on the command line.
      if (build.settings.atomic) return UsageError("--atomic and --no-atomic contradict each other");
      build.settings.atomic = false;
    }
    if (options.erase(kNoKeepPrevious) != 0) build.settings.keepPrevious = false;
    // Passes false for allowZero: build accepts no 0 here, since removing the setting is done with
    // set.
    if (!TakeHealthSeconds(options, false, build.settings, error)) return UsageError(error);
    if (auto it = options.find("--level"); it != options.end()) {
      const uint64_t level = velquin::ParseSize(it->second).value_or(0);
      // The limits come from kMinLevel and kMaxLevel, but the message below spells out 1 to 19, so
      // the two have to be changed together. A text that does not parse has become 0 and is
      // refused here.
      if (level < static_cast<uint64_t>(velquin::publish::kMinLevel) ||
          level > static_cast<uint64_t>(velquin::publish::kMaxLevel)) {
        return UsageError("--level: \"" + it->second + "\" is not a level from 1 to 19");
      }
      // Comes after the range check, so a bad level is reported first even when --no-compress is
      // given as well.
      if (!build.compress) return UsageError("--level makes no sense with --no-compress");
      build.level = static_cast<int>(level);
    }
    if (auto it = options.find("--patch-from-last"); it != options.end()) {
      const velquin::Expected<uint64_t> count = velquin::ParseSize(it->second);
      // Here 0 is a valid answer (no patches), so a failed parse cannot be mapped to 0 as it is
      // for --level and has to be tested separately.
      if (!count || *count > 1000) {
        return UsageError("--patch-from-last: \"" + it->second + "\" is not a number from 0 to 1000");
      }
      build.patchFromLast = static_cast<unsigned>(*count);
    }
    if (auto it = options.find("--patch-from"); it != options.end()) {
      if (it->second.empty()) return UsageError("--patch-from needs a directory");
      build.patchFrom = it->second;
    }
    if (auto it = options.find("--channel"); it != options.end()) {
      // "main" passes through the chain without an assignment and leaves channel at its initial
      // value, the same as when the option is not given.
      if (it->second == "gray") {
        build.channel = velquin::publish::Channel::Gray;
      } else if (it->second == "pre") {
        build.channel = velquin::publish::Channel::Pre;
      } else if (it->second != "main") {
        return UsageError("--channel: \"" + it->second + "\" is not main, gray or pre");
      }
    }
    // Every option that build has read but not yet removed must be listed here, or TakeSettings
    // below would call it unknown. Erasing a name that is not in the map does nothing, so optional
    // ones need no test.
    for (const char* known : {"--release", "--version", "--out", "--notes", kFollowLinks, "--channel",
                              "--level", kNoCompress, "--patch-from-last", "--patch-from"}) {
      options.erase(known);
    }
    // build gets all its input from options, so a directory typed without --release or --out in
    // front of it is an error and not a guess.
    if (!positional.empty()) return UsageError("unexpected argument " + positional.front());
    if (!velquin::publish::IsVersionText(build.version)) {
      return UsageError("--version: \"" + build.version + "\" is not a version (like 1.0.3.0)");
    }
    // Catches the forms with an empty value, such as "--out=", which satisfied the presence test
    // at the top.
    if (build.releaseDir.empty() || build.outDir.empty()) {
      return UsageError("--release and --out need a directory");
    }
    // Must run before TakeSettings, which treats --key, --expires-in and --unsigned as unknown if
    // they are still in the map.
    if (!TakeSigning(options, build.signing, error)) return UsageError(error);
    if (!TakeSettings(options, false, build.settings, error)) return UsageError(error);
    // The channel's own version is --version; naming it again would be ambiguous.
    if ((build.channel == velquin::publish::Channel::Gray && build.settings.grayVersion) ||
        (build.channel == velquin::publish::Channel::Pre && build.settings.preVersion)) {
      // Presence decides, not content, so --channel gray with --gray-version "" is refused too.
      // The gray bounds and the other channel's version may still be given: --channel gray
      // together with --pre-version 1.2 passes.
      return UsageError(std::string("--channel ") +
                        (build.channel == velquin::publish::Channel::Gray ? "gray" : "pre") +
                        " publishes --version as that version; leave out --" +
                        (build.channel == velquin::publish::Channel::Gray ? "gray" : "pre") +
                        "-version");
    }
    return velquin::publish::RunBuild(build);
  }
  if (command == "set" || command == "check" || command == "sign") {
    // An empty argument, as an unset shell variable in quotes produces, is refused here rather
    // than passed on as a directory.
    if (positional.size() != 1 || positional.front().empty()) {
      return UsageError(command + " needs exactly one SERVERDIR");
    }
    // Handled before TakeSigning, so check neither reads the signing key variable nor accepts
    // --key; both --key and --unsigned are left over and reported as unknown.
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
      if (signing.unsignedMeant) return UsageError("sign always signs; --unsigned is for build and set");
      if (!options.empty()) return UsageError("unknown option " + options.begin()->first);
      // Tests the key and not the option, because TakeSigning may have filled it from the
      // environment.
      if (!signing.keyFile) {
        return UsageError(std::string("sign needs --key (or ") +
                          velquin::publish::kSigningKeyVariable + ")");
      }
      return velquin::publish::RunSign(positional.front(), signing);
    }
    velquin::publish::SetOptions set;
    // Pairs each option with the address of the field it fills, so one loop serves all three. The
    // pointers refer to the local object set, which has to be declared before this table.
    const std::pair<const char*, std::optional<std::string>*> notes[] = {
        {"--notes", &set.mainNotes}, {"--gray-notes", &set.grayNotes}, {"--pre-notes", &set.preNotes}};
    for (const auto& [name, file] : notes) {
      if (auto it = options.find(name); it != options.end()) {
        // Unlike the version options, where an empty value asks for removal, a notes option
        // without a file name is an error.
        if (it->second.empty()) return UsageError(std::string(name) + " needs a file");
        *file = it->second;
        options.erase(it);
      }
    }
    set.force = options.erase(kForce) != 0;
    if (auto it = options.find(kAtomic); it != options.end()) {
      if (it->second != "on" && it->second != "off") {
        return UsageError("--atomic: \"" + it->second + "\" is not on or off");
      }
      // "off" stores false, which is not the same as leaving the field alone when the option is
      // absent.
      set.changes.atomic = it->second == "on";
      options.erase(it);
    }
    if (auto it = options.find(kKeepPrevious); it != options.end()) {
      if (it->second != "on" && it->second != "off") {
        return UsageError("--keep-previous: \"" + it->second + "\" is not on or off");
      }
      set.changes.keepPrevious = it->second == "on";
      options.erase(it);
    }
    // Passes true for allowZero, so set accepts 0 as the request to remove the setting.
    if (!TakeHealthSeconds(options, true, set.changes, error)) return UsageError(error);
    if (options.erase(kNoMirrors) != 0) {
      if (!mirrors.empty()) return UsageError("--mirror and --no-mirrors contradict each other");
      // An engaged but empty list asks for the mirrors to be removed. Without either mirror option
      // the field has no value, which means no change was asked for.
      set.changes.mirrors.emplace();
    } else if (!mirrors.empty()) {
      set.changes.mirrors.emplace();
      for (const std::string& text : mirrors) {
        const velquin::Expected<std::string> url = velquin::ParseMirrorUrl(text);
        if (!url) return UsageError("--mirror: " + url.problem().what);
        // Stores what ParseMirrorUrl returned and not the text typed, in command line order. One
        // bad URL ends the call before RunSet is reached, so no partial list is applied.
        set.changes.mirrors->push_back(*url);
      }
    }
    // Comes after all other options of set have been erased, since it rejects whatever remains.
    if (!TakeSettings(options, true, set.changes, error)) return UsageError(error);
    // Only settings and notes count as a change. --force and the signing options are not looked at
    // here, so on their own they do not make a complete call.
    if (set.changes.Empty() && !set.mainNotes && !set.grayNotes && !set.preNotes) {
      return UsageError("set needs at least one setting or notes file to change");
    }
    return velquin::publish::RunSet(positional.front(), set, signing);
  }
  if (command == "withdraw") {
    // VERSION is a positional argument here and not an option as in build, so the order of the two
    // matters.
    if (positional.size() != 2 || positional[0].empty()) {
      return UsageError("withdraw needs SERVERDIR and VERSION");
    }
    if (!velquin::publish::IsVersionText(positional[1])) {
      return UsageError("withdraw: \"" + positional[1] + "\" is not a version (like 1.0.3.0)");
    }
    velquin::publish::SigningOptions signing;
    if (!TakeSigning(options, signing, error)) return UsageError(error);
    if (!options.empty()) return UsageError("unknown option " + options.begin()->first);
    return velquin::publish::RunWithdraw(positional[0], positional[1], signing);
  }
  if (command == "prune") {
    if (positional.size() != 1 || positional.front().empty()) return UsageError("prune needs exactly one SERVERDIR");
    // prune does not call TakeSigning, so --key is an unknown option for it and the environment
    // variable is not read here.
    auto it = options.find("--keep");
    if (it == options.end()) return UsageError("prune needs --keep N");
    // Copied before the erase, because the error message below still needs the text.
    const std::string text = it->second;
    options.erase(it);
    if (!options.empty()) return UsageError("unknown option " + options.begin()->first);
    const velquin::Expected<uint64_t> keep = velquin::ParseSize(text);
    // 0 is allowed. The upper limit also keeps the value small enough for the cast to unsigned
    // below.
    if (!keep || *keep > 1000000) {
      return UsageError("--keep: \"" + text + "\" is not a number of versions from 0 to 1000000");
    }
    return velquin::publish::RunPrune(positional.front(), static_cast<unsigned>(*keep));
  }
  if (command == "keygen") {
    if (!positional.empty()) return UsageError("unexpected argument " + positional.front());
    auto out = options.find("--out");
    if (out == options.end() || out->second.empty()) return UsageError("keygen needs --out DIR");
    const std::string outDir = out->second;
    options.erase(out);
    // The sense is inverted: erase returns 0 when the flag is absent, so a password is used unless
    // --no-password was given.
    const bool withPassword = options.erase(kNoPassword) == 0;
    if (!options.empty()) return UsageError("unknown option " + options.begin()->first);
    return velquin::publish::RunKeygen(outDir, withPassword);
  }
  // Reached only after option parsing, so a misspelled command with a malformed option gets the
  // message about the option first.
  return UsageError("unknown command \"" + command + "\"");
}
