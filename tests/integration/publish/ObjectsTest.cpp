// What velquin-publish writes beside version.xml for a CDN or an object store, judged by the
// real tools (sha256sum, zstd, gzip, minisign, strace), and what check, build --force, set
// --mirror and prune do with it. Each run of the tool is a real process. Test thread only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PublishSuite.h"
#include "core/Manifest.h"
#include "support/Process.h"
#include "support/Tool.h"

namespace velquin {
namespace {

using namespace publish_suite;

// The 180 seconds go with each single run, not with a whole test, so a test that builds seven
// versions passes the same limit seven times.
test::ToolRun Publish(const std::vector<std::string>& args) {
  return test::RunPublish(args, std::chrono::seconds(180));
}

// Runs a shell command line (the real tools, in the server directory).
test::ToolRun Shell(const std::string& line) { return test::RunTool({"sh", "-c", line}); }

// Makes the text one word for the shell, whatever blanks or dollar signs it holds. The text must
// not hold a single quote itself, since that would end the quoting early.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// The SHA-256 the pointer names.
std::string PointerSha(const std::string& server) { return ReadFile(server + "/version.xml.sha256").substr(0, 64); }

// The lines of manifests/history in file order, which is newest first: the front is the manifest
// the pointer names, and the ones behind it are those the patches start from. A newline at the end
// of the file adds no empty entry.
std::vector<std::string> History(const std::string& server) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(server + "/manifests/history"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every file under dir, relative.
std::set<std::string> FilesUnder(const std::string& dir) {
  std::set<std::string> names;
  // recursive_directory_iterator throws on a directory that does not exist, so a missing one
  // counts as holding no files.
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Directories are passed over, and names are relative to dir: for the manifests folder the
    // record is "history", not "manifests/history".
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), dir).string());
  }
  return names;
}

// The real tools' verdict on everything the pointer leads to: sha256sum checks the pointer,
// zstd decodes the manifest's frame and each patch of the window against its older manifest,
// gzip the precompressed copy, minisign the signature's copy (when publicKey is given); each
// output must be version.xml byte for byte.
void ExpectToolsAgree(const std::string& server, const std::string& publicKey, const std::string& step) {
  SCOPED_TRACE(step);
  const std::string dir = Quote(server);
  // sha256sum looks up the file named in the pointer from the current directory, hence the cd.
  const test::ToolRun sum = Shell("cd " + dir + " && sha256sum -c version.xml.sha256");
  EXPECT_EQ(sum.exitCode, 0) << sum.output;
  const std::string sha = PointerSha(server);
  // The shell returns the status of the last command in a pipe, here cmp. A decoder that fails
  // part way still shows up, because its output then ends before version.xml does.
  const test::ToolRun zst = Shell("cd " + dir + " && zstd -q -d -c manifests/" + sha + ".xml.zst | cmp - version.xml");
  EXPECT_EQ(zst.exitCode, 0) << zst.output;
  const test::ToolRun gz = Shell("cd " + dir + " && gzip -dc version.xml.gz | cmp - version.xml");
  EXPECT_EQ(gz.exitCode, 0) << gz.output;
  const std::vector<std::string> history = History(server);
  // Guards front() below. An ASSERT leaves only this function, so the calling test goes on with
  // its next line.
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front(), sha);
  // Starts at 1 because entry 0 is the current manifest, which needs no patch to itself. A history
  // of three lines means two patches are tried; a history of one, after a first build, means none.
  for (size_t i = 1; i < history.size(); ++i) {
    const std::string& older = history[i];
    // The patch needs the older manifest as a plain file, so its frame is decoded into a temporary
    // one first. The result of the && chain is kept in r before rm runs, since rm would otherwise
    // set the exit status. --long=31 lets zstd accept a window of up to 2^31 bytes.
    const test::ToolRun patch = Shell("cd " + dir + " && old=$(mktemp) && zstd -q -d -c manifests/" + older +
                                      ".xml.zst > \"$old\" && zstd -q -d --long=31 -c --patch-from=\"$old\" manifests/" +
                                      older + "-" + sha + ".zpatch | cmp - version.xml; r=$?; rm -f \"$old\"; exit $r");
    EXPECT_EQ(patch.exitCode, 0) << "patch from " << older << ": " << patch.output;
  }
  // An empty key stands for an unsigned manifest, and the signature is then not looked at.
  if (!publicKey.empty()) {
    // -x points minisign at the copy under signatures/ instead of the default version.xml.minisig.
    // The comparison below then ties that default file to the copy just verified, so one run of
    // minisign covers both.
    const test::ToolRun sig = test::RunTool({"minisign", "-V", "-p", publicKey, "-m", server + "/version.xml", "-x",
                                             server + "/signatures/" + sha + ".minisig"});
    EXPECT_EQ(sig.exitCode, 0) << sig.output;
    EXPECT_EQ(ReadFile(server + "/signatures/" + sha + ".minisig"), ReadFile(server + "/version.xml.minisig"));
  }
  // The tool's own check has to reach the same verdict as the outside tools.
  const test::ToolRun check = Publish({"check", server});
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

// Gives each test its own temporary directory with the server, the keys and one release folder per
// version below it. googletest makes a new fixture object for every test, so nothing published in
// one is seen by another. Within a test the server directory stays as the last command left it,
// and the tests build on that.
class Objects : public ::testing::Test {
 protected:
  std::string server() const { return temp.Path() + "/server"; }
  std::string keys() const { return temp.Path() + "/keys"; }
  // A release of version: a.txt changes with every version, old.txt only in 1.0.
  std::string Release(const std::string& version) {
    // The folder is reused when the same version is asked for again: the files below are written
    // anew, which undoes a change made to them, but a file a test has added stays.
    const std::string dir = temp.Path() + "/release-" + version;
    // Only the version number at the front differs from one release to the next. The 4000 equal
    // letters make the rest of the file the same.
    test::WriteFile(dir + "/a.txt", "contents of " + version + "\n" + std::string(4000, 'a'));
    test::WriteFile(dir + "/same.txt", "the same in every release\n");
    // From 1.1 on this file is missing, so later manifests have something to list as removed.
    if (version == "1.0") test::WriteFile(dir + "/old.txt", "only in 1.0\n");
    return dir;
  }
  // Writes the release folder first and then publishes it, so any edit a test made to a.txt or
  // same.txt is overwritten. A test that wants to publish an edited release must call Publish
  // itself.
  test::ToolRun Build(const std::string& version, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"build", "--release", Release(version), "--version", version, "--out", server()};
    args.insert(args.end(), more.begin(), more.end());
    return Publish(args);
  }
  // Leaves update-key.sec and update-key.pub in keys(). Without a password the later runs with
  // --key need no input.
  void MakeKeys() {
    const test::ToolRun made = Publish({"keygen", "--out", keys(), "--no-password"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }
  TempDir temp;
};

// Every command that writes version.xml leaves the pointer, the manifest's objects, the patches
// of the window and the gzip copy right, signed and unsigned.
TEST_F(Objects, EveryWriteLeavesWhatTheRealToolsRead) {
  MakeKeys();
  const std::string key = keys() + "/update-key.sec";
  const std::string pub = keys() + "/update-key.pub";
  test::WriteFile(temp.Path() + "/notes", "notes\n");
  struct Step {
    std::string name;
    std::function<test::ToolRun()> run;
    bool signedAfter;
  };
  // The steps share one server directory and their order matters: each starts from the manifest
  // the one before left, so patches are also made across the change from unsigned to signed.
  // signedAfter says whether the signature is to be verified after the step.
  const std::vector<Step> steps = {
      {"build 1.0 unsigned", [&] { return Build("1.0"); }, false},
      {"build 1.1 unsigned", [&] { return Build("1.1"); }, false},
      {"set --notes unsigned", [&] { return Publish({"set", server(), "--notes", temp.Path() + "/notes"}); }, false},
      {"sign", [&] { return Publish({"sign", server(), "--key", key}); }, true},
      {"build 1.2 signed", [&] { return Build("1.2", {"--key", key}); }, true},
      {"set --mirror signed", [&] { return Publish({"set", server(), "--mirror", "https://m.example/u", "--key", key}); }, true},
      {"sign again", [&] { return Publish({"sign", server(), "--key", key, "--expires-in", "9"}); }, true},
  };
  for (const Step& step : steps) {
    const test::ToolRun run = step.run();
    // A failed step ends the test, as the steps after it would start from the wrong manifest.
    ASSERT_EQ(run.exitCode, 0) << step.name << ": " << run.output;
    ExpectToolsAgree(server(), step.signedAfter ? pub : "", step.name);
  }
  // Seven writes are more than the window holds: what remains is the current manifest and four
  // older ones, 1 + 4 = 5.
  EXPECT_EQ(History(server()).size(), 5u);
}

// A manifest an older tool wrote (no pointer, no record) counts as published before: the
// next write makes a patch from it.
TEST_F(Objects, AManifestWithoutRecordGetsAPatchToo) {
  ASSERT_EQ(Build("1.0").exitCode, 0);
  // Kept now because the next build replaces version.xml, and the hash of these very bytes is what
  // the history must name later.
  const std::string before = ReadFile(server() + "/version.xml");
  // Taking away the record, the pointer and the gzip copy leaves version.xml and the version
  // folder alone.
  fs::remove_all(server() + "/manifests");
  fs::remove(server() + "/version.xml.sha256");
  fs::remove(server() + "/version.xml.gz");
  const test::ToolRun check = Publish({"check", server()});
  // Without a pointer and without the manifests folder, check mentions the missing pointer but
  // still passes. Where the manifests folder is there, a missing pointer is a fault, as
  // CheckNamesEachKindOfDamage shows.
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(check.output.find("no version.xml.sha256"), std::string::npos) << check.output;
  ASSERT_EQ(Build("1.1").exitCode, 0);
  const std::vector<std::string> history = History(server());
  // Two entries: the manifest just written, and the older one that no record had named.
  ASSERT_EQ(history.size(), 2u);
  test::WriteFile(temp.Path() + "/before.xml", before);
  const test::ToolRun sha = test::RunTool({"sha256sum", temp.Path() + "/before.xml"});
  // sha256sum prints the 64 hex digits first and the file name after them. This is a hash worked
  // out independently of the tool under test.
  EXPECT_EQ(history[1], sha.output.substr(0, 64));
  ExpectToolsAgree(server(), "", "after the older manifest");
}

// The window: patches from each of the last four manifests; the objects of older ones go
// once the pointer names the new one.
TEST_F(Objects, DeltaWindowKeepsFourAndRemovesOlderObjects) {
  // Oldest first, the reverse of the history: index 0 belongs to 1.0 and index 6 to 1.6.
  std::vector<std::string> shas;
  for (const std::string version : {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"}) {
    const test::ToolRun run = Build(version);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    shas.push_back(PointerSha(server()));
  }
  const std::string current = shas.back();
  // Current manifest 6 and the four before it, 5 to 2. Manifests 0 and 1 have dropped out of the
  // window.
  const std::vector<std::string> expected{shas[6], shas[5], shas[4], shas[3], shas[2]};
  EXPECT_EQ(History(server()), expected);
  std::set<std::string> files = FilesUnder(server() + "/manifests");
  // Each older manifest in the window needs both its own frame and a patch that leads straight to
  // the current one; there is no chain of patches from version to version.
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(files.count(shas[i] + ".xml.zst"), 1u) << i;
    EXPECT_EQ(files.count(shas[i] + "-" + current + ".zpatch"), 1u) << i;
  }
  for (size_t i = 0; i < 2; ++i) {
    // Looks for the hash anywhere in the name, so a leftover patch is found whether the old
    // manifest is its start or its target.
    for (const std::string& name : files) EXPECT_EQ(name.find(shas[i]), std::string::npos) << name;
  }
  ExpectToolsAgree(server(), "", "after seven builds");
}

// The order of the renames that put each file in place, as strace sees them: the release's
// files, the objects, version.xml.gz, version.xml, its signature, the pointer last.
TEST_F(Objects, WritesInThePublishingOrder) {
  MakeKeys();
  const std::string key = keys() + "/update-key.sec";
  // This first build is not traced. It is there so that the traced one has an older manifest to
  // make a patch from.
  ASSERT_EQ(Build("1.0", {"--key", key}).exitCode, 0);
  const std::string log = temp.Path() + "/renames";
  // -f follows threads and child processes, -s 4096 keeps strace from cutting long paths short,
  // and -o keeps the trace apart from the tool's own output.
  std::vector<std::string> args{"strace", "-f", "-qq", "-s", "4096", "-e", "trace=rename,renameat,renameat2", "-o", log,
                                test::PublishTool(), "build", "--release", Release("1.1"), "--version", "1.1",
                                "--out", server(), "--key", key};
  const test::ToolRun run = test::RunTool(args);
  // Some systems, containers among them, forbid ptrace. That says nothing about the tool, so the
  // test is skipped there; any other failure is caught by the next line.
  if (run.exitCode != 0 && run.output.find("ptrace") != std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << run.output;
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The target of each successful rename, relative to the server directory.
  std::vector<std::string> targets;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" = 0") == std::string::npos) continue;
    // The target is the last quoted string of the line. From rename("/s/tmp", "/s/version.xml") =
    // 0 the two searches from the right find the quotes round /s/version.xml. A line without two
    // quotes is passed over.
    const size_t last = line.rfind('"');
    const size_t first = line.rfind('"', last - 1);
    if (first == std::string::npos || last == std::string::npos) continue;
    std::string target = line.substr(first + 1, last - first - 1);
    const std::string prefix = server() + "/";
    // A target outside the server directory keeps its full path. It then gets rank -1 below and
    // fails the test.
    if (target.rfind(prefix, 0) == 0) target = target.substr(prefix.size());
    targets.push_back(target);
  }
  // The rank of a file in the publishing order. Objects and signature copies share rank 1, as
  // their order among themselves is free. manifests/history is left out of that rank and has the
  // highest, 6, after the pointer.
  auto kind = [](const std::string& t) {
    if (t.rfind("1.1/", 0) == 0) return 0;
    if (t.rfind("manifests/", 0) == 0 && t != "manifests/history") return 1;
    if (t.rfind("signatures/", 0) == 0) return 1;
    if (t == "version.xml.gz") return 2;
    if (t == "version.xml") return 3;
    if (t == "version.xml.minisig") return 4;
    if (t == "version.xml.sha256") return 5;
    if (t == "manifests/history") return 6;
    return -1;
  };
  std::vector<int> kinds;
  for (const std::string& t : targets) kinds.push_back(kind(t));
  std::string seen;
  for (const std::string& t : targets) seen += t + "\n";
  // is_sorted lets equal ranks follow each other, so the files within one group may come in any
  // order.
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end())) << seen;
  // An empty or partial list would also be sorted. Each rank from 0 to 6 must therefore occur at
  // least once.
  for (int k = 0; k <= 6; ++k) EXPECT_NE(std::count(kinds.begin(), kinds.end(), k), 0) << k << "\n" << seen;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), -1), 0) << seen;
}

// check names the file and the fault for each kind of damage, and fails.
TEST_F(Objects, CheckNamesEachKindOfDamage) {
  MakeKeys();
  const std::string key = keys() + "/update-key.sec";
  // Three builds, so that the current manifest has older ones behind it and there is a patch to
  // damage.
  for (const std::string version : {"1.0", "1.1", "1.2"}) ASSERT_EQ(Build(version, {"--key", key}).exitCode, 0);
  const std::string sha = PointerSha(server());
  // Entry 1 is the manifest just before the current one, here that of 1.1.
  const std::string older = History(server())[1];
  const std::string patch = "manifests/" + older + "-" + sha + ".zpatch";
  // Flips bits of the middle byte and leaves the size alone, so only decoding can reveal the
  // damage. XOR with a value other than 0 is sure to change the byte. The file must not be empty.
  auto flipMiddle = [](const std::string& path) {
    std::string bytes = ReadFile(path);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    test::WriteFile(path, bytes);
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::string file;
    std::string why;
  };
  // Each damage gets the path of a scratch copy of the server. The name and the hashes come from
  // the undamaged server and hold for the copy too, as it has the same bytes.
  const std::vector<Case> cases = {
      {"pointer names another manifest",
       [&](const std::string& s) { test::WriteFile(s + "/version.xml.sha256", older + "  version.xml\n"); },
       "version.xml.sha256", "names " + older},
      {"pointer missing", [&](const std::string& s) { fs::remove(s + "/version.xml.sha256"); }, "version.xml.sha256",
       "missing"},
      {"pointer not sha256sum's line",
       [&](const std::string& s) { test::WriteFile(s + "/version.xml.sha256", sha + "\n"); }, "version.xml.sha256",
       "is not one line"},
      {"signature copy differs",
       [&](const std::string& s) { test::WriteFile(s + "/signatures/" + sha + ".minisig", ReadFile(s + "/version.xml.minisig") + "x"); },
       "signatures/" + sha + ".minisig", "differs from version.xml.minisig"},
      {"signature copy missing", [&](const std::string& s) { fs::remove(s + "/signatures/" + sha + ".minisig"); },
       "signatures/" + sha + ".minisig", "missing"},
      {"manifest frame damaged", [&](const std::string& s) { flipMiddle(s + "/manifests/" + sha + ".xml.zst"); },
       "manifests/" + sha + ".xml.zst", "does not decode"},
      {"patch missing", [&](const std::string& s) { fs::remove(s + "/" + patch); }, patch, "missing"},
      {"patch damaged", [&](const std::string& s) { flipMiddle(s + "/" + patch); }, patch, "does not decode"},
      {"older manifest of a patch missing", [&](const std::string& s) { fs::remove(s + "/manifests/" + older + ".xml.zst"); },
       patch, "its older manifest"},
      {"gzip copy stale",
       [&](const std::string& s) {
         // The result is a sound gzip file of another text. It decodes without error, so it must
         // be reported as stale and not as damaged.
         ASSERT_EQ(Shell("cd " + Quote(s) + " && sed s/1.2/1.3/ version.xml | gzip -9n > version.xml.gz").exitCode, 0);
       },
       "version.xml.gz", "is stale"},
      {"gzip copy missing", [&](const std::string& s) { fs::remove(s + "/version.xml.gz"); }, "version.xml.gz", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = temp.Path() + "/damaged";
    // fs::copy fails on files that are already there, so the copy of the case before has to go
    // first.
    fs::remove_all(copy);
    fs::copy(server(), copy, fs::copy_options::recursive);
    // Shows that the copy passes before the damage, so that the failure below can come from the
    // damage alone.
    ASSERT_EQ(Publish({"check", copy}).exitCode, 0);
    c.damage(copy);
    const test::ToolRun check = Publish({"check", copy});
    EXPECT_EQ(check.exitCode, 1) << check.output;
    EXPECT_NE(check.output.find(c.file + ": "), std::string::npos) << check.output;
    EXPECT_NE(check.output.find(c.why), std::string::npos) << check.output;
  }
}

// A published version keeps its bytes: build refuses other bytes under its folder unless
// --force, which warns; the same bytes again, or a file added, are fine.
TEST_F(Objects, BuildNeverChangesAPublishedVersionUnlessForced) {
  struct Case {
    std::string name;
    std::function<void(const std::string& release)> change;
    bool force;
    int exitCode;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"same bytes again", [](const std::string&) {}, false, 0, false},
      {"a file added", [](const std::string& r) { test::WriteFile(r + "/new.txt", "new\n"); }, false, 0, false},
      {"a file changed", [](const std::string& r) { test::WriteFile(r + "/same.txt", "changed\n"); }, false, 1, false},
      {"a file changed, forced", [](const std::string& r) { test::WriteFile(r + "/same.txt", "changed\n"); }, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a server that holds nothing but a first build of 1.0.
    fs::remove_all(server());
    // Build also puts back the original same.txt, which an earlier case may have changed in the
    // release folder.
    ASSERT_EQ(Build("1.0").exitCode, 0);
    const std::string before = ReadFile(server() + "/1.0/same.txt");
    const std::string manifest = ReadFile(server() + "/version.xml");
    const std::string release = Release("1.0");
    c.change(release);
    // The arguments are put together here because Build would write the release files again and
    // wipe out the change just made to same.txt.
    std::vector<std::string> args{"build", "--release", release, "--version", "1.0", "--out", server()};
    if (c.force) args.push_back("--force");
    const test::ToolRun run = Publish(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_EQ(run.output.find("warning") != std::string::npos, c.warned) << run.output;
    if (c.exitCode != 0) {
      EXPECT_NE(run.output.find("1.0/same.txt is published with other bytes"), std::string::npos) << run.output;
      // A refusal must leave both the published file and the manifest as they were.
      EXPECT_EQ(ReadFile(server() + "/1.0/same.txt"), before);
      EXPECT_EQ(ReadFile(server() + "/version.xml"), manifest);
    } else {
      EXPECT_EQ(ReadFile(server() + "/1.0/same.txt"), ReadFile(release + "/same.txt"));
    }
    // Holds after a refused build as well: the server stays consistent either way.
    EXPECT_EQ(Publish({"check", server()}).exitCode, 0);
  }
}

// Reads the list through the project's own manifest parser, so order and exact spelling are
// compared, not just the presence of a URL. It uses EXPECT because an ASSERT cannot return from a
// function that yields a value.
std::vector<std::string> MirrorsOf(const std::string& server) {
  pugi::xml_document doc;
  EXPECT_TRUE(LoadManifest(ReadFile(server + "/version.xml"), doc));
  return ReadSettings(doc).mirrors;
}

// set --mirror replaces the list in order, --no-mirrors clears it, a URL core refuses is a
// usage error that changes nothing, and build keeps the list.
TEST_F(Objects, SetMirrors) {
  ASSERT_EQ(Build("1.0").exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> mirrors;  // after the call
    std::string said;
  };
  const std::vector<std::string> two{"https://a.example/u/", "http://b.example:8080/x/"};
  // The cases run in this order on one server. The four refused calls therefore expect the list
  // the first call set, and the two after them replace it and then clear it. Both spellings,
  // "--mirror URL" and "--mirror=URL", are covered by the first case.
  const std::vector<Case> cases = {
      {{"--mirror", "https://a.example/u", "--mirror=http://b.example:8080/x/"}, 0, two, ""},
      {{"--mirror", "ftp://c.example/"}, 2, two, "--mirror: \"ftp://c.example/\" is not an http:// or https:// URL"},
      {{"--mirror", "https://c.example/a b"}, 2, two, "blank"},
      {{"--mirror", ""}, 2, two, "--mirror"},
      {{"--mirror", "https://c.example/", "--no-mirrors"}, 2, two, "contradict"},
      {{"--mirror", "https://c.example/"}, 0, {"https://c.example/"}, "signed manifest"},
      {{"--no-mirrors"}, 0, {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"set", server()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // args[2] is the case's first argument. --no-mirrors stands alone, so there may be no args[3].
    SCOPED_TRACE(args[2] + " " + (args.size() > 3 ? args[3] : ""));
    const std::string before = ReadFile(server() + "/version.xml");
    const test::ToolRun run = Publish(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_EQ(MirrorsOf(server()), c.mirrors);
    if (!c.said.empty()) {
      EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    }
    if (c.exitCode != 0) {
      // Compares the whole manifest, not only the mirrors: a usage error must not write anything
      // into it.
      EXPECT_EQ(ReadFile(server() + "/version.xml"), before);
    }
  }
  // The last case left the list empty, so it is filled again before testing that a build carries
  // it over.
  ASSERT_EQ(Publish({"set", server(), "--mirror", two[0], "--mirror", two[1]}).exitCode, 0);
  ASSERT_EQ(Build("1.1").exitCode, 0);
  EXPECT_EQ(MirrorsOf(server()), two);
  // build keeps mirrors but does not take them as an option: --mirror here is a usage error, exit
  // code 2.
  EXPECT_EQ(test::RunPublish({"build", "--release", Release("1.2"), "--version", "1.2", "--out", server(), "--mirror", "https://x.example/"},
                             std::chrono::seconds(180))
                .exitCode,
            2);
}

// prune keeps the offered versions, the newest N others and the folder that holds a file an
// offered version's Removed list names (old.txt, only in 1.0); removes the rest and stray
// manifest objects; check passes afterwards.
TEST_F(Objects, PruneKeepsWhatIsOfferedAndNeeded) {
  struct Layout {
    std::string name;
    std::vector<std::string> set;  // set's arguments after the builds of 1.0 to 1.5
    std::string keep;
    std::set<std::string> kept;
  };
  // For "main and gray, keep 1", 1.5 and 1.4 are offered, 1.3 is the newest of the others, and 1.0
  // stays for old.txt; 1.1 and 1.2 go. With 1.2 as the pre version and keep 2, the newest two
  // others are 1.4 and 1.3, so only 1.1 goes.
  const std::vector<Layout> layouts = {
      {"main only, keep 0", {}, "0", {"1.0", "1.5"}},
      {"main and gray, keep 1", {"--gray-version", "1.4", "--gray-min", "0", "--gray-max", "9"}, "1", {"1.0", "1.3", "1.4", "1.5"}},
      {"main and pre, keep 2", {"--pre-version", "1.2"}, "2", {"1.0", "1.2", "1.3", "1.4", "1.5"}},
      {"keep more than there are", {}, "10", {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5"}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    fs::remove_all(server());
    for (const std::string version : {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5"}) ASSERT_EQ(Build(version).exitCode, 0);
    // Without arguments for set, the main version 1.5 is the only one offered.
    if (!layout.set.empty()) {
      std::vector<std::string> args{"set", server()};
      args.insert(args.end(), layout.set.begin(), layout.set.end());
      const test::ToolRun set = Publish(args);
      ASSERT_EQ(set.exitCode, 0) << set.output;
    }
    // Shaped like the frame of a manifest, with 64 hex digits, but not named by the history.
    const std::string stray = "manifests/" + std::string(64, 'e') + ".xml.zst";
    test::WriteFile(server() + "/" + stray, "stray");
    // Taken with the stray file in place, for the comparison after the prune.
    const std::set<std::string> objectsBefore = FilesUnder(server() + "/manifests");
    const test::ToolRun prune = Publish({"prune", server(), "--keep", layout.keep});
    ASSERT_EQ(prune.exitCode, 0) << prune.output;
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(server())) {
      // The version folders here all begin with 1, which keeps folders such as manifests out of
      // the set.
      if (entry.is_directory() && entry.path().filename().string()[0] == '1') folders.insert(entry.path().filename().string());
    }
    EXPECT_EQ(folders, layout.kept) << prune.output;
    // 1.0 and 1.5 are kept in every layout, so only the four between them are looked up. Comparing
    // the two truth values tests both ways: a removed folder is reported, and a kept one is not.
    for (const std::string version : {"1.1", "1.2", "1.3", "1.4"}) {
      const bool removed = layout.kept.count(version) == 0;
      EXPECT_EQ(prune.output.find("removed " + version + "/") != std::string::npos, removed) << prune.output;
    }
    EXPECT_NE(prune.output.find("removed " + stray), std::string::npos) << prune.output;
    std::set<std::string> objectsAfter = FilesUnder(server() + "/manifests");
    // With the stray put back, under its name relative to the manifests folder, the two sets must
    // be equal. So prune removed that one object and none that the history still needs.
    objectsAfter.insert(stray.substr(std::string("manifests/").size()));
    EXPECT_EQ(objectsAfter, objectsBefore);
    const test::ToolRun check = Publish({"check", server()});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    // A later build still lists old.txt as removed, with its MD5 from 1.0.
    ASSERT_EQ(Build("1.6").exitCode, 0);
    // The 1.6 release has no old.txt, so the name can only come from the list of removed files.
    EXPECT_NE(ReadFile(server() + "/version.xml").find("old.txt"), std::string::npos);
  }
  // A negative number, a word and an empty value are usage errors, exit code 2, unlike the 1 that
  // a refused build or a failed check returns.
  for (const std::string bad : {"-1", "x", ""}) {
    const test::ToolRun run = Publish({"prune", server(), "--keep", bad});
    EXPECT_EQ(run.exitCode, 2) << bad << run.output;
  }
}

}  // namespace
}  // namespace velquin
