// What a release holds beyond plain files, through the real velquin-update without a window
// (--check and --apply) against a real nginx: a file list and notes per offered version,
// permissions, symbolic links, files a release dropped, and the files an installation keeps
// for itself. The manifests are written by hand, so each row shows exactly what it tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Digest.h"
#include "support/Headless.h"
#include "support/Process.h"
#include "support/Servers.h"
#include "support/SiteFixture.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;

const std::string kDownloadFailed = "下载资源失败";

std::string Quoted(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '"' ? std::string("&quot;") : std::string(1, c);
  return out;
}

// The permission bits of the path itself (a link is not followed); -1 when it is missing.
int ModeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// The link's target; empty when the path is no link.
std::string LinkOf(const std::string& path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return {};
  return fs::read_symlink(path, error).string();
}

// Sets the process's umask for a scope: the updater started in it inherits it.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : m_old(umask(mask)) {}
  ~UmaskScope() { umask(m_old); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t m_old;
};

class ReleaseContentTest : public test::SiteFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    NextSite("content");
    NewInstallation("app", "1.0");
  }

  // An installation at `version` in m_dir/<name>/ with the program the update starts.
  void NewInstallation(const std::string& name, const std::string& version,
                       const std::string& iniExtra = "") {
    m_install = m_dir.Path() + "/" + name + "/";
    fs::remove_all(m_install);
    WriteVersionIni(version, iniExtra);
    WriteProgram();
  }

  // A file entry whose bytes the server has under the version's directory; attributes are
  // added as written ("mode='755'").
  std::string File(const std::string& version, const std::string& name, const std::string& bytes,
                   const std::string& attributes = "") const {
    test::WriteFile(SiteDir() + version + "/" + name, bytes);
    return "<File name=\"" + Quoted(name) + "\" hash=\"" + test::Md5HexOfBytes(bytes) +
           "\" size=\"" + std::to_string(bytes.size()) + "\" " + attributes + "/>";
  }
  static std::string Link(const std::string& name, const std::string& target) {
    return "<File name=\"" + Quoted(name) + "\" link=\"" + Quoted(target) + "\"/>";
  }
  // An entry of a Removed list: a file that held these bytes.
  static std::string Gone(const std::string& name, const std::string& bytes) {
    return "<File name=\"" + Quoted(name) + "\" hash=\"" + test::Md5HexOfBytes(bytes) + "\"/>";
  }

  // version.xml with main version 2.0 (or `settings`) and these elements after Setting.
  void Manifest(const std::string& elements, const std::string& settings = "") const {
    test::WriteFile(SiteDir() + "version.xml",
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting>" +
              (settings.empty() ? "<MainVersion>2.0</MainVersion>" : settings) + "</Setting>" +
              elements + "</Update>");
  }

  std::string Version() const { return ReadFile(m_install + "version.ini"); }
};

// The newcomer's gray release: 2.0 is the main version and 2.1 is gray. A 1.0 installation
// outside the gray range gets 2.0 with 2.0's list and notes, an installation inside it gets
// 2.1's, and one that asks for pre-releases gets 3.0's; each whole, with no error.
TEST_F(ReleaseContentTest, EachOfferedVersionGetsItsOwnFilesAndNotes) {
  const std::string common = std::string(1000, 'c');
  Manifest("<Log>notes of 2.0</Log><Files>" + File("2.0", "a.txt", "a of 2.0") +
               File("2.0", "common.bin", common) + "</Files>"
               "<Log version=\"2.1\">notes of 2.1</Log><Files version=\"2.1\">" +
               File("2.1", "a.txt", "a of 2.1") + File("2.1", "common.bin", common) +
               File("2.1", "lib/new-in-2.1.so", "only 2.1") + "</Files>"
               "<Log version=\"3.0\">notes of 3.0</Log><Files version=\"3.0\">" +
               File("3.0", "a.txt", "a of 3.0") + File("3.0", "beta.txt", "beta") + "</Files>",
           "<MainVersion>2.0</MainVersion><GrayVersion>2.1</GrayVersion><GrayMin>10</GrayMin>"
           "<GrayMax>20</GrayMax><PreVersion>3.0</PreVersion>");
  const struct {
    const char* name;
    const char* installed;
    const char* iniExtra;
    bool preMarker;
    std::string offered;
    std::string channel;
    std::vector<std::pair<std::string, std::string>> files;  // what the update leaves
    std::vector<std::string> absent;
    int downloads;
    size_t bytes;
  } cases[] = {
      {"1.0 outside the gray range", "1.0", "", false, "2.0", "main",
       {{"a.txt", "a of 2.0"}, {"common.bin", common}}, {"lib"}, 2, 8 + 1000},
      {"1.0 inside the gray range", "1.0", "GrayID=15\n", false, "2.1", "gray",
       {{"a.txt", "a of 2.1"}, {"common.bin", common}, {"lib/new-in-2.1.so", "only 2.1"}}, {},
       3, 8 + 1000 + 8},
      {"2.0 inside the gray range", "2.0", "GrayID=15\n", false, "2.1", "gray",
       {{"a.txt", "a of 2.1"}, {"common.bin", common}, {"lib/new-in-2.1.so", "only 2.1"}}, {},
       2, 8 + 8},
      {"2.0 asking for pre-releases", "2.0", "", true, "3.0", "pre",
       {{"a.txt", "a of 3.0"}, {"beta.txt", "beta"}}, {"lib"}, 2, 8 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstallation(c.name, c.installed, c.iniExtra);
    if (std::string(c.installed) == "2.0") {
      // What 2.0 installed: its own a.txt, and the file 2.1 keeps as it is.
      test::WriteFile(m_install + "a.txt", "a of 2.0");
      test::WriteFile(m_install + "common.bin", common);
    }
    if (c.preMarker) test::WriteFile(m_install + "preupdate.txt", "");
    const test::HeadlessRun check = Run("--check");
    EXPECT_EQ(check.exitCode, 10) << check.err;
    const std::string expected = "{\"schema\":1,\"installed\":\"" + std::string(c.installed) +
                             "\",\"offered\":\"" + c.offered + "\",\"channel\":\"" + c.channel +
                             "\",\"downgrade\":false,\"notes\":\"notes of " + c.offered + "\",\"files\":" +
                             std::to_string(c.downloads) +
                             ",\"download_bytes\":" + std::to_string(c.bytes) +
                             ",\"mirrors\":[],\"previous\":null,\"withheld\":[],\"verified\":false,\"fetch\":[";
    EXPECT_EQ(check.out.rfind(expected, 0), 0u) << check.out;
    // One object in the list for each file to download.
    size_t listed = 0;
    for (size_t at = check.out.find("\"by\":"); at != std::string::npos; at = check.out.find("\"by\":", at + 1)) ++listed;
    EXPECT_EQ(listed, static_cast<size_t>(c.downloads)) << check.out;
    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 0) << apply.err;
    EXPECT_EQ(apply.err.find(kDownloadFailed), std::string::npos) << apply.err;
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(ReadFile(m_install + name), bytes) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(m_install + name)) << name;
    EXPECT_EQ(Version(), "[Version]\nversion=" + c.offered + "\n" + c.iniExtra);
  }
}

// A listed mode is the file's exactly, whatever the umask; without one, the updater's own rule
// applies. A file whose content is right but whose mode is not comes again.
TEST_F(ReleaseContentTest, AListedModeIsTheInstalledFilesExactly) {
  test::WriteFile(m_install + "bin/tool", "tool");  // right content, mode to change
  fs::permissions(m_install + "bin/tool", fs::perms(0644));
  test::WriteFile(m_install + "private.conf", "old conf");
  fs::permissions(m_install + "private.conf", fs::perms(0644));
  test::WriteFile(m_install + "same.txt", "same");  // right content and mode: untouched
  fs::permissions(m_install + "same.txt", fs::perms(0640));
  Manifest("<Log>n</Log><Files>" + File("2.0", "bin/helper", "#!/bin/sh\n", "mode=\"755\"") +
           File("2.0", "bin/tool", "tool", "mode=\"0755\"") +
           File("2.0", "private.conf", "new conf", "mode=\"600\"") +
           File("2.0", "same.txt", "same", "mode=\"640\"") + File("2.0", "plain.txt", "plain") +
           "</Files>");
  // A umask that would take every bit but the owner's from a file made the usual way.
  const UmaskScope mask(077);
  const test::HeadlessRun check = Run("--check");
  EXPECT_EQ(check.exitCode, 10) << check.err;
  EXPECT_NE(check.out.find("\"files\":4,\"download_bytes\":27,\"mirrors\":[]"), std::string::npos)
      << check.out;
  const test::HeadlessRun apply = Run("--apply");
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_EQ(ModeOf(m_install + "bin/helper"), 0755);
  EXPECT_EQ(ReadFile(m_install + "bin/helper"), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(m_install + "bin/tool"), 0755);
  EXPECT_EQ(ModeOf(m_install + "private.conf"), 0600);
  EXPECT_EQ(ReadFile(m_install + "private.conf"), "new conf");
  EXPECT_EQ(ModeOf(m_install + "same.txt"), 0640);
  EXPECT_EQ(ModeOf(m_install + "plain.txt"), 0644);  // today's rule, as before
  EXPECT_NE(apply.err.find("(4 files downloaded)"), std::string::npos) << apply.err;
  EXPECT_EQ(Version(), "[Version]\nversion=2.0\n");
}

// A mode beyond plain permissions (set-id, sticky) or not octal refuses its entry as an
// unsafe name does: the entry is not installed and the update is not recorded.
TEST_F(ReleaseContentTest, AModeWithSpecialBitsOrNotOctalIsRefused) {
  for (const char* mode : {"4755", "2755", "1777", "rwxr-xr-x", ""}) {
    SCOPED_TRACE(mode);
    NewInstallation("app", "1.0");
    Manifest("<Log>n</Log><Files>" + File("2.0", "bin/su", "x", "mode=\"" + std::string(mode) + "\"") +
             File("2.0", "a.txt", "a") + "</Files>");
    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 3) << apply.err;
    EXPECT_NE(apply.err.find(kDownloadFailed), std::string::npos) << apply.err;
    EXPECT_NE(apply.err.find("bin/su: refused: the mode"), std::string::npos) << apply.err;
    EXPECT_FALSE(fs::exists(m_install + "bin/su"));
    EXPECT_EQ(Version(), "[Version]\nversion=1.0\n");
  }
}

// A library chain, a file that becomes a link and a link that becomes a file, a link to a
// directory, a link already right (left alone), and links in the way that lead out of the
// installation, which are replaced and never followed.
TEST_F(ReleaseContentTest, LinksAreMadeReplacedAndNeverFollowed) {
  const std::string outside = m_dir.Path() + "/outside.txt";
  test::WriteFile(outside, "not the updater's");
  test::WriteFile(m_install + "lib/libfoo.so.1", "an older updater's copy");  // becomes a link
  fs::create_symlink("libfoo.so.1", m_install + "lib/libold.so");  // becomes a file
  fs::create_symlink(outside, m_install + "lib/libbar.so");        // in the way of a link
  fs::create_symlink(outside, m_install + "data.txt");             // in the way of a file
  fs::create_symlink("lib", m_install + "right");                  // already right
  struct stat before {};
  ASSERT_EQ(lstat((m_install + "right").c_str(), &before), 0);
  const std::string library(3000, 'L');
  Manifest("<Log>n</Log><Files>" + File("2.0", "lib/libfoo.so.1.2", library) +
           Link("lib/libfoo.so.1", "libfoo.so.1.2") + Link("lib/libfoo.so", "libfoo.so.1") +
           File("2.0", "lib/libold.so", "a file now") + Link("lib/libbar.so", "../lib/libfoo.so") +
           File("2.0", "data.txt", "data") + Link("plugins", "lib") + Link("right", "lib") +
           Link("new/deep/link", "../../lib/libfoo.so") + "</Files>");
  const test::HeadlessRun check = Run("--check");
  EXPECT_EQ(check.exitCode, 10) << check.err;
  // Links download nothing: only the three files count.
  EXPECT_NE(check.out.find("\"files\":3,\"download_bytes\":3014,\"mirrors\":[]"), std::string::npos)
      << check.out;
  EXPECT_FALSE(fs::exists(m_install + "new")) << "a check makes nothing";
  const test::HeadlessRun apply = Run("--apply");
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_NE(apply.err.find("(3 files downloaded)"), std::string::npos) << apply.err;
  EXPECT_EQ(LinkOf(m_install + "lib/libfoo.so.1"), "libfoo.so.1.2");
  EXPECT_EQ(LinkOf(m_install + "lib/libfoo.so"), "libfoo.so.1");
  EXPECT_EQ(ReadFile(m_install + "lib/libfoo.so"), library);  // the chain resolves
  EXPECT_EQ(LinkOf(m_install + "lib/libold.so"), "");
  EXPECT_EQ(ReadFile(m_install + "lib/libold.so"), "a file now");
  EXPECT_EQ(LinkOf(m_install + "lib/libbar.so"), "../lib/libfoo.so");
  EXPECT_EQ(LinkOf(m_install + "data.txt"), "");
  EXPECT_EQ(ReadFile(m_install + "data.txt"), "data");
  EXPECT_EQ(ReadFile(outside), "not the updater's");
  EXPECT_EQ(LinkOf(m_install + "plugins"), "lib");
  EXPECT_EQ(ReadFile(m_install + "plugins/libfoo.so.1.2"), library);
  struct stat after {};
  ASSERT_EQ(lstat((m_install + "right").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a right link is left alone";
  EXPECT_EQ(LinkOf(m_install + "new/deep/link"), "../../lib/libfoo.so");
  EXPECT_EQ(ReadFile(m_install + "new/deep/link"), library);
  for (const char* temp : {"lib/libfoo.so.bak", "plugins.bak", "right.bak"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_install + temp))) << temp;
  }
  EXPECT_EQ(Version(), "[Version]\nversion=2.0\n");
  // Once applied, nothing is left to do.
  const test::HeadlessRun again = Run("--check");
  EXPECT_EQ(again.exitCode, 0) << again.err;
}

// A link whose target leaves the install directory is refused like an unsafe name; so is an
// empty target.
TEST_F(ReleaseContentTest, ALinkLeavingTheInstallDirectoryIsRefused) {
  for (const std::string target : {"/etc/hostname", "../../etc/hostname", "../../x", "sub/../../../x", ""}) {
    SCOPED_TRACE(target);
    NewInstallation("app", "1.0");
    Manifest("<Log>n</Log><Files>" + Link("lib/escape", target) + File("2.0", "a.txt", "a") +
             "</Files>");
    const test::HeadlessRun check = Run("--check");
    EXPECT_EQ(check.exitCode, 3) << check.err;
    EXPECT_NE(check.err.find("lib/escape: refused: the link's target"), std::string::npos)
        << check.err;
    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 3) << apply.err;
    EXPECT_NE(apply.err.find(kDownloadFailed), std::string::npos) << apply.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_install + "lib/escape")));
    EXPECT_EQ(Version(), "[Version]\nversion=1.0\n");
  }
}

// Two links each harmless alone leave the install directory together when one's target
// climbs after passing through the other: the second is refused, the first made, and nothing
// outside is reached through what the update made.
TEST_F(ReleaseContentTest, ALinkClimbingThroughAnotherLinkOfTheReleaseIsRefused) {
  test::WriteFile(m_dir.Path() + "/outside/secret", "secret");
  const struct {
    std::string first, firstTarget, second, secondTarget;
  } cases[] = {
      {"a/b/up", "../..", "esc", "a/b/up/../outside/secret"},
      {"top", ".", "e/x", "../top/../outside/secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second + " -> " + c.secondTarget);
    NewInstallation("app", "1.0");
    Manifest("<Log>n</Log><Files>" + Link(c.first, c.firstTarget) +
             Link(c.second, c.secondTarget) + File("2.0", "a.txt", "a") + "</Files>");
    const test::HeadlessRun check = Run("--check");
    EXPECT_EQ(check.exitCode, 3) << check.err;
    // The reason is the same words for every such link, so that a million of them are
    // reported as one count; the name says which.
    EXPECT_NE(check.err.find(c.second + ": refused: its target climbs (..) after passing "
                                        "through another link of the release"),
              std::string::npos)
        << check.err;
    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 3) << apply.err;
    EXPECT_NE(apply.err.find(kDownloadFailed), std::string::npos) << apply.err;
    EXPECT_EQ(LinkOf(m_install + c.first), c.firstTarget);
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_install + c.second)));
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "a");
    EXPECT_EQ(Version(), "[Version]\nversion=1.0\n");
    EXPECT_EQ(ReadFile(m_dir.Path() + "/outside/secret"), "secret");
  }
}

// A NAME.bak of the user's own (no mark of the updater's on it, no record of a kept download
// beside it) is never removed: the entry fails, whether its download fails or would have
// worked, and the rest of the update goes in. What an earlier run left there (marked) goes.
TEST_F(ReleaseContentTest, AUsersOwnBakFileIsNeverRemoved) {
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served ? "the file is served" : "the file is missing on the server");
    NewInstallation("app", "1.0");
    test::WriteFile(m_install + "a.txt", "old a");
    test::WriteFile(m_install + "a.txt.bak", "the user's own backup");
    Manifest("<Log>n</Log><Files>" + File("2.0", "a.txt", "new a") +
             File("2.0", "b.txt", "new b") + "</Files>");
    if (!served) fs::remove(SiteDir() + "2.0/a.txt");
    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 3) << apply.err;
    EXPECT_NE(apply.err.find(kDownloadFailed), std::string::npos) << apply.err;
    EXPECT_EQ(ReadFile(m_install + "a.txt.bak"), "the user's own backup");
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "old a");
    EXPECT_EQ(ReadFile(m_install + "b.txt"), "new b");
    EXPECT_EQ(Version(), "[Version]\nversion=1.0\n");
  }
  // The same name left by a run that was cut short carries the updater's mark: it goes.
  ASSERT_EQ(setxattr((m_install + "a.txt.bak").c_str(), "user.velquin-update", "temporary", 9, 0),
            0);
  File("2.0", "a.txt", "new a");
  const test::HeadlessRun apply = Run("--apply");
  EXPECT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a");
  EXPECT_FALSE(fs::exists(m_install + "a.txt.bak"));
  EXPECT_EQ(Version(), "[Version]\nversion=2.0\n");
}

// After a complete update the files the release dropped go when they still hold the
// release's bytes, and the directories this leaves empty go with them; a changed file, a
// link, a directory, a name outside and the installation's own files stay.
TEST_F(ReleaseContentTest, DroppedFilesAreRemovedAfterACompleteUpdateOnly) {
  const std::string outside = m_dir.Path() + "/outside.txt";
  const auto install = [&] {
    test::WriteFile(outside, "old");
    test::WriteFile(m_install + "plugins/old.so", "old");
    test::WriteFile(m_install + "plugins/sub/deep.so", "deep");
    test::WriteFile(m_install + "shared/x.so", "x");
    test::WriteFile(m_install + "shared/mine.txt", "the user's");
    test::WriteFile(m_install + "edited.txt", "changed by the user");
    test::WriteFile(m_install + "target.txt", "old");
    fs::create_symlink("target.txt", m_install + "link.so");
    fs::create_directories(m_install + "dir.so");
    test::WriteFile(m_install + "kept-by-release.txt", "old");
  };
  const std::string removed =
      "<Removed>" + Gone("plugins/old.so", "old") + Gone("plugins\\sub\\deep.so", "deep") +
      Gone("shared/x.so", "x") + Gone("edited.txt", "as released") + Gone("link.so", "old") +
      Gone("dir.so", "") + Gone("../outside.txt", "old") + Gone("version.ini", "") +
      Gone("kept-by-release.txt", "old") + Gone("missing.txt", "m") +
      "<File name=\"target.txt\"/></Removed>";

  // An update that fails (a file missing on the server) removes nothing.
  install();
  Manifest("<Log>n</Log><Files>" + File("2.0", "a.txt", "a") +
           "<File name=\"missing.bin\" hash=\"" + test::Md5HexOfBytes("m") + "\" size=\"1\"/>" +
           "</Files>" + removed);
  const test::HeadlessRun failed = Run("--apply");
  EXPECT_EQ(failed.exitCode, 3) << failed.err;
  EXPECT_EQ(ReadFile(m_install + "plugins/old.so"), "old");
  EXPECT_EQ(ReadFile(m_install + "shared/x.so"), "x");

  Manifest("<Log>n</Log><Files>" + File("2.0", "a.txt", "a") +
           File("2.0", "kept-by-release.txt", "old") + "</Files>" + removed);
  // Nothing to download: a.txt came with the failed run.
  const test::HeadlessRun check = Run("--check");
  EXPECT_EQ(check.exitCode, 10) << check.err;
  EXPECT_NE(check.out.find("\"files\":0,\"download_bytes\":0,\"mirrors\":[]"), std::string::npos) << check.out;
  const test::HeadlessRun apply = Run("--apply");
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_EQ(apply.err.find(kDownloadFailed), std::string::npos) << apply.err;
  EXPECT_FALSE(fs::exists(m_install + "plugins")) << "emptied directories go, up to the top";
  EXPECT_FALSE(fs::exists(m_install + "shared/x.so"));
  EXPECT_EQ(ReadFile(m_install + "shared/mine.txt"), "the user's");
  EXPECT_EQ(ReadFile(m_install + "edited.txt"), "changed by the user");
  EXPECT_EQ(LinkOf(m_install + "link.so"), "target.txt");
  EXPECT_TRUE(fs::is_directory(m_install + "dir.so"));
  EXPECT_EQ(ReadFile(outside), "old");
  EXPECT_EQ(ReadFile(m_install + "kept-by-release.txt"), "old");
  EXPECT_EQ(ReadFile(m_install + "target.txt"), "old") << "no hash, no removal";
  EXPECT_TRUE(fs::is_directory(m_install));
  EXPECT_EQ(Version(), "[Version]\nversion=2.0\n");
  const std::string log = Log();
  EXPECT_NE(log.find("removed file plugins/old.so: removed"), std::string::npos) << log;
  EXPECT_NE(log.find("removed file edited.txt: kept"), std::string::npos) << log;
  EXPECT_NE(log.find("removed file ../outside.txt: refused"), std::string::npos) << log;
  EXPECT_NE(log.find("removed file version.ini: refused"), std::string::npos) << log;
}

// version.ini and preupdate.txt belong to each installation: a release that lists them (in
// any letter case) is refused for those entries, and the installation's own stay as they are.
TEST_F(ReleaseContentTest, TheInstallationsOwnFilesAreRefusedInARelease) {
  const struct {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"version.ini", "[Version]\nversion=9.9\n"},
      {"./VERSION.INI", "[Version]\nversion=9.9\n"},
      {"preupdate.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstallation("app", "1.0", "GrayID=15\n");
    Manifest("<Log>n</Log><Files>" + File("2.0", "a.txt", "a") + File("2.0", c.name, c.bytes) +
             "</Files>");
    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 3) << apply.err;
    EXPECT_NE(apply.err.find(std::string(c.name) + ": refused: version.ini and preupdate.txt"),
              std::string::npos)
        << apply.err;
    EXPECT_EQ(Version(), "[Version]\nversion=1.0\nGrayID=15\n");
    EXPECT_FALSE(fs::exists(m_install + "preupdate.txt"));
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "a") << "the other entries are installed";
  }
}

}  // namespace
}  // namespace velquin
