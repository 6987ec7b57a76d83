// velquin-publish with what Linux releases need: a list and notes per offered version,
// permissions, links, files removed since earlier releases, and the refusals that keep an
// installation whole. Run as a real process; the manifest is read back with pugixml and the
// server directory with the file system. Test thread only.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PublishSuite.h"
#include "core/Manifest.h"
#include "support/Digest.h"
#include "support/Process.h"
#include "support/Tool.h"

namespace velquin {
namespace {

using namespace publish_suite;

test::ToolRun Publish(const std::vector<std::string>& args) { return test::RunPublish(args, 60s); }

// Writes a file with exactly these permission bits, whatever the umask.
void Write(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  test::WriteFile(path, content);
  fs::permissions(path, mode);
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One entry of a list as the manifest writes it; an absent attribute reads as "-".
struct Listed {
  std::string name, hash, size, mode, link;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& e) {
  return out << "{" << e.name << " hash=" << e.hash << " size=" << e.size << " mode=" << e.mode
             << " link=" << e.link << "}";
}

// A file entry as build should write it for these bytes; mode "-" for none.
Listed FileEntry(const std::string& name, const std::string& bytes, const std::string& mode = "-") {
  return {name, test::Md5HexOfBytes(bytes), std::to_string(bytes.size()), mode, "-"};
}
Listed LinkEntry(const std::string& name, const std::string& target) {
  return {name, "-", "-", "-", target};
}

struct ManifestDoc {
  pugi::xml_document doc;
  std::string body;

  explicit ManifestDoc(const std::string& server) : body(ReadFile(server + "/version.xml")) {
    EXPECT_TRUE(doc.load_string(body.c_str())) << body;
  }
  // The element of that name with version="<version>", or for "" the first without one.
  pugi::xml_node Element(const char* name, const std::string& version) const {
    for (pugi::xml_node child : doc.child("Update").children(name)) {
      const pugi::xml_attribute attribute = child.attribute("version");
      if (version.empty() ? !attribute : version == attribute.value()) return child;
    }
    return {};
  }
  std::vector<Listed> Entries(const char* name, const std::string& version) const {
    std::vector<Listed> entries;
    for (pugi::xml_node file : Element(name, version).children("File")) {
      auto value = [&](const char* attribute) {
        const pugi::xml_attribute a = file.attribute(attribute);
        return a ? std::string(a.value()) : std::string("-");
      };
      entries.push_back({value("name"), value("hash"), value("size"), value("mode"), value("link")});
    }
    return entries;
  }
  std::string Notes(const std::string& version) const {
    return Element("Log", version).child_value();
  }
  std::string Setting(const char* name) const {
    return doc.child("Update").child("Setting").child_value(name);
  }
  // The names of Update's children in order, with their version attribute: "Files@2.1".
  std::vector<std::string> Layout() const {
    std::vector<std::string> names;
    for (pugi::xml_node child : doc.child("Update").children()) {
      const std::string version = child.attribute("version").value();
      names.push_back(std::string(child.name()) + (version.empty() ? "" : "@" + version));
    }
    return names;
  }
};

// A server as a publisher has it after a while: 1.0 and 2.0 built, each the main version.
class Channels : public ::testing::Test {
 protected:
  std::string Dir(const std::string& name) const { return m_temp.Path() + "/" + name; }
  std::string Server() const { return Dir("server"); }

  // Writes the release's files (name -> bytes) into a fresh directory and returns it.
  std::string Release(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files) const {
    const std::string dir = Dir(name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [file, bytes] : files) Write(dir + "/" + file, bytes);
    return dir;
  }
  std::string Notes(const std::string& text) const {
    static int count = 0;
    const std::string path = Dir("notes" + std::to_string(++count));
    Write(path, text);
    return path;
  }
  void Build(const std::string& release, const std::string& version, std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"build", "--release", release, "--version", version, "--out", Server()};
    args.insert(args.end(), more.begin(), more.end());
    const test::ToolRun run = Publish(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }
  void ExpectCheckOk(const std::string& summary) const {
    const test::ToolRun check = Publish({"check", Server()});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_NE(check.output.find("ok: " + summary + "\n"), std::string::npos) << check.output;
  }

  TempDir m_temp;
};

const std::vector<std::pair<std::string, std::string>> k20 = {
    {"bin/app", "app 2.0"}, {"data/config.ini", "cfg 2.0"}, {"plugins/old.so", "old plugin"}};
const std::vector<std::pair<std::string, std::string>> k21 = {
    {"bin/app", "app 2.1"}, {"bin/helper", "helper 2.1"}, {"data/config.ini", "cfg 2.0"}};

TEST_F(Channels, AGrayReleaseOverMainKeepsEachVersionsOwnListAndNotes) {
  Build(Release("r20", k20), "2.0", {"--notes", Notes("notes of 2.0")});
  Build(Release("r21", k21), "2.1",
        {"--channel", "gray", "--gray-min", "0", "--gray-max", "50", "--notes", Notes("notes of 2.1")});
  {
    ManifestDoc m(Server());
    EXPECT_EQ(m.Setting("MainVersion"), "2.0");
    EXPECT_EQ(m.Setting("GrayVersion"), "2.1");
    // The main version's elements first and without a version attribute, so an updater that
    // reads the first Log and Files gets the main version's.
    EXPECT_EQ(m.Layout(), (std::vector<std::string>{"Setting", "Log", "Files", "Log@2.1",
                                                     "Files@2.1", "Removed@2.1"}));
    EXPECT_EQ(m.Notes(""), "notes of 2.0");
    EXPECT_EQ(m.Notes("2.1"), "notes of 2.1");
    EXPECT_EQ(m.Entries("Files", ""),
              (std::vector<Listed>{FileEntry("bin/app", "app 2.0"), FileEntry("data/config.ini", "cfg 2.0"),
                                   FileEntry("plugins/old.so", "old plugin")}));
    EXPECT_EQ(m.Entries("Files", "2.1"),
              (std::vector<Listed>{FileEntry("bin/app", "app 2.1"), FileEntry("bin/helper", "helper 2.1"),
                                   FileEntry("data/config.ini", "cfg 2.0")}));
    EXPECT_EQ(m.Entries("Removed", "2.1"),
              (std::vector<Listed>{{"plugins/old.so", test::Md5HexOfBytes("old plugin"), "-", "-", "-"}}));
  }
  ExpectCheckOk("3 files in 2.0; 3 files in 2.1");

  // A pre-release beside both, then a new main version: every offered version keeps its own.
  Build(Release("r30", {{"bin/app", "app 3.0"}}), "3.0", {"--channel", "pre", "--notes", Notes("pre")});
  {
    ManifestDoc m(Server());
    EXPECT_EQ(m.Layout(), (std::vector<std::string>{"Setting", "Log", "Files", "Log@2.1", "Files@2.1",
                                                     "Removed@2.1", "Log@3.0", "Files@3.0", "Removed@3.0"}));
    EXPECT_EQ(m.Entries("Files", "3.0"), (std::vector<Listed>{FileEntry("bin/app", "app 3.0")}));
    EXPECT_EQ(m.Notes("2.1"), "notes of 2.1");
  }
  ExpectCheckOk("3 files in 2.0; 3 files in 2.1; 1 file in 3.0");

  // Promoting the gray release takes its list and notes to the main place; closing the
  // pre-release drops its elements.
  const test::ToolRun promote =
      Publish({"set", Server(), "--main-version", "2.1", "--gray-version", "", "--pre-version", ""});
  ASSERT_EQ(promote.exitCode, 0) << promote.output;
  {
    ManifestDoc m(Server());
    EXPECT_EQ(m.Layout(), (std::vector<std::string>{"Setting", "Log", "Files", "Removed"}));
    EXPECT_EQ(m.Notes(""), "notes of 2.1");
    EXPECT_EQ(m.Entries("Files", ""), (std::vector<Listed>{FileEntry("bin/app", "app 2.1"),
                                                           FileEntry("bin/helper", "helper 2.1"),
                                                           FileEntry("data/config.ini", "cfg 2.0")}));
    EXPECT_EQ(m.Entries("Removed", "").size(), 1u);
  }
  ExpectCheckOk("3 files in 2.1");

  // Back again, as the issue's publisher did it: 2.0's list is read from its directory, and
  // --notes gives it notes, since the manifest no longer holds them.
  const test::ToolRun back = Publish({"set", Server(), "--main-version", "2.0", "--gray-version", "2.1",
                                      "--notes", Notes("2.0 again"), "--gray-notes", Notes("2.1 again")});
  ASSERT_EQ(back.exitCode, 0) << back.output;
  EXPECT_NE(back.output.find("the list of 2.0 was read from"), std::string::npos) << back.output;
  ManifestDoc m(Server());
  EXPECT_EQ(m.Notes(""), "2.0 again");
  EXPECT_EQ(m.Notes("2.1"), "2.1 again");
  EXPECT_EQ(m.Entries("Files", "").size(), 3u);
  EXPECT_EQ(m.Entries("Files", "2.1").size(), 3u);
  ExpectCheckOk("3 files in 2.0; 3 files in 2.1");
}

TEST_F(Channels, ModesAreListedWhereTheyDifferFromAPlainFile) {
  const std::string release = Release("r1", {{"plain.txt", "plain"}});
  Write(release + "/bin/tool", "tool", fs::perms(0755));
  Write(release + "/secret.conf", "secret", fs::perms(0600));
  Write(release + "/bin/private", "private", fs::perms(0700));
  Build(release, "1.0");
  {
    ManifestDoc m(Server());
    EXPECT_EQ(m.Entries("Files", ""),
              (std::vector<Listed>{FileEntry("bin/private", "private", "700"), FileEntry("bin/tool", "tool", "755"),
                                   FileEntry("plain.txt", "plain"), FileEntry("secret.conf", "secret", "600")}));
  }
  // The copies on the server keep the bits, readable by everybody for the web server.
  EXPECT_EQ(ModeOf(Server() + "/1.0/bin/tool"), 0755u);
  EXPECT_EQ(ModeOf(Server() + "/1.0/bin/private"), 0744u);
  EXPECT_EQ(ModeOf(Server() + "/1.0/secret.conf"), 0644u);
  EXPECT_EQ(ModeOf(Server() + "/1.0/plain.txt"), 0644u);
  ExpectCheckOk("4 files in 1.0");

  // A mode taken back to 644 is listed too, or installations would keep the old one.
  fs::permissions(release + "/bin/tool", fs::perms(0644));
  Build(release, "1.1");
  ManifestDoc m(Server());
  EXPECT_EQ(m.Entries("Files", "")[1], FileEntry("bin/tool", "tool", "644"));
  EXPECT_EQ(m.Entries("Files", "")[2], FileEntry("plain.txt", "plain"));

  fs::permissions(Server() + "/1.1/bin/private", fs::perms(0644));
  const test::ToolRun check = Publish({"check", Server()});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_NE(check.output.find("1.1/bin/private: mode 644 on the server, manifest says 700\n"),
            std::string::npos) << check.output;
}

TEST_F(Channels, LinksInsideTheReleaseAreListedWithACopyForOlderUpdaters) {
  const std::string release = Release("r1", {{"lib/libfoo.so.1.2", "library bytes"}, {"share/data.txt", "data"}});
  fs::create_directory_symlink("share", release + "/shared");
  fs::create_symlink("libfoo.so.1.2", release + "/lib/libfoo.so.1");
  fs::create_symlink("libfoo.so.1", release + "/lib/libfoo.so");
  fs::create_symlink("../share/data.txt", release + "/lib/data-link");
  Build(release, "1.0");
  ManifestDoc m(Server());
  EXPECT_EQ(m.Entries("Files", ""),
            (std::vector<Listed>{LinkEntry("lib/data-link", "../share/data.txt"), LinkEntry("lib/libfoo.so", "libfoo.so.1"),
                                 LinkEntry("lib/libfoo.so.1", "libfoo.so.1.2"),
                                 FileEntry("lib/libfoo.so.1.2", "library bytes"), FileEntry("share/data.txt", "data"),
                                 LinkEntry("shared", "share")}));
  // An updater that knows no links downloads the link's name: a copy of what it names.
  for (const char* name : {"lib/libfoo.so", "lib/libfoo.so.1"}) {
    EXPECT_FALSE(fs::is_symlink(Server() + "/1.0/" + name)) << name;
    EXPECT_EQ(ReadFile(Server() + "/1.0/" + name), "library bytes") << name;
  }
  EXPECT_EQ(ReadFile(Server() + "/1.0/lib/data-link"), "data");
  // A link to a directory has no copy.
  EXPECT_FALSE(fs::exists(Server() + "/1.0/shared"));
  ExpectCheckOk("6 files in 1.0");

  // The copy is checked against the file the link names.
  Write(Server() + "/1.0/lib/libfoo.so", "other bytes!!");
  const test::ToolRun check = Publish({"check", Server()});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_NE(check.output.find("1.0/lib/libfoo.so: MD5 "), std::string::npos) << check.output;

  // --follow-links publishes every link as what it names, a directory as its files.
  Write(Dir("outside.txt"), "outside");
  fs::create_symlink(Dir("outside.txt"), release + "/hostname");
  Build(release, "1.1", {"--follow-links"});
  ManifestDoc followed(Server());
  EXPECT_EQ(followed.Entries("Files", ""),
            (std::vector<Listed>{FileEntry("hostname", "outside"),
                                 FileEntry("lib/data-link", "data"), FileEntry("lib/libfoo.so", "library bytes"),
                                 FileEntry("lib/libfoo.so.1", "library bytes"),
                                 FileEntry("lib/libfoo.so.1.2", "library bytes"), FileEntry("share/data.txt", "data"),
                                 FileEntry("shared/data.txt", "data")}));
}

TEST_F(Channels, RemovedListsWhatEarlierReleasesHadWithItsLastHash) {
  Build(Release("r1", {{"a.txt", "a"}, {"b.txt", "b 1.0"}, {"c.txt", "c 1.0"}, {"plugins/old.so", "old 1.0"},
                       {"doc/x/y.txt", "y"}}),
        "1.0");
  Build(Release("r2", {{"a.txt", "a"}, {"b.txt", "b 2.0"}, {"plugins/old.so", "old 2.0"}, {"doc/x/y.txt", "y"}}),
        "2.0");
  // 3.0 turns a file of 2.0 into a directory of its own name: that name is no removal.
  Build(Release("r3", {{"a.txt", "a"}, {"d.txt", "d"}, {"b.txt/inside", "now a directory"}}), "3.0");
  ManifestDoc m(Server());
  EXPECT_EQ(m.Entries("Removed", ""),
            (std::vector<Listed>{{"c.txt", test::Md5HexOfBytes("c 1.0"), "-", "-", "-"},
                                 {"doc/x/y.txt", test::Md5HexOfBytes("y"), "-", "-", "-"},
                                 {"plugins/old.so", test::Md5HexOfBytes("old 2.0"), "-", "-", "-"}}));
  ExpectCheckOk("3 files in 3.0");

  // A release built later with a lower number sees only the releases older than itself.
  Build(Release("r15", {{"a.txt", "a"}}), "1.5");
  ManifestDoc older(Server());
  std::vector<std::string> names;
  for (const Listed& e : older.Entries("Removed", "")) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "c.txt", "doc/x/y.txt", "plugins/old.so"}));
  EXPECT_EQ(older.Entries("Removed", "")[0].hash, test::Md5HexOfBytes("b 1.0"));
}

// A publisher who uses none of the new things (main versions only, plain 0644 files, no links,
// nothing dropped, and file by file: a new manifest is all or nothing unless --no-atomic) gets
// the manifest earlier versions of the tool wrote, byte for byte.
TEST_F(Channels, AManifestWithoutAnyNewFeatureIsByteForByteAsBefore) {
  Build(Release("r1", {{"bin/app", "one"}, {"data/config.ini", "cfg1"}}), "1.0",
        {"--notes", Notes("1. Faster start\n2. <New> & assets\n"), "--no-atomic"});
  Build(Release("r2", {{"bin/app", "two!"}, {"data/config.ini", "cfg2"}, {"data/empty", ""}}), "2.0",
        {"--notes", Notes("1. Faster start\n2. <New> & assets\n"), "--gray-version", "2.1", "--gray-min", "1",
         "--gray-max", "9"});
  const std::string built = R"(<?xml version="1.0"?>
<Update>
  <Setting>
    <MainVersion>2.0</MainVersion>
    <GrayVersion>2.1</GrayVersion>
    <GrayMin>1</GrayMin>
    <GrayMax>9</GrayMax>
  </Setting>
  <Log><![CDATA[1. Faster start
2. <New> & assets
]]></Log>
  <Files>
    <File name="bin/app" hash="9f5b6d9a034d175868bf593885b7dc4e" size="4" />
    <File name="data/config.ini" hash="9b2e4575d677b9a7c870277be35722d2" size="4" />
    <File name="data/empty" hash="d41d8cd98f00b204e9800998ecf8427e" size="0" />
  </Files>
</Update>
)";
  EXPECT_EQ(ReadFile(Server() + "/version.xml"), built);
  const test::ToolRun set = Publish({"set", Server(), "--gray-max", "12", "--gray-version", ""});
  ASSERT_EQ(set.exitCode, 0) << set.output;
  std::string after = built;
  after.replace(after.find("    <GrayVersion>2.1</GrayVersion>\n"), 35, "");
  after.replace(after.find(">9<"), 3, ">12<");
  EXPECT_EQ(ReadFile(Server() + "/version.xml"), after);
}

// What build and set refuse: each leaves the server as it was.
TEST_F(Channels, RefusalsNameThePathAndTheReasonAndChangeNothing) {
  Build(Release("base", {{"bin/app", "app"}}), "1.0");
  const std::string manifest = ReadFile(Server() + "/version.xml");
  struct Case {
    const char* what;
    std::function<void(const std::string& release)> make;  // spoils a copy of a good release
    std::vector<std::string> more;                          // further options
    std::string message;
  };
  const std::string outside = Dir("outside.txt");
  Write(outside, "outside");
  const std::vector<Case> cases = {
      {"version.ini at the top", [](const std::string& r) { Write(r + "/version.ini", "[Version]\n"); }, {},
       "release file \"version.ini\" belongs to each installation"},
      {"preupdate.txt at the top", [](const std::string& r) { Write(r + "/preupdate.txt", ""); }, {},
       "release file \"preupdate.txt\" belongs to each installation"},
      // In any letter case, as updaters refuse it: the rule is the updater's own.
      {"Version.INI at the top", [](const std::string& r) { Write(r + "/Version.INI", "[Version]\n"); }, {},
       "release file \"Version.INI\" belongs to each installation"},
      // The updater's own folder, where it keeps the previous version: a release that planted
      // files there would choose what a rollback puts back. Refused whole, in any letter case,
      // and as a link too; the same name deeper down is an ordinary folder (the base release).
      {"the updater's folder at the top",
       [](const std::string& r) { Write(r + "/.velquin-update/previous/files/bin/app", "planted"); }, {},
       "release file \".velquin-update\" belongs to each installation"},
      {"the updater's folder in another letter case",
       [](const std::string& r) { Write(r + "/.Velquin-UPDATE/record", "x"); }, {},
       "release file \".Velquin-UPDATE\" belongs to each installation"},
      {"a link in the updater's folder's place",
       [](const std::string& r) { fs::create_directory_symlink("bin", r + "/.velquin-update"); }, {},
       "release file \".velquin-update\" belongs to each installation"},
      {"the updater's folder with --follow-links",
       [](const std::string& r) { Write(r + "/.velquin-update/x", "x"); }, {"--follow-links"},
       "release file \".velquin-update\" belongs to each installation"},
      {"a set-user-id file", [](const std::string& r) { Write(r + "/bin/su", "x", fs::perms(04755)); }, {},
       "release file \"bin/su\" has a set-id or sticky bit (mode 4755)"},
      {"a sticky file", [](const std::string& r) { Write(r + "/bin/st", "x", fs::perms(01644)); }, {},
       "release file \"bin/st\" has a set-id or sticky bit (mode 1644)"},
      {"a link leaving the release",
       [&](const std::string& r) { fs::create_symlink("../../outside.txt", r + "/bin/out"); }, {},
       "release file \"bin/out\" is a link to ../../outside.txt, which leaves the release"},
      {"an absolute link", [](const std::string& r) { fs::create_symlink("/etc/hostname", r + "/host"); }, {},
       "release file \"host\" is a link to the absolute path /etc/hostname"},
      {"a dangling link", [](const std::string& r) { fs::create_symlink("nothing", r + "/bin/gone"); }, {},
       "release file \"bin/gone\" is a link to nothing, which does not exist"},
      {"a dangling link with --follow-links",
       [](const std::string& r) { fs::create_symlink("nothing", r + "/bin/gone"); }, {"--follow-links"},
       "release file \"bin/gone\" is a link to nothing, which does not exist"},
      // Two links each harmless alone, one climbing after passing through the other:
      // installations refuse the second, so the release is refused too, even where the pair
      // stays inside on this disk.
      {"a link climbing through another link",
       [](const std::string& r) {
         fs::create_directories(r + "/sub/deeper");
         Write(r + "/sub/bin/app", "app");
         fs::create_directory_symlink("sub/deeper", r + "/lib");
         fs::create_symlink("lib/../bin/app", r + "/through");
       }, {},
       "release file \"through\" is a link to lib/../bin/app, which climbs (..) after the link lib"},
      {"a loop of directory links with --follow-links",
       [](const std::string& r) { fs::create_directory_symlink("..", r + "/bin/up"); }, {"--follow-links"},
       "release file \"bin/up\" is a link to .., a directory that contains the link itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string release = Release("spoiled", {{"bin/app", "app 1.1"},
                                                    {"sub/version.ini", "fine below the top"},
                                                    {"sub/.velquin-update/x", "fine below the top"}});
    c.make(release);
    std::vector<std::string> args{"build", "--release", release, "--version", "1.1", "--out", Server()};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const test::ToolRun run = Publish(args);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("velquin-publish: " + c.message), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nothing published"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(Server() + "/version.xml"), manifest);
    EXPECT_FALSE(fs::exists(Server() + "/1.1"));
  }

  const std::string release = Release("good", {{"bin/app", "app 1.1"}});
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  } calls[] = {
      {{"set", Server(), "--pre-version", "3.0"}, 1, "velquin-publish: 3.0/: directory missing (PreVersion)\n"},
      {{"set", Server(), "--main-version", "1.1"}, 1, "velquin-publish: 1.1/: directory missing\n"},
      {{"set", Server(), "--gray-notes", Notes("x")}, 1, "--gray-notes: the manifest offers no such version"},
      {{"build", "--release", release, "--version", "1.1", "--out", Server(), "--channel", "gray",
        "--gray-version", "1.1"}, 2, "leave out --gray-version"},
      {{"build", "--release", release, "--version", "1.1", "--out", Server(), "--channel", "blue"}, 2,
       "--channel: \"blue\" is not main, gray or pre"},
      {{"build", "--release", release, "--version", "1.1", "--out", Dir("empty-server"), "--channel", "gray"}, 1,
       "build the main release first"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.message);
    const test::ToolRun run = Publish(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(Server() + "/version.xml"), manifest);
    EXPECT_FALSE(fs::exists(Server() + "/1.1"));
  }

  // --force writes it anyway; the pre-release then has no list of its own, and check fails.
  const test::ToolRun forced = Publish({"set", Server(), "--pre-version", "3.0", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.output;
  ManifestDoc m(Server());
  EXPECT_EQ(m.Setting("PreVersion"), "3.0");
  EXPECT_EQ(m.Layout(), (std::vector<std::string>{"Setting", "Log", "Files"}));
  const test::ToolRun check = Publish({"check", Server()});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_NE(check.output.find("3.0/: directory missing (PreVersion)\n"), std::string::npos) << check.output;
}

// Check reads a mode attribute by the updater's own rule: every text an updater installs as
// permission bits check takes, and every text an updater refuses the entry for check reports,
// in the same words. ("00644" was taken by updaters and refused by check before the rule was
// written once.) The updater's verdict is its own reading of the same manifest.
TEST_F(Channels, CheckAndTheUpdaterReadModesAlike) {
  Build(Release("r1", {{"plain.txt", "plain"}}), "1.0");
  const std::string model = ReadFile(Server() + "/version.xml");
  const std::string name = "name=\"plain.txt\"";
  for (const std::string text : {"644", "0644", "00644", "0000000644", "1644", "4755", "", "8", "64 4", "-644", "0x1a4"}) {
    SCOPED_TRACE("mode=\"" + text + "\"");
    std::string xml = model;
    xml.replace(xml.find(name), name.size(), name + " mode=\"" + text + "\"");
    WriteManifestByHand(Server(), xml);
    pugi::xml_document doc;
    ASSERT_TRUE(LoadManifest(xml, doc));
    const auto items = LoadManifestEntries(FindForVersion(doc, schema::kFiles, "1.0"));
    ASSERT_EQ(items.size(), 1u);
    const bool updaterTakes = CheckEntryKind(*items[0]) == EntryRefusal::None;
    const test::ToolRun check = Publish({"check", Server()});
    EXPECT_EQ(check.exitCode, updaterTakes ? 0 : 1) << check.output;
    if (!updaterTakes) {
      EXPECT_EQ(check.output.rfind("plain.txt: mode \"" + text + "\" is not permission bits (octal, at most 777)\n", 0), 0u)
          << check.output;
    }
  }
}

TEST_F(Channels, CheckCatchesATamperedPerVersionList) {
  Build(Release("r20", k20), "2.0");
  const std::string r21 = Release("r21", k21);
  fs::create_symlink("app", r21 + "/bin/app-link");
  Build(r21, "2.1", {"--channel", "gray", "--gray-max", "100"});
  const std::string model = Dir("model");
  fs::copy(Server(), model, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  auto editManifest = [](const std::string& server, const std::string& from, const std::string& to) {
    std::string xml = ReadFile(server + "/version.xml");
    const size_t at = xml.rfind(from);  // the last: the gray version's list
    ASSERT_NE(at, std::string::npos) << from;
    test::WriteFile(server + "/version.xml", xml.replace(at, from.size(), to));
  };
  const std::string removedOpen = "<Removed version=\"2.1\">";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a hash in the gray list",
       [&](const std::string& s) { editManifest(s, test::Md5HexOfBytes("helper 2.1"), test::Md5HexOfBytes("evil")); },
       "2.1/bin/helper: MD5 "},
      {"a file of the gray version changed on the server",
       [](const std::string& s) { test::WriteFile(s + "/2.1/bin/app", "app 2.X"); }, "2.1/bin/app: MD5 "},
      {"the gray version's directory gone", [](const std::string& s) { fs::remove_all(s + "/2.1"); },
       "2.1/: directory missing (GrayVersion)"},
      {"a link out of the install directory",
       [&](const std::string& s) { editManifest(s, "link=\"app\"", "link=\"../../etc/passwd\""); },
       "list of 2.1: bin/app-link: link \"../../etc/passwd\" is not a relative path that stays inside"},
      {"a link to a name the list lacks",
       [&](const std::string& s) { editManifest(s, "link=\"app\"", "link=\"nothing\""); },
       "list of 2.1: bin/app-link: link \"nothing\" names bin/nothing, which the list does not hold"},
      {"a link entry with a hash",
       [&](const std::string& s) { editManifest(s, "link=\"app\"", "link=\"app\" hash=\"x\""); },
       "list of 2.1: bin/app-link: a link entry lists a hash, size or mode"},
      {"the copy beside a link gone", [](const std::string& s) { fs::remove(s + "/2.1/bin/app-link"); },
       "2.1/bin/app-link: missing (the copy updaters without links install)"},
      {"a bad mode", [&](const std::string& s) { editManifest(s, "size=\"10\"", "size=\"10\" mode=\"4755\""); },
       "list of 2.1: bin/helper: mode \"4755\" is not permission bits"},
      {"version.ini listed",
       [&](const std::string& s) {
         editManifest(s, "<File name=\"bin/app\"", "<File name=\"version.ini\" hash=\"" +
                                                     test::Md5HexOfBytes("") + "\" size=\"0\" /><File name=\"bin/app\"");
       },
       "list of 2.1: version.ini: belongs to each installation"},
      {"preupdate.txt in an offered version's directory",
       [](const std::string& s) { test::WriteFile(s + "/2.0/preupdate.txt", ""); },
       "2.0/preupdate.txt: on the server, but it belongs to each installation"},
      {"an unsafe removal",
       [&](const std::string& s) { editManifest(s, removedOpen, removedOpen + "<File name=\"../x\" hash=\"" + test::Md5HexOfBytes("") + "\"/>"); },
       "Removed of 2.1: ../x: unsafe name"},
      {"a removal of version.ini",
       [&](const std::string& s) { editManifest(s, removedOpen, removedOpen + "<File name=\"version.ini\" hash=\"" + test::Md5HexOfBytes("") + "\"/>"); },
       "Removed of 2.1: version.ini: belongs to each installation"},
      {"a removal the list still holds",
       [&](const std::string& s) { editManifest(s, removedOpen, removedOpen + "<File name=\"bin/app\" hash=\"" + test::Md5HexOfBytes("") + "\"/>"); },
       "Removed of 2.1: bin/app: also in the file list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Server());
    fs::copy(model, Server(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ExpectCheckOk("3 files in 2.0; 4 files in 2.1");
    c.damage(Server());
    const test::ToolRun run = Publish({"check", Server()});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(("\n" + run.output).find("\n" + c.line), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace velquin
