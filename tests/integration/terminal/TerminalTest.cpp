// The terminal face: the real velquin-update with --check and --apply against a real nginx,
// started with no display at all (DISPLAY and WAYLAND_DISPLAY removed from its environment).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/ValueForms.h"
#include "support/Desktop.h"
#include "support/Digest.h"
#include "support/Headless.h"
#include "support/Process.h"
#include "support/Release.h"
#include "support/Servers.h"
#include "support/SiteFixture.h"
#include "support/Tmpfs.h"
#include "support/Tool.h"
#include "support/UpdateInvariant.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;

const std::string kUpdater = VELQUIN_BINARY_DIR "/velquin-update";

using RunResult = test::HeadlessRun;

class TerminalTest : public test::SiteFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    m_install = m_dir.Path() + "/app dir/";
    NextSite("term");
    WriteProgram();
  }

  // version.xml with the given settings and notes; the files go into `version`'s directory.
  void Publish(const std::string& version, const std::vector<test::ServedFile>& files,
               const std::string& settings = "", const std::string& notes = "notes") {
    test::PublishRelease(SiteDir(), version, files, settings, notes);
  }
};

TEST_F(TerminalTest, CheckPrintsTheChoiceOfEverySelectionCase) {
  struct Case {
    std::string name;
    std::string ini;  // empty: no version.ini
    bool preMarker;
    std::string settings;
    int exitCode;
    std::string installed, offered, channel;
  };
  const Case cases[] = {
      {"MainNewer", "[Version]\nversion=1.0.2.7\n", false, "<MainVersion>1.0.3.0</MainVersion>", 10,
       "1.0.2.7", "1.0.3.0", "main"},
      {"NoVersionIni", "", false, "<MainVersion>1.0</MainVersion>", 10, "0.0.0.0", "1.0", "main"},
      {"NothingNewer", "[Version]\nversion=2.0\n", false, "<MainVersion>2.0</MainVersion>", 0, "2.0",
       "", "none"},
      {"GrayInRange", "[Version]\nversion=1.0\nGrayID=42\n", false,
       "<MainVersion>1.0</MainVersion><GrayVersion>1.1</GrayVersion><GrayMin>40</GrayMin>"
       "<GrayMax>50</GrayMax>",
       10, "1.0", "1.1", "gray"},
      {"GrayOutOfRangeGetsMain", "[Version]\nversion=1.0\nGrayID=60\n", false,
       "<MainVersion>1.2</MainVersion><GrayVersion>1.3</GrayVersion><GrayMin>40</GrayMin>"
       "<GrayMax>50</GrayMax>",
       10, "1.0", "1.2", "main"},
      {"PreWithMarker", "[Version]\nversion=1.0\n", true,
       "<MainVersion>1.1</MainVersion><PreVersion>1.5</PreVersion>", 10, "1.0", "1.5", "pre"},
      {"PreWithoutMarkerGetsMain", "[Version]\nversion=1.0\n", false,
       "<MainVersion>1.1</MainVersion><PreVersion>1.5</PreVersion>", 10, "1.0", "1.1", "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m_install + "version.ini");
    fs::remove(m_install + "preupdate.txt");
    if (!c.ini.empty()) test::WriteFile(m_install + "version.ini", c.ini);
    if (c.preMarker) test::WriteFile(m_install + "preupdate.txt", "");
    // Two files, one of them already installed: only the other would be downloaded.
    const std::string version = c.offered.empty() ? "2.0" : c.offered;
    Publish(version, {{"a.txt", "new a"}, {"lib/b.bin", std::string(1000, 'b')}}, c.settings,
            "Fixed \"quotes\"\nand a\ttab");
    test::WriteFile(m_install + "a.txt", "new a");
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    invariant.Allow("started.txt");
    const RunResult run = Updater({"--check", "--url=" + SiteUrl(), "--path=" + m_install});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const bool offered = c.exitCode == 10;
    const std::string expected =
        "{\"schema\":1,\"installed\":\"" + c.installed + "\",\"offered\":\"" + c.offered +
        "\",\"channel\":\"" + c.channel +
        "\",\"downgrade\":false,\"notes\":" + (offered ? "\"Fixed \\\"quotes\\\"\\nand a\\ttab\"" : "null") +
        ",\"files\":" + (offered ? "1" : "0") +
        ",\"download_bytes\":" + (offered ? "1000" : "0") +
        ",\"mirrors\":[],\"previous\":null,\"withheld\":[],\"verified\":false,\"fetch\":[" +
        (offered ? "{\"name\":\"lib/b.bin\",\"bytes\":1000,\"by\":\"whole\"}" : "") + "]}\n";
    EXPECT_EQ(run.out, expected);
    // A check changes nothing: not even the directory of a file it would download.
    EXPECT_FALSE(fs::exists(m_install + "lib"));
    EXPECT_EQ(invariant.Check(), 0);
  }
}

// A check that fails says so on stdout too, as one JSON object, so that a script needs to read
// only stdout: the first error's kind and code (those of the window's boxes), its title and
// explanation as stderr prints them, and the detail naming the URL. The exit code stays 3.
TEST_F(TerminalTest, AFailedCheckPrintsItsErrorAsJson) {
  test::WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  const struct {
    const char* what;
    std::string manifest;  // empty: none on the server (404)
    int kind;
    int code;
  } cases[] = {
      {"no manifest", "", 1, 404},
      {"not a manifest", "<Update><Setting>", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NextSite("failing");
    fs::create_directories(SiteDir());
    if (!c.manifest.empty()) test::WriteFile(SiteDir() + "version.xml", c.manifest);
    const RunResult run = Updater({"--check", "--url=" + SiteUrl(), "--path=" + m_install});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    const std::regex json(
        "\\{\"schema\":1,\"error\":\\{\"kind\":" + std::to_string(c.kind) + ",\"code\":" + std::to_string(c.code) +
        ",\"title\":\"([^\"]+)\",\"explanation\":\"[^\"]+\",\"detail\":\"[^\"]*version\\.xml[^\"]*\"\\}\\}\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_match(run.out, found, json)) << run.out;
    EXPECT_NE(run.err.find(found[1].str()), std::string::npos) << "the same title on stderr: " << run.err;
  }
}

TEST_F(TerminalTest, CheckCountsWhatTheFollowingApplyDownloads) {
  test::WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  test::WriteFile(m_install + "same.txt", "same");
  test::WriteFile(m_install + "changed.txt", "old");
  const std::vector<test::ServedFile> files = {
      {"same.txt", "same"},
      {"changed.txt", "changed text"},
      {"new/deep/file.bin", std::string(70000, 'x')},
      {"empty.txt", ""}};
  Publish("2.0", files);
  const RunResult check = Updater({"--check", "--url=" + SiteUrl(), "--path=" + m_install});
  ASSERT_EQ(check.exitCode, 10) << check.err;
  EXPECT_NE(check.out.find("\"files\":3,\"download_bytes\":70012,\"mirrors\":[]"), std::string::npos) << check.out;

  const RunResult apply = Updater({"--apply", "--no-launch", "--url=" + SiteUrl(), "--path=" + m_install,
                             "--exe=run.sh"});
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  // What the server sent for the files, from its access log.
  uint64_t downloaded = 0;
  int requests = 0;
  std::istringstream log(ReadFile(s_nginx->AccessLog()));
  for (std::string uri; std::getline(log, uri);) {
    const std::string prefix = "/" + m_site + "/2.0/";
    if (uri.rfind(prefix, 0) != 0) continue;
    ++requests;
    downloaded += fs::file_size(SiteDir() + "2.0/" + uri.substr(prefix.size()));
  }
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(downloaded, 70012u);
  for (const auto& f : files) EXPECT_EQ(ReadFile(m_install + f.name), f.bytes) << f.name;
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
  // Not on a terminal: one line per downloaded file.
  EXPECT_NE(apply.err.find("downloaded new/deep/file.bin\n"), std::string::npos) << apply.err;
  EXPECT_EQ(apply.err.find("downloaded same.txt"), std::string::npos) << apply.err;
  EXPECT_FALSE(fs::exists(m_install + "started.txt"));
  // stderr carries what a person reads; the window's diagnostic lines go to the log alone.
  const std::string diagnostics = Log();
  for (const char* line : {"before:", "after:", "remote:2.0", "local:1.0"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(check.err.find(line), std::string::npos) << check.err;
    EXPECT_EQ(apply.err.find(line), std::string::npos) << apply.err;
    EXPECT_NE(diagnostics.find(line), std::string::npos) << diagnostics;
  }
}

TEST_F(TerminalTest, ApplyEndsWithTheDocumentedExitCode) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;  // switches besides --apply
    bool brokenFile;                 // one listed file is not on the server
    bool unreachable;
    bool bCurrent;                   // b.txt is installed as the release has it
    std::string ini;                 // version.ini before
    int exitCode;
    std::string stderrHas;
    bool started;
    std::string iniAfter;
  };
  const Case cases[] = {
      {"FullUpdate", {}, false, false, false, "[Version]\nversion=1.0\n", 0,
       "updated to 2.0 (2 files downloaded)\n", true, "[Version]\nversion=2.0\n"},
      // One file counted in the singular.
      {"NoLaunch", {"--no-launch"}, false, false, true, "[Version]\nversion=1.0\n", 0,
       "updated to 2.0 (1 file downloaded)\n", false, "[Version]\nversion=2.0\n"},
      {"NothingApplies", {}, false, false, false, "[Version]\nversion=2.0\n", 0, "no update applies",
       true, "[Version]\nversion=2.0\n"},
      {"FailedFile", {}, true, false, false, "[Version]\nversion=1.0\n", 3,
       "下载资源失败网络错误码(404)", false, "[Version]\nversion=1.0\n"},
      {"Unreachable", {}, false, true, false, "[Version]\nversion=1.0\n", 3, "获取更新信息失败", false,
       "[Version]\nversion=1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextSite("apply");
    fs::remove(m_install + "started.txt");
    test::WriteFile(m_install + "version.ini", c.ini);
    test::WriteFile(m_install + "a.txt", "old a");
    fs::remove(m_install + "b.txt");
    if (c.bCurrent) test::WriteFile(m_install + "b.txt", "new b");
    Publish("2.0", {{"a.txt", "new a"}, {"b.txt", "new b"}});
    if (c.brokenFile) fs::remove(SiteDir() + "2.0/b.txt");
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    invariant.Allow("started.txt");
    invariant.Expect("a.txt", "new a");
    invariant.Expect("b.txt", "new b");
    if (c.iniAfter != c.ini) invariant.ExpectVersionIni(c.iniAfter);
    const std::string url =
        c.unreachable ? "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/"
                      : SiteUrl();
    std::vector<std::string> args{"--apply"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (const auto& s : Switches(url)) args.push_back(s);
    const RunResult run = Updater(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
    if (c.exitCode == 3) {
      // The box's text comes with a plain explanation, and the log keeps the detail.
      EXPECT_NE(run.err.find("could not be"), std::string::npos) << run.err;
      const std::string log = Log();
      const std::string detail =
          c.brokenFile ? "b.txt: " + SiteUrl() + "2.0/b.txt: HTTP status 404" : "version.xml: ";
      EXPECT_NE(log.find(detail), std::string::npos) << log;
    }
    EXPECT_EQ(ReadFile(m_install + "version.ini"), c.iniAfter);
    if (c.started) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!fs::exists(m_install + "started.txt") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_EQ(fs::exists(m_install + "started.txt"), c.started);
    EXPECT_EQ(invariant.Check(), 0);
  }
}

// A failure of --apply that changed nothing (the check failed, an all-or-nothing update did
// not commit) says the installed version was left as it was, so that a script may start the
// program as it is; it still ends with 3 and starts nothing. A file-by-file update that failed
// midway says no such thing: some files may be new.
TEST_F(TerminalTest, AFailedApplySaysWhenTheInstalledVersionWasLeftAsItWas) {
  const std::string kept = "  The installed version 1.0 was left as it was.\n";
  const struct {
    std::string name;
    std::string settings;  // of release 2.0, whose b.txt is not on the server
    bool unreachable;
    std::string keyFile;   // update-key.pub; empty: none
    std::string title;
    bool leftAsItWas;
    std::string aAfter;
  } cases[] = {
      {"UnreachableServer", "", true, "", "获取更新信息失败", true, "old a"},
      {"RefusedManifest", "", false,
       "untrusted comment: minisign public key 673FD258841D5899\n"
       "RWSZWB2EWNI/Z5FJvNFpx16gM/RG8qI3l5L7VGMnDIeqaTN3MweBtnqf\n",
       "更新信息签名无效", true, "old a"},
      {"AllOrNothingUpdateFailed", "<MainVersion>2.0</MainVersion><Atomic>1</Atomic>", false, "",
       "下载资源失败网络错误码(404)", true, "old a"},
      {"FileByFileUpdateFailedMidway", "", false, "", "下载资源失败网络错误码(404)", false,
       "new a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextSite("kept");
    fs::remove(m_install + "started.txt");
    fs::remove(m_install + "update-key.pub");
    if (!c.keyFile.empty()) test::WriteFile(m_install + "update-key.pub", c.keyFile);
    test::WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    test::WriteFile(m_install + "a.txt", "old a");
    Publish("2.0", {{"a.txt", "new a"}, {"b.txt", "new b", "", false}}, c.settings);
    const std::string url =
        c.unreachable ? "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/"
                      : SiteUrl();
    std::vector<std::string> args{"--apply"};
    for (const auto& s : Switches(url)) args.push_back(s);
    const RunResult run = Updater(args);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("velquin-update: " + c.title + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kept) != std::string::npos, c.leftAsItWas) << run.err;
    if (c.leftAsItWas) {
      // The error's own lines come first, then this one.
      EXPECT_GT(run.err.find(kept), run.err.find(c.title)) << run.err;
    }
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_EQ(ReadFile(m_install + "a.txt"), c.aAfter);
    // A program started by mistake would have written its mark by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(m_install + "started.txt"));
  }
}

// A signed manifest that withdraws the installed version offers the version the channel now
// names, older or not; --check says so ("downgrade": true) and --apply installs it. The same
// Withdrawn in an unsigned manifest is not acted on (logged), and an installation on another
// version is not affected.
TEST_F(TerminalTest, AWithdrawnVersionIsOfferedBackOnlyBySignedManifests) {
  const std::string keys = m_dir.Path() + "/keys/";
  fs::create_directories(keys);
  const test::ToolRun made =
      test::RunTool({"minisign", "-G", "-W", "-p", keys + "k.pub", "-s", keys + "k.sec"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // Release 1.0 is back on the main channel; 2.0 was taken back.
  const std::vector<std::pair<std::string, std::string>> files{{"a.txt", "a of 1.0"},
                                                               {"lib/b.bin", std::string(500, 'b')}};
  auto publish = [&](bool sign) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting>"
                      "<MainVersion>1.0</MainVersion><Withdrawn>2.0</Withdrawn><Expires>" +
                      FormatUtcTime(static_cast<int64_t>(std::time(nullptr)) + 30 * 86400) +
                      "</Expires></Setting><Log>notes of 1.0</Log><Files>";
    for (const auto& [name, bytes] : files) {
      test::WriteFile(SiteDir() + "1.0/" + name, bytes);
      xml += "<File name=\"" + name + "\" hash=\"" + test::Md5HexOfBytes(bytes) + "\" sha256=\"" +
             test::Sha256HexOfBytes(bytes) + "\" size=\"" + std::to_string(bytes.size()) + "\"/>";
    }
    test::WriteFile(SiteDir() + "version.xml", xml + "</Files></Update>");
    if (sign) {
      const test::ToolRun signed_ = test::RunTool(
          {"minisign", "-S", "-s", keys + "k.sec", "-m", SiteDir() + "version.xml"});
      ASSERT_EQ(signed_.exitCode, 0) << signed_.output;
    }
  };
  const struct {
    std::string name;
    bool signedManifest;
    std::string installed;
    int checkCode;
    std::string offered, channel;
    bool downgrade;
  } cases[] = {
      {"SignedWithdrawsTheInstalledVersion", true, "2.0", 10, "1.0", "main", true},
      {"UnsignedWithdrawnIsIgnored", false, "2.0", 0, "", "none", false},
      {"SignedButAnotherVersionInstalled", true, "1.5", 0, "", "none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextSite("withdrawn");
    FreshOutputs();
    fs::remove(m_install + "update-key.pub");
    if (c.signedManifest) fs::copy_file(keys + "k.pub", m_install + "update-key.pub");
    test::WriteFile(m_install + "version.ini", "[Version]\nversion=" + c.installed + "\n");
    test::WriteFile(m_install + "a.txt", "a of " + c.installed);
    fs::remove_all(m_install + "lib");
    publish(c.signedManifest);
    const RunResult check = Updater({"--check", "--url=" + SiteUrl(), "--path=" + m_install});
    EXPECT_EQ(check.exitCode, c.checkCode) << check.err;
    const bool offered = c.checkCode == 10;
    EXPECT_EQ(check.out, "{\"schema\":1,\"installed\":\"" + c.installed + "\",\"offered\":\"" +
                             c.offered + "\",\"channel\":\"" + c.channel + "\",\"downgrade\":" +
                             (c.downgrade ? "true" : "false") + ",\"notes\":" +
                             (offered ? "\"notes of 1.0\"" : "null") + "," +
                             "\"files\":" + (offered ? "2" : "0") + ",\"download_bytes\":" +
                             (offered ? "508" : "0") + ",\"mirrors\":[],\"previous\":null,\"withheld\":[]," +
                             "\"verified\":" + (c.signedManifest ? "true" : "false") + ",\"fetch\":[" +
                             (offered ? "{\"name\":\"a.txt\",\"bytes\":8,\"by\":\"whole\"},"
                                        "{\"name\":\"lib/b.bin\",\"bytes\":500,\"by\":\"whole\"}"
                                      : "") +
                             "]}\n");
    if (!c.signedManifest) {
      EXPECT_NE(Log().find("an unsigned manifest's Withdrawn is not acted on"), std::string::npos)
          << Log();
    }
    std::vector<std::string> args{"--apply", "--no-launch"};
    for (const auto& s : Switches()) args.push_back(s);
    const RunResult apply = Updater(args);
    EXPECT_EQ(apply.exitCode, 0) << apply.err;
    if (offered) {
      EXPECT_NE(apply.err.find("updating 2.0 to 1.0"), std::string::npos) << apply.err;
      for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(m_install + name), bytes) << name;
      EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
      // Back on 1.0, nothing more is offered.
      const RunResult again = Updater({"--check", "--url=" + SiteUrl(), "--path=" + m_install});
      EXPECT_EQ(again.exitCode, 0) << again.err;
    } else {
      EXPECT_NE(apply.err.find("no update applies to version " + c.installed), std::string::npos)
          << apply.err;
      EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of " + c.installed);
      EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=" + c.installed + "\n");
    }
  }
}

TEST_F(TerminalTest, UsageErrorsAndTheWindowWithoutADisplayOrASwitchEndAtOnce) {
  test::WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  Publish("2.0", {{"a.txt", "new a"}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stderrHas;
    std::vector<std::string> env{};
  };
  const Case cases[] = {
      {"CheckWithoutUrl", {"--check", "--path=" + m_install}, "--url is missing"},
      {"ApplyWithoutExe", {"--apply", "--url=" + SiteUrl(), "--path=" + m_install}, "--exe is missing"},
      {"WindowWithoutDisplay", Switches(), "--apply"},
      // A display named but a driver that draws nowhere: still no window anyone could see.
      // No session bus, as for every display a test names (UseTestDisplay).
      {"WindowOnAnOffscreenDriver", Switches(), "--apply",
       {"DISPLAY=:4321", "SDL_VIDEODRIVER=offscreen", std::string("DBUS_SESSION_BUS_ADDRESS=") + test::kNoSessionBus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = Updater(c.args, 20s, c.env);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  }
  // Without all four switches the window face ends at once with 0 and says nothing, whether
  // or not a display is there (this run has none): a missing switch is looked at first.
  for (const std::string missing : {"url", "path", "exe", "tip"}) {
    SCOPED_TRACE("WindowWithout_" + missing);
    std::vector<std::string> args;
    for (const auto& s : Switches()) {
      if (s.rfind("--" + missing + "=", 0) != 0) args.push_back(s);
    }
    ASSERT_EQ(args.size(), Switches().size() - 1);
    const RunResult run = Updater(args, 20s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  const RunResult none = Updater({}, 20s);
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out + none.err, "");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  // The window that could not open holds no lock: an update without a window goes ahead.
  std::vector<std::string> args{"--apply", "--no-launch"};
  for (const auto& s : Switches()) args.push_back(s);
  EXPECT_EQ(Updater(args).exitCode, 0);
}

// A script's mistakes are usage errors (2) that change nothing and start nothing: --check and
// --apply together once ran the update, a misspelt --no-launch was ignored and the program
// started, a relative --path was taken from the updater's own directory, and a --path that
// does not exist got a whole new installation. The window keeps its rules: an unknown switch
// is ignored there (here it goes on to say there is no display).
TEST_F(TerminalTest, AScriptsMistakesAreUsageErrorsThatChangeNothing) {
  test::WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  test::WriteFile(m_install + "a.txt", "old a");
  Publish("2.0", {{"a.txt", "new a"}});
  const std::string missing = m_dir.Path() + "/not installed/";
  const std::string aFile = m_dir.Path() + "/a file";
  test::WriteFile(aFile, "not a directory");
  const std::string url = "--url=" + SiteUrl();
  const std::string path = "--path=" + m_install;
  const std::string exe = "--exe=run.sh";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string stderrHas;
  };
  const Case cases[] = {
      {"CheckAndApply", {"--check", "--apply", url, path, exe}, 2,
       "--check and --apply cannot be given together"},
      {"MisspeltNoLaunch", {"--apply", "--no-lanch", url, path, exe}, 2,
       "unknown switch --no-lanch"},
      {"UnknownSwitchOfACheck", {"--check", "--verbose", url, path}, 2, "unknown switch --verbose"},
      // "--path /opt/app" with a blank: the path reads as a switch of its own.
      {"PathWithABlankForItsEquals", {"--check", url, "--path", m_install}, 2, "unknown switch"},
      {"RelativePath", {"--check", url, "--path=app dir", exe}, 2,
       "--path=app dir is not an absolute path"},
      {"EmptyPath", {"--check", url, "--path=", exe}, 2, "is not an absolute path"},
      {"PathThatDoesNotExist", {"--apply", url, "--path=" + missing, exe}, 2,
       "--path=" + missing + " is no installation: No such file or directory"},
      {"PathThatIsAFile", {"--apply", url, "--path=" + aFile, exe}, 2,
       "is no installation: Not a directory"},
      {"WindowIgnoresAnUnknownSwitch", [&] {
         std::vector<std::string> args = Switches();
         args.push_back("--no-lanch");
         return args;
       }(), 2, "no display to show the window on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m_install + "started.txt");
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    const RunResult run = Updater(c.args, 20s);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "old a");
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(std::string(VELQUIN_BINARY_DIR) + "/app dir"));
    // A program started by mistake would have written its mark by now, or within the bound.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(m_install + "started.txt"));
    EXPECT_EQ(invariant.Check(), 0);
  }
}

// An installation this user cannot write, whole or one directory of files to replace: one
// message and code 3 before any file is downloaded, where it once printed a failure for each
// of the 32 files after downloading it. As root, whom permission bits do not stop, the
// directory is a read-only mount (the test skips without mount rights); otherwise its
// permission bits forbid writing.
TEST_F(TerminalTest, AnInstallationThatCannotBeWrittenIsRefusedOnce) {
  const struct {
    std::string name;
    std::string locked;  // below the install directory; empty: the install directory itself
  } cases[] = {{"TheInstallDirectory", ""}, {"OneDirectoryOfFilesToReplace", "dir2/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextSite("locked");
    const std::string locked = m_install + c.locked;
    fs::create_directories(locked);
    std::unique_ptr<test::ScopedTmpfs> tmpfs;
    if (geteuid() == 0) {
      tmpfs = std::make_unique<test::ScopedTmpfs>(locked);
      if (!tmpfs->Error().empty()) GTEST_SKIP() << "root needs a tmpfs of its own: " << tmpfs->Error();
    }
    WriteProgram();
    test::WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    std::vector<test::ServedFile> files;
    for (int i = 0; i < 32; ++i) {
      const std::string name = "dir" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".txt";
      test::WriteFile(m_install + name, "old");
      files.push_back({name, "new " + std::to_string(i)});
    }
    Publish("2.0", files);
    if (tmpfs) {
      ASSERT_TRUE(tmpfs->MakeReadOnly()) << std::strerror(errno);
    } else {
      fs::permissions(locked, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    std::vector<std::string> args{"--apply"};
    for (const auto& s : Switches()) args.push_back(s);
    const RunResult run = Updater(args);
    if (!tmpfs) fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    const std::string title = "无法写入安装目录";
    const size_t at = run.err.find(title);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(title, at + 1), std::string::npos) << run.err;
    const std::string reason = tmpfs ? "Read-only file system" : "Permission denied";
    EXPECT_NE(run.err.find(locked + " cannot be written: " + reason + " (32 files to replace)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("下载资源失败"), std::string::npos) << run.err;
    const std::string requests = ReadFile(s_nginx->AccessLog());
    EXPECT_EQ(requests.find("/" + m_site + "/2.0/"), std::string::npos) << requests;
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_EQ(invariant.Check(), 0);
  }
}

// The terminal face shares the session: a directory of the installation that is a link to a
// directory elsewhere is not written through, the update ends incomplete (3) and the version
// stays.
TEST_F(TerminalTest, ApplyWritesNothingThroughALinkOutOfTheInstallation) {
  const std::string outside = m_dir.Path() + "/outside/";
  test::WriteFile(outside + "lib/x.so", "outside x");
  fs::create_directory_symlink(outside + "lib", m_install + "lib");
  test::WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  Publish("2.0", {{"lib/x.so", "new x"}, {"lib/y.so", "new y"}, {"a.txt", "new a"}});
  test::UpdateInvariant invariant(m_install, m_dir.Path());
  invariant.Expect("lib/x.so", "new x");
  invariant.Expect("lib/y.so", "new y");
  invariant.Expect("a.txt", "new a");
  std::vector<std::string> args{"--apply", "--no-launch"};
  for (const auto& s : Switches()) args.push_back(s);
  const RunResult run = Updater(args);
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_NE(run.err.find("下载资源失败"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(outside + "lib/x.so"), "outside x");
  EXPECT_FALSE(fs::exists(outside + "lib/y.so"));
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  EXPECT_EQ(invariant.Check(), 0);
}

// Names from the server reach stderr and the log with their control characters escaped: an
// installed name that would clear the screen and set the terminal's title, a refused one that
// would print a line of its own saying the update succeeded.
TEST_F(TerminalTest, ControlCharactersInNamesAreEscapedOnStderrAndInTheLog) {
  test::WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  const std::string steering = "e\x1B]0;pwned\x07\x1B[2J\xC2\x9B" "31m.txt";
  Publish("2.0", {{"a.txt", "new a"}, {steering, "new e"}});
  // Refused (it leaves the directory); the line break comes as a character reference.
  const std::string manifest = ReadFile(SiteDir() + "version.xml");
  const size_t end = manifest.find("</Files>");
  ASSERT_NE(end, std::string::npos);
  test::WriteFile(SiteDir() + "version.xml",
                  manifest.substr(0, end) +
                      "<File name=\"../x&#13;&#10;updated to 9.9 (1 file downloaded)&#10;\" "
                      "hash=\"0123456789abcdef0123456789abcdef\"/>" +
                      manifest.substr(end));
  test::UpdateInvariant invariant(m_install, m_dir.Path());
  invariant.Expect("a.txt", "new a");
  invariant.Expect(steering, "new e");
  std::vector<std::string> args{"--apply", "--no-launch"};
  for (const auto& s : Switches()) args.push_back(s);
  const RunResult run = Updater(args);
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_EQ(ReadFile(m_install + steering), "new e");
  const std::string log = Log();
  for (const auto& [what, text] : {std::pair{"stderr", run.err}, std::pair{"log", log}}) {
    SCOPED_TRACE(what);
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                      static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      ASSERT_FALSE((c < 0x20 && c != '\n') || c == 0x7F || c1)
          << "raw control " << static_cast<int>(c) << " at " << i << ": " << text;
    }
    EXPECT_EQ(text.find("\nupdated to 9.9"), std::string::npos) << text;
  }
  // The log makes a line break a space, stderr shows it escaped.
  EXPECT_NE(run.err.find("\\r\\nupdated to 9.9 (1 file downloaded)\\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("e\\u001b]0;pwned\\u0007\\u001b[2J\\u009b31m.txt"), std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  EXPECT_EQ(invariant.Check(), 0);
}

TEST_F(TerminalTest, ApplyTakesTheUpdaterLockAndCheckDoesNot) {
  // A first updater holds the lock while its download stalls on the fault server.
  test::FaultServer faults(s_nginx->Root());
  ASSERT_TRUE(faults.Ok());
  test::WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  Publish("2.0", {{"bad.bin", std::string(100000, 'x')}});
  const std::string stalled = faults.Url() + "/bad/stall/" + m_site + "/";
  test::Process first({"env", "-u", "DISPLAY", "XDG_STATE_HOME=" + Outputs() + "/state",
                       "XDG_RUNTIME_DIR=" + Outputs(),
                       kUpdater, "--apply", "--url=" + stalled, "--path=" + m_install,
                       "--exe=run.sh"},
                      false, {}, /*quiet=*/true);
  ASSERT_TRUE(first.Started());
  // The stalled download's temporary file shows the first updater is under way.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(m_install + "bad.bin.bak") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(m_install + "bad.bin.bak"));

  std::vector<std::string> apply{"--apply"};
  for (const auto& s : Switches()) apply.push_back(s);
  const RunResult second = Updater(apply, 20s);
  EXPECT_EQ(second.exitCode, 4) << second.err;
  EXPECT_NE(second.err.find("another updater is running"), std::string::npos);
  const RunResult check = Updater({"--check", "--url=" + SiteUrl(), "--path=" + m_install}, 20s);
  EXPECT_EQ(check.exitCode, 10) << check.err;
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  first.Stop();
}

}  // namespace
}  // namespace velquin
