// velquin-publish run as a real process on fixture releases; what it writes is read back with
// the updater's own manifest reader. Test thread only.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "PublishSuite.h"
#include "support/Process.h"
#include "support/Tool.h"
#include "core/Manifest.h"
#include "core/Md5.h"

namespace velquin {
namespace {

using namespace publish_suite;

using RunResult = test::ToolRun;

// Gives the runs of the tool in these tests one shared signature and the same 20s argument. It is
// also passed as the run callable to ExpectBuildUsageErrors, which calls it with the argument list
// alone, so it has to stay callable with a single vector.
RunResult Publish(const std::vector<std::string>& args) { return test::RunPublish(args, 20s); }

// A release with nested directories, names with a space and non-ASCII characters, an empty
// file and bytes that are not text. Names in the order the manifest lists them.
const std::vector<std::pair<std::string, std::string>> kRelease = {
    {"app.bin", std::string("\x7f" "ELF\0\1\2 binary", 15)},
    {"docs/read me.txt", "Read me first.\n"},
    {"empty.dat", ""},
    {"lib/plugins/deep/core.so", std::string(70000, 'x') + "end"},
    {"数据/größe é.txt", "nicht ASCII\n"},
};

// Writes kRelease below root/release and returns that directory. No directory is created here, so
// WriteFile has to make the parents of names such as lib/plugins/deep/core.so. The contents go
// through std::string with their length kept: app.bin is 14 characters plus the literal's closing
// NUL, 15 bytes, with another NUL in the middle that a plain C string would stop at.
std::string MakeRelease(const std::string& root) {
  const std::string dir = root + "/release";
  for (const auto& [name, content] : kRelease) test::WriteFile(dir + "/" + name, content);
  return dir;
}

// Holds the parsed document together with what was read from it. Tests walk doc again to look at
// elements the settings don't show, and pugixml node handles are valid only while their document
// lives, so keep the Manifest in scope during such a walk. An xml_document cannot be copied, which
// is why ReadBack fills an object of the caller's instead of returning a copy.
struct Manifest {
  pugi::xml_document doc;
  ManifestSettings settings;
  std::vector<std::shared_ptr<ManifestEntry>> files;
};

// Reads the manifest exactly as the updater does.
bool ReadBack(const std::string& serverDir, Manifest& manifest) {
  const std::string body = ReadFile(serverDir + "/version.xml");
  // The document has to be loaded first, because the settings and the entries are both read from
  // it. On a refusal the function returns before either is assigned, so callers assert the result
  // before they look at the fields.
  if (!LoadManifest(body, manifest.doc)) return false;
  manifest.settings = ReadSettings(manifest.doc);
  manifest.files = LoadManifestEntries(FindFilesElement(manifest.doc));
  return true;
}

// Follows one full build from the command line to the server directory: settings and notes, then
// each entry against the fixture, then the exact set of files written, and at last the verdict of
// check before and after the gray version is closed.
TEST(PublishBuild, WritesReleaseAndManifestTheUpdaterReadsBack) {
  TempDir temp;
  const std::string release = MakeRelease(temp.Path());
  const std::string server = temp.Path() + "/server";
  // Holds an ampersand, markup and the sequence ]]>, which ends a CDATA section in XML. The text
  // has to come back unchanged, so the writer must escape or split it rather than paste it in.
  const std::string notes = "<h1>1.1.0</h1>\n- fixes & more\n- a ]]> inside\n";
  test::WriteFile(temp.Path() + "/notes.txt", notes);

  // Mixes both spellings of an option, --gray-version=1.2.0 with an equals sign and --gray-min 10
  // as two arguments, so this one call covers both ways of passing a value.
  const RunResult run = Publish({"build", "--release", release, "--version", "1.1.0", "--out",
                                 server, "--notes", temp.Path() + "/notes.txt",
                                 "--gray-version=1.2.0", "--gray-min", "10", "--gray-max", "20"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Not a terminal: no progress bar.
  EXPECT_EQ(run.output.find('\r'), std::string::npos);

  Manifest manifest;
  ASSERT_TRUE(ReadBack(server, manifest));
  EXPECT_EQ(manifest.settings.mainVersion, "1.1.0");
  EXPECT_EQ(manifest.settings.grayVersion, "1.2.0");
  EXPECT_EQ(manifest.settings.grayMin, 10u);
  EXPECT_EQ(manifest.settings.grayMax, 20u);
  EXPECT_EQ(manifest.settings.preVersion, "");
  EXPECT_EQ(manifest.settings.log, notes);

  // Asserted, not just expected: the loop below indexes manifest.files with the positions of
  // kRelease and would run past the end if entries were missing.
  ASSERT_EQ(manifest.files.size(), kRelease.size());
  // Compares by position, so the order of the manifest is tested as well as its content. A name
  // added to kRelease has to go where the manifest will list it.
  for (size_t i = 0; i < kRelease.size(); ++i) {
    const auto& [name, content] = kRelease[i];
    const ManifestEntry& item = *manifest.files[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(item.name, name);
    EXPECT_EQ(CheckEntry(item), EntryProblem::None);
    EXPECT_EQ(item.size, content.size());
    // The digest is computed from the fixture's bytes in memory, not from the copy on the server.
    // A file damaged while being copied therefore cannot agree with its own wrong hash, and the
    // copy is compared separately below.
    Md5 md5;
    md5.Update(content.data(), content.size());
    EXPECT_EQ(item.hash, md5.HexDigest());
    EXPECT_EQ(ReadFile(server + "/1.1.0/" + name), content);
  }

  // No temporary file is left behind: the server holds the manifest, the release and the
  // compressed copies.
  std::vector<std::string> onServer;
  for (const auto& entry : fs::recursive_directory_iterator(server)) {
    if (!entry.is_directory()) onServer.push_back(fs::relative(entry.path(), server).generic_string());
  }
  // Directory iteration has no specified order, so both lists are sorted before they are compared.
  // Comparing whole lists catches an unexpected extra file as well as a missing one.
  std::sort(onServer.begin(), onServer.end());
  // Beside them, the compressed copy of the one file that compresses by a tenth or more.
  // And what a CDN needs beside the manifest: the pointer, the gzip copy, the manifest's frame
  // and the tool's record.
  std::vector<std::string> expected{"version.xml", "1.1.0/lib/plugins/deep/core.so.zst", "version.xml.sha256",
                                    "version.xml.gz", "manifests/history",
                                    "manifests/" + ReadFile(server + "/version.xml.sha256").substr(0, 64) + ".xml.zst"};
  // Adds the five release files to the six paths above, eleven in all. The frame's name is taken
  // from the first 64 characters of version.xml.sha256, the length of a SHA-256 digest in hex, so
  // anything after the digest in that file is cut off.
  for (const auto& file : kRelease) expected.push_back("1.1.0/" + file.first);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(onServer, expected);

  // The gray version 1.2.0 is offered without its directory: installations offered it would
  // fail, so check does too, until it is closed.
  const RunResult gray = Publish({"check", server});
  EXPECT_EQ(gray.exitCode, 1) << gray.output;
  EXPECT_NE(gray.output.find("1.2.0/: directory missing (GrayVersion)\n"), std::string::npos) << gray.output;
  // An empty value closes the gray release. No --force is needed here, because the main version
  // 1.1.0 has its directory and nothing else is offered any more.
  ASSERT_EQ(Publish({"set", server, "--gray-version", ""}).exitCode, 0);
  const RunResult check = Publish({"check", server});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  // The 5 is the size of kRelease written out as text, so this line has to change when a file is
  // added to or taken from the fixture.
  EXPECT_NE(check.output.find("ok: 5 files in 1.1.0"), std::string::npos) << check.output;
}

// Sends each text through build and back through the updater's reader, expecting equality. The
// hard cases are those around ]]>: \"a]]>b]]>c]]\" holds two terminators and also ends in ]],
// which would run into the closing ]]> of a CDATA section. Leading blanks must survive too, so the
// reader may not trim the log.
TEST(PublishBuild, NotesSurviveWhateverTheyHold) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      "two\nlines\n",
      "<b>markup</b> &amp; & <![CDATA[x]]>",
      "]]>",
      "a]]>b]]>c]]",
      "  leading blanks and 中文",
  };
  for (const std::string& notes : cases) {
    SCOPED_TRACE(notes);
    // A new directory for each text makes each build write a new manifest, so no log of an earlier
    // case can be mistaken for this one's.
    TempDir temp;
    test::WriteFile(temp.Path() + "/release/a.txt", "a");
    test::WriteFile(temp.Path() + "/notes", notes);
    const RunResult run =
        Publish({"build", "--release", temp.Path() + "/release", "--version", "2", "--out",
                 temp.Path() + "/server", "--notes", temp.Path() + "/notes"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    Manifest manifest;
    ASSERT_TRUE(ReadBack(temp.Path() + "/server", manifest));
    EXPECT_EQ(manifest.settings.log, notes);
  }
}

// Builds over an existing manifest. Values the call doesn't name are carried over, here
// GrayVersion 1.5, GrayMin 3 and PreVersion 2.0, while GrayMax goes from 9 to 12. The lower-case
// element names show that build finds the old values whatever their case. The build itself
// succeeds although neither 1.5 nor 2.0 has a directory.
TEST(PublishBuild, KeepsSettingsTheCallDoesNotChange) {
  TempDir temp;
  const std::string release = MakeRelease(temp.Path());
  const std::string server = temp.Path() + "/server";
  // A hand-written manifest in lower case with an element of its own.
  test::WriteFile(server + "/version.xml",
        "<update><setting><mainversion>1.0</mainversion><grayversion>1.5</grayversion>"
        "<graymin>3</graymin><graymax>9</graymax><preversion>2.0</preversion></setting>"
        "<Extra>kept</Extra><log>old</log><files><f name=\"old.txt\"/></files></update>");

  const RunResult run =
      Publish({"build", "--release", release, "--version", "1.1", "--out", server, "--gray-max", "12"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  Manifest manifest;
  ASSERT_TRUE(ReadBack(server, manifest));
  EXPECT_EQ(manifest.settings.mainVersion, "1.1");
  EXPECT_EQ(manifest.settings.grayVersion, "1.5");
  EXPECT_EQ(manifest.settings.grayMin, 3u);
  EXPECT_EQ(manifest.settings.grayMax, 12u);
  EXPECT_EQ(manifest.settings.preVersion, "2.0");
  // The log is not carried over like the settings: a build without --notes leaves it empty, so
  // \"old\" must be gone. Release notes belong to one release.
  EXPECT_EQ(manifest.settings.log, "");
  // Five entries and not six: the file list is replaced as a whole, so the hand-written old.txt
  // does not stay beside the new files.
  EXPECT_EQ(manifest.files.size(), kRelease.size());
  // An element the tool has no option for must survive the rewrite. The lookup ignores case, so
  // the test does not depend on how the root is spelled afterwards.
  EXPECT_EQ(TextOf(ChildNoCase(ChildNoCase(manifest.doc, "Update"), "Extra")), "kept");
}

TEST(PublishSet, ChangesSettingsOnlyAndKeepsLogAndFiles) {
  TempDir temp;
  const std::string release = MakeRelease(temp.Path());
  const std::string server = temp.Path() + "/server";
  test::WriteFile(temp.Path() + "/notes", "notes ]]> <kept>");
  ASSERT_EQ(Publish({"build", "--release", release, "--version", "1.1", "--out", server,
                     "--notes", temp.Path() + "/notes", "--gray-version", "1.2", "--gray-min",
                     "1", "--gray-max", "5"})
                .exitCode,
            0);
  // Taken after the build and before set, so that the log and the entries can be compared with
  // what was really published and not with the fixture.
  Manifest before;
  ASSERT_TRUE(ReadBack(server, before));

  // Promote the gray release to main and open a pre-release. Neither has its directory, which
  // check would fail on: --force writes it anyway, and the list stays as it was.
  const RunResult run = Publish(
      {"set", server, "--main-version", "1.2", "--gray-version", "", "--pre-version", "3.0", "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  Manifest after;
  ASSERT_TRUE(ReadBack(server, after));
  EXPECT_EQ(after.settings.mainVersion, "1.2");
  EXPECT_EQ(after.settings.grayVersion, "");
  EXPECT_EQ(after.settings.preVersion, "3.0");
  // Closing the gray version clears only GrayVersion. The bounds 1 and 5 stay in the manifest, and
  // the last call of this test builds on that.
  EXPECT_EQ(after.settings.grayMin, 1u);
  EXPECT_EQ(after.settings.grayMax, 5u);
  EXPECT_EQ(after.settings.log, before.settings.log);
  ASSERT_EQ(after.files.size(), before.files.size());
  for (size_t i = 0; i < after.files.size(); ++i) {
    EXPECT_EQ(after.files[i]->name, before.files[i]->name);
    EXPECT_EQ(after.files[i]->hash, before.files[i]->hash);
    EXPECT_EQ(after.files[i]->size, before.files[i]->size);
  }

  // Bounds 1 and 2 leave no gray id between them: allowed, but said.
  const RunResult narrow = Publish({"set", server, "--gray-version", "1.3", "--gray-max", "2", "--force"});
  // GrayMin 1 is left from the first build, as this call gives only --gray-max 2. The odd
  // combination is reported in the output but does not change the exit code. --force is there
  // because 1.3 has no directory.
  EXPECT_EQ(narrow.exitCode, 0);
  EXPECT_NE(narrow.output.find("no gray id lies between GrayMin 1 and GrayMax 2"), std::string::npos)
      << narrow.output;
}

// Every bad call fails with its exit code and message and leaves a published manifest as it
// was, byte for byte.
TEST(PublishErrors, BadCallsFailClearlyAndChangeNothing) {
  TempDir temp;
  const std::string release = MakeRelease(temp.Path());
  const std::string server = temp.Path() + "/server";
  ASSERT_EQ(Publish({"build", "--release", release, "--version", "1.0", "--out", server}).exitCode, 0);
  // The bytes to compare after each refused call. Bytes are compared instead of parsed values, so
  // even a rewrite that means the same would fail the test.
  const std::string manifest = ReadFile(server + "/version.xml");
  test::WriteFile(temp.Path() + "/plain-file", "x");
  // The byte 0xff occurs nowhere in UTF-8, so these notes cannot be taken for text.
  test::WriteFile(temp.Path() + "/bad-notes", std::string("bad \xff byte"));
  // The C++ escape stands for one backslash, which a POSIX file system takes as an ordinary
  // character of the name. The file can therefore exist here while its name is still refused for
  // the manifest.
  test::WriteFile(temp.Path() + "/unsafe/a\\b.txt", "x");
  test::WriteFile(temp.Path() + "/hash/x#y.txt", "x");
  const std::string longName(100, 'd');
  // The relative path is 100 + 1 + 100 + 1 + 60 = 262 characters, three above the limit of 259. It
  // is split over directories because a single name is usually limited to 255 bytes.
  test::WriteFile(temp.Path() + "/long/" + longName + "/" + longName + "/" + std::string(60, 'f'), "x");
  test::WriteFile(temp.Path() + "/broken/version.xml", "<Update><Setting>");
  const std::string missing = temp.Path() + "/no-such-dir";

  // Forms a build call against the published server, so a refusal that came too late would show in
  // its manifest or as a 1.1 directory. Extra options go at the end, which lets a case repeat
  // --version or leave --notes as the last argument without a value.
  auto build = [&](const std::string& releaseDir, const std::string& version,
                   std::vector<std::string> more = {}) {
    std::vector<std::string> args{"build", "--release", releaseDir, "--version", version, "--out", server};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The exit code tells two kinds of failure apart: 2 for a command line that is wrong in itself,
  // 1 for a sound command line that fails on what it finds on disk. The message needs to be only a
  // part of the output.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  // The numbers sit at the edges: 4294967296 is 2 to the power of 32, one more than 32 unsigned
  // bits can hold. Version 1.1 is used for the refused builds because the loop looks for that
  // directory on the server.
  const std::vector<Case> cases = {
      {{}, 2, "no command given (see --help)"},
      {{"publish"}, 2, "unknown command \"publish\""},
      {{"build", "--release", release, "--version", "1.1"}, 2, "build needs --out"},
      {build(release, ""), 2, "--version: \"\" is not a version"},
      {build(release, "1..2"), 2, "--version: \"1..2\" is not a version"},
      {build(release, "a.b"), 2, "--version: \"a.b\" is not a version"},
      {build(release, "99999999999"), 2, "--version: \"99999999999\" is not a version"},
      {build(release, "1.2."), 2, "is not a version"},
      {build(release, "1.1", {"--gray-min", "-1"}), 2, "--gray-min: \"-1\" is not a number"},
      {build(release, "1.1", {"--gray-max", "4294967296"}), 2, "is not a number"},
      {build(release, "1.1", {"--gray-version", "x"}), 2, "--gray-version: \"x\" is not a version"},
      {build(release, "1.1", {"--colour", "red"}), 2, "unknown option --colour"},
      {build(release, "1.1", {"--notes"}), 2, "--notes needs a value"},
      {build(release, "1.1", {"--version", "1.2"}), 2, "--version given twice"},
      {build(missing, "1.1"), 1, "release directory " + missing + " does not exist"},
      {build(temp.Path() + "/plain-file", "1.1"), 1, "is not a directory"},
      {build(release, "1.1", {"--notes", missing}), 1, "cannot read notes file " + missing},
      {build(release, "1.1", {"--notes", temp.Path() + "/bad-notes"}), 1, "is not UTF-8 text"},
      {build(temp.Path() + "/unsafe", "1.1"), 1, "\"a\\b.txt\" contains a backslash"},
      {build(temp.Path() + "/hash", "1.1"), 1, "\"x#y.txt\" contains '#'"},
      {build(temp.Path() + "/long", "1.1"), 1, "is longer than the updater's 259 UTF-16 units"},
      {{"build", "--release", release, "--version", "1.1", "--out", temp.Path() + "/plain-file/out"},
       1, "cannot create output directory " + temp.Path() + "/plain-file/out"},
      {{"build", "--release", release, "--version", "1.1", "--out", release + "/docs"},
       1, "lies inside the release directory"},
      {{"build", "--release", release, "--version", "1.1", "--out", temp.Path() + "/broken"},
       1, "is not well-formed XML; fix or remove it first"},
      {{"set", server}, 2, "set needs at least one setting"},
      {{"set", server, "--main-version", ""}, 2, "--main-version: \"\" is not a version"},
      {{"set", server, "--gray-max", "x"}, 2, "--gray-max: \"x\" is not a number"},
      {{"set", missing, "--main-version", "1.1"}, 1, "no manifest at " + missing + "/version.xml"},
      {{"set", temp.Path() + "/broken", "--main-version", "1.1"}, 1, "is not well-formed XML"},
      {{"check"}, 2, "check needs exactly one SERVERDIR"},
      {{"check", server, server}, 2, "check needs exactly one SERVERDIR"},
      {{"check", missing}, 1, "cannot read " + missing + "/version.xml"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets around each argument keep an empty one visible in the trace, as in [--version] [].
    for (const std::string& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    const RunResult run = Publish(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    // Searching backwards from position 0 can only match at the very start, so this means that the
    // output begins with the tool's name. Nothing may be printed before the error message.
    EXPECT_EQ(run.output.rfind("velquin-publish: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(server + "/version.xml"), manifest);
    EXPECT_FALSE(fs::exists(server + "/1.1")) << "nothing is copied for a refused release";
  }
  // The loop doesn't look at this second server. Both build and set were pointed at it, and
  // neither may overwrite a manifest it could not parse.
  EXPECT_EQ(ReadFile(temp.Path() + "/broken/version.xml"), "<Update><Setting>");

  // Help is given although the required options are missing, so --help must be handled before they
  // are demanded.
  const RunResult help = Publish({"build", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.output.rfind("usage:", 0), 0u) << help.output;
}

// Each case publishes a sound release, damages it in one way and runs check. Only the listed lines
// are looked for, so a kind of damage may cause further lines without failing the case.
TEST(PublishCheck, ReportsEachProblemOnItsOwnLine) {
  struct Case {
    const char* what;
    // Gets the server directory of a finished build of 1.1.0 and changes it in place. It runs
    // after the build and before check.
    std::function<void(const std::string& server)> damage;
    std::vector<std::string> lines;  // expected, each a whole line of the output
  };
  const std::string docs = "docs/read me.txt";
  // The first case changes the byte 2 to 3 and keeps the length at 15, so the size still agrees
  // and only the digest can give the change away.
  const std::vector<Case> cases = {
      {"one changed byte",
       [](const std::string& s) { test::WriteFile(s + "/1.1.0/app.bin", std::string("\x7f" "ELF\0\1\3 binary", 15)); },
       {"1.1.0/app.bin: MD5 "}},
      {"a missing file", [&](const std::string& s) { fs::remove(s + "/1.1.0/" + docs); },
       {"1.1.0/docs/read me.txt: missing"}},
      {"a wrong size", [](const std::string& s) { test::WriteFile(s + "/1.1.0/empty.dat", "12345"); },
       {"1.1.0/empty.dat: size 5, manifest says 0"}},
      {"a directory in place of a file",
       [](const std::string& s) {
         // The file has to go first, because a directory cannot be created under a name that a
         // regular file holds.
         fs::remove(s + "/1.1.0/empty.dat");
         fs::create_directory(s + "/1.1.0/empty.dat");
       },
       {"1.1.0/empty.dat: not a regular file"}},
      {"the main version's directory missing",
       [](const std::string& s) { fs::remove_all(s + "/1.1.0"); }, {"1.1.0/: directory missing"}},
      {"hand-edited entries",
       [](const std::string& s) {
         std::string xml = ReadFile(s + "/version.xml");
         const std::string files = "<Files>";
         // The position found is that of the tag's first character; adding the tag's length of 7
         // puts the new entries directly behind it. They stand before the built entries for
         // empty.dat and app.bin, so each of those names then occurs twice. The app.bin entry
         // carries two bad values, and each is expected on its own line.
         xml.insert(xml.find(files) + files.size(),
                    "<File name=\"../evil\" hash=\"d41d8cd98f00b204e9800998ecf8427e\" size=\"0\"/>"
                    "<File name=\"/etc/passwd\"/>"
                    "<File name=\"empty.dat\" hash=\"D41D8CD98F00B204E9800998ECF8427E\" size=\"0\"/>"
                    "<File name=\"app.bin\" hash=\"xyz\" size=\"big\"/>");
         test::WriteFile(s + "/version.xml", xml);
       },
       {"../evil: unsafe name", "/etc/passwd: unsafe name", "empty.dat: listed twice",
        "app.bin: listed twice", "app.bin: hash \"xyz\" is not an MD5 digest",
        "app.bin: size \"big\" is not a number"}},
      {"bad versions and bounds",
       [](const std::string& s) {
         test::WriteFile(s + "/version.xml",
                         "<Update><Setting><MainVersion>a.b</MainVersion><GrayVersion>1..2</GrayVersion>"
                         "<GrayMin>x</GrayMin></Setting><Files/></Update>");
       },
       {"MainVersion: \"a.b\" is not a version", "GrayVersion: \"1..2\" is not a version",
        "GrayMin: \"x\" is not a number"}},
      {"no main version",
       [](const std::string& s) { test::WriteFile(s + "/version.xml", "<Update><Files/></Update>"); },
       {"MainVersion: missing"}},
      {"not well-formed",
       [](const std::string& s) { test::WriteFile(s + "/version.xml", "<html><body>502"); },
       // Where the XML breaks, for a person with an editor.
       {"version.xml: not well-formed XML: Start-end tags mismatch at byte 14 (line 1, column 15)"}},
      {"not well-formed on a later line",
       [](const std::string& s) {
         test::WriteFile(s + "/version.xml", "<Update>\n  <Files>\n    <File name=\"a\"\n</Update>");
       },
       {"version.xml: not well-formed XML: Error parsing start element tag at byte 38 (line 4, column 1)"}},
      {"another root",
       [](const std::string& s) { test::WriteFile(s + "/version.xml", "<html/>"); },
       {"version.xml: the root element is not Update"}},
      // A gray version whose directory exists is checked too: 1.0's files differ from 1.1.0's.
      {"a gray directory with other files",
       [](const std::string& s) {
         fs::copy(s + "/1.1.0", s + "/1.0", fs::copy_options::recursive);
         // Both texts are 15 bytes long, so the size matches the manifest and the file is reported
         // for its MD5. The rest of 1.0 is a true copy and gives no cause for a report.
         test::WriteFile(s + "/1.0/docs/read me.txt", "Old notes, 15.\n");
         std::string xml = ReadFile(s + "/version.xml");
         // 14 is the length of </MainVersion>. The tag is replaced by itself plus the GrayVersion
         // element, which puts the new element right after MainVersion inside Setting.
         xml.replace(xml.find("</MainVersion>"), 14, "</MainVersion><GrayVersion>1.0</GrayVersion>");
         test::WriteFile(s + "/version.xml", xml);
       },
       {"1.0/docs/read me.txt: MD5 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Damage is not undone, so each case needs a server of its own.
    TempDir temp;
    const std::string server = temp.Path() + "/server";
    ASSERT_EQ(Publish({"build", "--release", MakeRelease(temp.Path()), "--version", "1.1.0",
                       "--out", server}).exitCode, 0);
    c.damage(server);
    const RunResult run = Publish({"check", server});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    for (const std::string& expected : c.lines) {
      // The line break put before both strings ties the match to the start of a line, the first
      // line included. The end is left open, which is why an expected text can stop after \"MD5 \"
      // and leave out the digests.
      EXPECT_NE(("\n" + run.output).find("\n" + expected), std::string::npos)
          << "missing line " << expected << " in:\n" << run.output;
    }
    // Damage must not be reported and then followed by the success line.
    EXPECT_EQ(run.output.find("ok:"), std::string::npos) << run.output;
  }
}

// Setting/Atomic through build and set, as the updater reads it back: build --atomic writes
// it, a build without --atomic keeps it, set --atomic off removes it (every other Setting
// value and the lists stay), set --atomic on brings it back; check accepts it and reports a
// value the updater would not take as on; a bad set value changes nothing.
TEST(PublishAtomic, BuildAndSetWriteAndRemoveAtomicTheUpdaterReads) {
  TempDir temp;
  const std::string release = MakeRelease(temp.Path());
  const std::string server = temp.Path() + "/server";
  // Reads the manifest anew on each call and returns what a step may change: the parsed value, the
  // number of Atomic elements, the main version and the number of files. It uses EXPECT_TRUE
  // because the ASSERT macros return without a value and cannot be used in a function that returns
  // one.
  const auto atomicElements = [&] {
    Manifest manifest;
    EXPECT_TRUE(ReadBack(server, manifest));
    size_t count = 0;
    // Counts elements as well as reading the value, since a second Atomic element could hide
    // behind a correct parsed setting. The parents are found in any case, but the element's own
    // name must be spelled exactly so.
    for (pugi::xml_node node : ChildNoCase(ChildNoCase(manifest.doc, "Update"), "Setting").children()) {
      if (std::string(node.name()) == "Atomic") ++count;
    }
    return std::make_tuple(manifest.settings.atomic, count, manifest.settings.mainVersion,
                           manifest.files.size());
  };
  // The steps share one server and run in this order, each starting from the manifest the one
  // before left. A refused step therefore repeats the expected values of its predecessor. Main
  // version 1.0 can be set again without --force because the first step's directory is still
  // there.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    bool atomic;
    size_t elements;
    std::string mainVersion;
  } steps[] = {
      {"build --atomic",
       {"build", "--release", release, "--version", "1.0", "--out", server, "--atomic", "--no-compress"},
       0, true, 1, "1.0"},
      {"build without --atomic keeps it",
       {"build", "--release", release, "--version", "1.1", "--out", server, "--no-compress"},
       0, true, 1, "1.1"},
      {"check accepts it", {"check", server}, 0, true, 1, "1.1"},
      {"set --atomic off", {"set", server, "--atomic", "off"}, 0, false, 0, "1.1"},
      {"set --atomic off again", {"set", server, "--atomic=off"}, 0, false, 0, "1.1"},
      {"set --atomic on with another value", {"set", server, "--atomic", "on", "--main-version", "1.0"},
       0, true, 1, "1.0"},
      {"set --atomic on again writes no second element", {"set", server, "--atomic", "on"}, 0, true, 1, "1.0"},
      {"set --atomic yes is refused", {"set", server, "--atomic", "yes"}, 2, true, 1, "1.0"},
      {"set --atomic without a value is refused", {"set", server, "--atomic"}, 2, true, 1, "1.0"},
      {"build --atomic=1 is refused", {"build", "--release", release, "--version", "1.2", "--out", server,
                                       "--atomic=1"}, 2, true, 1, "1.0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const RunResult run = Publish(step.args);
    EXPECT_EQ(run.exitCode, step.exitCode) << run.output;
    const auto [atomic, elements, mainVersion, files] = atomicElements();
    EXPECT_EQ(atomic, step.atomic);
    EXPECT_EQ(elements, step.elements);
    EXPECT_EQ(mainVersion, step.mainVersion);
    // Both versions are built from the same release and set leaves the list alone, so the count
    // stays the same through all steps.
    EXPECT_EQ(files, kRelease.size());
  }
  // A value the updater does not take as on is a problem for check; 0 is read as off.
  const std::string manifestPath = server + "/version.xml";
  // The steps end with Atomic on, which the search below relies on. Each value is put into a fresh
  // copy of this text, so the changes do not add up.
  const std::string body = ReadFile(manifestPath);
  for (const auto& [value, exitCode] : {std::pair<std::string, int>{"yes", 1}, {"true", 1}, {"0", 0}}) {
    SCOPED_TRACE(value);
    std::string changed = body;
    const size_t at = changed.find("<Atomic>1</Atomic>");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of <Atomic>1</Atomic>, 8 + 1 + 9. The assertion before it matters, because
    // replace throws when the position lies beyond the text.
    changed.replace(at, 18, "<Atomic>" + value + "</Atomic>");
    // Also removes the pointer, the gzip copy and the stored manifests, which belong to the text
    // before the edit. With them in place, check could fail for a reason other than Atomic, and
    // the value 0 could not be seen to pass.
    WriteManifestByHand(server, changed);
    const RunResult check = Publish({"check", server});
    EXPECT_EQ(check.exitCode, exitCode) << check.output;
    if (exitCode != 0) {
      EXPECT_NE(check.output.find("Atomic: \"" + value + "\""), std::string::npos) << check.output;
    }
  }
}

// The Setting values of a way back as build writes them, read back by the updater's own
// reader: a new manifest is all or nothing unless --no-atomic; an existing one keeps its
// Atomic, KeepPrevious and HealthSeconds unless the call gives a switch. Keeping is the
// default, so only --no-keep-previous writes an element.
TEST(PublishWayBack, BuildDefaultsAndSwitchesAsTheUpdaterReadsThem) {
  // One table serves new and existing manifests. The elements are compared besides the parsed
  // values because a default and an element that spells it out read the same: keepPrevious is true
  // without any KeepPrevious element.
  const struct {
    const char* what;
    std::vector<std::string> first;  // an earlier build's options; empty: a new manifest
    std::vector<std::string> more;   // the build under test's options
    bool atomic;
    bool keepPrevious;
    uint32_t healthSeconds;
    std::vector<std::string> elements;  // of Setting, besides MainVersion, in order
  } cases[] = {
      {"a new manifest", {}, {}, true, true, 0, {"Atomic"}},
      {"--no-atomic", {}, {"--no-atomic"}, false, true, 0, {}},
      {"--atomic", {}, {"--atomic"}, true, true, 0, {"Atomic"}},
      {"--no-keep-previous", {}, {"--no-keep-previous"}, true, false, 0, {"Atomic", "KeepPrevious"}},
      {"--health-seconds", {}, {"--health-seconds", "30"}, true, true, 30, {"Atomic", "HealthSeconds"}},
      {"the longest watch", {}, {"--health-seconds=3600", "--no-atomic"}, false, true, 3600, {"HealthSeconds"}},
      {"an existing file-by-file manifest stays so", {"--no-atomic"}, {}, false, true, 0, {}},
      {"an existing manifest's Atomic stays", {"--atomic"}, {}, true, true, 0, {"Atomic"}},
      {"--no-atomic removes an existing Atomic", {}, {"--no-atomic"}, false, true, 0, {}},
      {"--atomic over a file-by-file manifest", {"--no-atomic"}, {"--atomic"}, true, true, 0, {"Atomic"}},
      {"existing KeepPrevious and HealthSeconds stay",
       {"--no-keep-previous", "--health-seconds", "90"}, {}, true, false, 90,
       {"Atomic", "KeepPrevious", "HealthSeconds"}},
      {"--health-seconds replaces the watch", {"--health-seconds", "90"}, {"--health-seconds", "5"}, true, true, 5,
       {"Atomic", "HealthSeconds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const std::string release = MakeRelease(temp.Path());
    const std::string server = temp.Path() + "/server";
    // Both builds use the same release and server, so only the version and the extra options
    // differ between them.
    auto build = [&](const std::string& version, const std::vector<std::string>& more) {
      std::vector<std::string> args{"build", "--release", release, "--version", version, "--out", server,
                                    "--no-compress"};
      args.insert(args.end(), more.begin(), more.end());
      return Publish(args);
    };
    // With first empty, no earlier manifest exists and the build below shows the defaults of a new
    // one. Otherwise 1.0 is published first, and 1.1 has to take over its values.
    if (!c.first.empty()) {
      ASSERT_EQ(build("1.0", c.first).exitCode, 0);
    }
    const RunResult run = build("1.1", c.more);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    Manifest manifest;
    ASSERT_TRUE(ReadBack(server, manifest));
    EXPECT_EQ(manifest.settings.mainVersion, "1.1");
    EXPECT_EQ(manifest.settings.atomic, c.atomic);
    EXPECT_EQ(manifest.settings.keepPrevious, c.keepPrevious);
    EXPECT_EQ(manifest.settings.healthSeconds, c.healthSeconds);
    EXPECT_EQ(manifest.files.size(), kRelease.size());
    std::vector<std::string> elements;
    for (pugi::xml_node node : ChildNoCase(ChildNoCase(manifest.doc, "Update"), "Setting").children()) {
      // Collects the names in document order and with their exact spelling, so an element that was
      // written twice, moved or added without need fails the comparison.
      if (std::string(node.name()) != "MainVersion") elements.push_back(node.name());
    }
    EXPECT_EQ(elements, c.elements);
    const RunResult check = Publish({"check", server});
    EXPECT_EQ(check.exitCode, 0) << check.output;
  }
  // The range for --health-seconds is 1 to 3600, tried here just outside at 0 and 3601. The two
  // opposite switches exclude each other, and a switch takes no value. Each set needs at least two
  // items, since ExpectBuildUsageErrors names a failure by the second one.
  ExpectBuildUsageErrors({{"--health-seconds", "0"},
                          {"--health-seconds", "3601"},
                          {"--health-seconds", "-1"},
                          {"--health-seconds", "30s"},
                          {"--health-seconds", ""},
                          {"--atomic", "--no-atomic"},
                          {"--no-keep-previous=1", "--no-atomic"}},
                         Publish);
  // The helper checks only exit code and directory, so the wording is checked once here. The test
  // creates neither r nor s: a bad option value must be reported whether or not the paths exist.
  const RunResult refused = Publish({"build", "--release", "r", "--version", "1.0", "--out", "s",
                                     "--health-seconds", "3601"});
  EXPECT_NE(refused.output.find("--health-seconds: \"3601\" is not a number of seconds from 1 to 3600"),
            std::string::npos)
      << refused.output;
}

// set --keep-previous and --health-seconds change those values alone: on and 0 remove the
// element (what no element means), a bad value is a usage error that changes nothing, and
// the lists, the other settings and check's verdict stay.
TEST(PublishWayBack, SetChangesKeepPreviousAndHealthSeconds) {
  TempDir temp;
  const std::string release = MakeRelease(temp.Path());
  const std::string server = temp.Path() + "/server";
  // The gray version equals the main version, so its directory exists and check can pass after
  // each accepted step. GrayMax 7 is there to be found unchanged by look.
  ASSERT_EQ(Publish({"build", "--release", release, "--version", "1.0", "--out", server, "--no-compress",
                     "--gray-version", "1.0", "--gray-max", "7"})
                .exitCode,
            0);
  // Reads the manifest and returns the two values with the text of their elements, such as
  // KeepPrevious=0;HealthSeconds=120; in document order. An empty text means that neither element
  // is present. The values set must leave alone are checked here, so they are tested after each
  // step; Atomic is on because a new manifest starts that way.
  const auto look = [&] {
    Manifest manifest;
    EXPECT_TRUE(ReadBack(server, manifest));
    std::string texts;
    for (pugi::xml_node node : ChildNoCase(ChildNoCase(manifest.doc, "Update"), "Setting").children()) {
      const std::string name = node.name();
      if (name == "KeepPrevious" || name == "HealthSeconds") texts += name + "=" + TextOf(node) + ";";
    }
    EXPECT_TRUE(manifest.settings.atomic);
    EXPECT_EQ(manifest.settings.grayMax, 7u);
    EXPECT_EQ(manifest.files.size(), kRelease.size());
    return std::make_tuple(manifest.settings.keepPrevious, manifest.settings.healthSeconds, texts);
  };
  // The steps build on each other, so a refused one expects the values left by the one before. The
  // last step removes both elements when they are already gone, which must succeed too. Unlike
  // build, set accepts 0 for --health-seconds, as the way to remove the watch.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    bool keepPrevious;
    uint32_t healthSeconds;
    std::string texts;
  } steps[] = {
      {{"--keep-previous", "off"}, 0, false, 0, "KeepPrevious=0;"},
      {{"--keep-previous=off", "--health-seconds", "120"}, 0, false, 120, "KeepPrevious=0;HealthSeconds=120;"},
      {{"--health-seconds", "3600"}, 0, false, 3600, "KeepPrevious=0;HealthSeconds=3600;"},
      {{"--keep-previous", "yes"}, 2, false, 3600, "KeepPrevious=0;HealthSeconds=3600;"},
      {{"--health-seconds", "3601"}, 2, false, 3600, "KeepPrevious=0;HealthSeconds=3600;"},
      {{"--health-seconds", "x"}, 2, false, 3600, "KeepPrevious=0;HealthSeconds=3600;"},
      {{"--keep-previous", "on"}, 0, true, 3600, "HealthSeconds=3600;"},
      {{"--health-seconds", "0"}, 0, true, 0, ""},
      {{"--health-seconds", "0", "--keep-previous", "on"}, 0, true, 0, ""},
  };
  for (const auto& step : steps) {
    std::vector<std::string> args{"set", server};
    args.insert(args.end(), step.args.begin(), step.args.end());
    // Reads the first two arguments behind the server directory, so each step has to give at least
    // two.
    SCOPED_TRACE(args[2] + " " + args[3]);
    const std::string before = ReadFile(server + "/version.xml");
    const RunResult run = Publish(args);
    EXPECT_EQ(run.exitCode, step.exitCode) << run.output;
    const auto [keepPrevious, healthSeconds, texts] = look();
    EXPECT_EQ(keepPrevious, step.keepPrevious);
    EXPECT_EQ(healthSeconds, step.healthSeconds);
    EXPECT_EQ(texts, step.texts);
    if (step.exitCode != 0) {
      // Equal parsed values would not be enough for a refused call: the file must be the same byte
      // for byte, so it may not even be written again in another form.
      EXPECT_EQ(ReadFile(server + "/version.xml"), before);
    } else {
      EXPECT_EQ(Publish({"check", server}).exitCode, 0);
    }
  }
}

}  // namespace
}  // namespace velquin
