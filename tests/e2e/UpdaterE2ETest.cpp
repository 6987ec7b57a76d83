// The real velquin-update in a real X server (Xvfb) against a real nginx, used as a person
// would: switches, the single-instance rule, error boxes, the buttons, a whole update and the
// start of the application.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/DesktopTest.h"
#include "support/Digest.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace main_window = test::main_window;
using test::Process;
using test::ReadFile;
using test::WriteFile;

class UpdaterE2E : public test::UpdaterTest {};

TEST_F(UpdaterE2E, AMissingSwitchEndsSilentlyWithZero) {
  auto updater = LaunchUpdater({"--url=" + SiteUrl(), "--path=" + m_install, "--exe=run.sh"});
  EXPECT_EQ(updater->ExitCode(15s), 0);
  std::string line;
  EXPECT_FALSE(updater->ReadLine(line, 100ms)) << "unexpected output: " << line;
  EXPECT_TRUE(m_desktop->Windows(kHostClassName).empty());
}

TEST_F(UpdaterE2E, ManifestErrorsAreBoxesAndEveryCloseEndsWithOne) {
  // After a failed check the button in the close button's place is "启动", which starts the
  // program (here one that does nothing) and closes the window.
  WriteFile(m_install + "run.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(m_install + "run.sh", fs::perms::owner_all);
  const struct {
    std::string name;
    bool reachable;
    std::string box;
    std::string close;  // "button" (the run button), "caption" or "request"
  } cases[] = {
      {"NotFound", true, "获取更新信息失败网络错误码(404)", "button"},
      {"Unreachable", false, "获取更新信息失败", "caption"},
      {"NotFoundThenCloseRequest", true, "获取更新信息失败网络错误码(404)", "request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.reachable ? SiteUrl()
                                        : "http://127.0.0.1:" +
                                              std::to_string(test::FreeLoopbackPort()) + "/";
    const unsigned long window = StartUpdater(url);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(DismissBox(c.box));
    if (c.close == "button") m_desktop->Click(window, main_window::kClose);
    if (c.close == "caption") m_desktop->Click(window, main_window::kCaptionClose);
    if (c.close == "request") m_desktop->RequestClose(window);
    EXPECT_EQ(m_app->ExitCode(15s), 1);
  }
}

// An update server that cannot be reached does not lock the user out of the program: once
// the box is dismissed, "启动" stands where "关闭" stood, and pressing it starts the program
// and closes the window.
TEST_F(UpdaterE2E, AfterAnUnreachableServerTheRunButtonStartsTheProgram) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "run.sh", "#!/bin/sh\npwd > started.txt\n");
  fs::permissions(m_install + "run.sh", fs::perms::owner_all);
  const unsigned long window =
      StartUpdater("http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(DismissBox("获取更新信息失败"));
  EXPECT_FALSE(fs::exists(m_install + "started.txt"));
  m_desktop->Click(window, main_window::kRun);
  EXPECT_EQ(m_app->ExitCode(15s), 1);
  WaitFor([&] { return !ReadFile(m_install + "started.txt").empty(); }, 10s);
  EXPECT_EQ(ReadFile(m_install + "started.txt"), fs::path(m_install).parent_path().string() + "\n");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
}

TEST_F(UpdaterE2E, HelpAndVersionPrintAndEndWithZero) {
  const struct {
    const char* option;
    const char* starts;
  } cases[] = {{"--help", "Usage: velquin-update --url=URL"}, {"--version", "velquin-update "}};
  for (const auto& c : cases) {
    auto updater = LaunchUpdater({c.option});
    std::string line;
    ASSERT_TRUE(updater->ReadLine(line, 10s)) << c.option;
    EXPECT_TRUE(line.starts_with(c.starts)) << line;
    EXPECT_EQ(updater->ExitCode(15s), 0);
  }
  EXPECT_TRUE(m_desktop->Windows(kHostClassName).empty());
}

TEST_F(UpdaterE2E, SwitchFormsAreAcceptedAndTheDirectoryBecomesTheExecutables) {
  m_app = LaunchUpdater({"/TIP=Velquin", "-Exe=run.sh", "--PATH=" + m_install, "/url=" + SiteUrl()});
  const unsigned long window = m_desktop->WaitForWindow(kHostClassName, kMainWindowTitle, 10s);
  ASSERT_NE(window, 0u);
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(m_app->Pid()) + "/cwd");
  EXPECT_EQ(cwd, fs::path(UpdaterPath()).parent_path());
  EXPECT_TRUE(DismissBox("获取更新信息失败网络错误码(404)"));
  m_desktop->RequestClose(window);
  EXPECT_EQ(m_app->ExitCode(15s), 1);
}

// A second start for the same installation, however its directory is spelled and whatever
// the other switches say, ends with 0 and brings the first updater's window back.
TEST_F(UpdaterE2E, ASecondStartBringsTheFirstWindowBack) {
  const unsigned long window = StartUpdater(SiteUrl());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(DismissBox("获取更新信息失败网络错误码(404)"));
  std::string unslashed = m_install;
  unslashed.pop_back();
  const std::vector<std::vector<std::string>> starts = {
      {"--path=" + m_install},
      {"--url=x", "--path=" + unslashed, "--exe=z", "--tip=t"},
      {"--path=" + m_dir.Path() + "/./my app/../my app"},
  };
  for (const auto& arguments : starts) {
    SCOPED_TRACE(arguments.front());
    m_desktop->Unmap(window);
    ASSERT_FALSE(m_desktop->IsShown(window));
    auto second = LaunchUpdater(arguments);
    EXPECT_EQ(second->ExitCode(15s), 0);
    // The window shown again is the first updater's own, and the first one still runs.
    EXPECT_EQ(m_desktop->WaitForWindow(kHostClassName, kMainWindowTitle, 5s), window);
    EXPECT_EQ(m_desktop->Windows(kHostClassName).size(), 1u);
    EXPECT_EQ(m_app->ExitCode(0ms), -1);
  }
  m_desktop->RequestClose(window);
  EXPECT_EQ(m_app->ExitCode(15s), 1);
}

// The single-instance rule holds per installation: with one application's updater open, the
// updater started for another application's installation shows its own window and updates
// it, and a second start for either brings back that installation's window alone.
TEST_F(UpdaterE2E, EachInstallationHasItsOwnUpdaterAndItsOwnWindowIsBroughtBack) {
  const std::string other = m_dir.Path() + "/other app/";
  fs::create_directories(other);
  WriteFile(other + "run.sh", "#!/bin/sh\npwd > started.txt\n");
  fs::permissions(other + "run.sh", fs::perms::owner_all);
  WriteFile(other + "version.ini", "[Version]\nversion=1.0\n");
  const std::vector<test::ServedFile> files = {{"a.txt", "new a"}};
  Publish("2.0", files);

  const unsigned long first = StartUpdater(SiteUrl());
  ASSERT_NE(first, 0u);
  const auto windowOf = [&](pid_t pid) -> unsigned long {
    for (const auto& [window, title] : m_desktop->Windows(kHostClassName)) {
      if (title == kMainWindowTitle && m_desktop->Pid(window) == pid) return window;
    }
    return 0;
  };
  // The other installation's updater is not held off by the first: it shows a window of its
  // own while the first one's stays hidden.
  m_desktop->Unmap(first);
  auto second = LaunchUpdater(
      {"--url=" + SiteUrl(), "--path=" + other, "--exe=run.sh", "--tip=Other"});
  unsigned long secondWindow = 0;
  EXPECT_TRUE(WaitFor([&] { return (secondWindow = windowOf(second->Pid())) != 0 &&
                                   m_desktop->IsShown(secondWindow); }, 30s))
      << "the other installation's updater showed no window; it ended with "
      << second->ExitCode(0ms);
  ASSERT_NE(secondWindow, 0u);
  EXPECT_FALSE(m_desktop->IsShown(first));

  // A start for each installation brings back that installation's window and no other.
  const struct {
    std::string path;
    unsigned long back;
    unsigned long hidden;
  } starts[] = {{m_install, first, secondWindow}, {other, secondWindow, first}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.path);
    m_desktop->Unmap(first);
    m_desktop->Unmap(secondWindow);
    auto again = LaunchUpdater({"--url=" + SiteUrl(), "--path=" + start.path, "--exe=run.sh",
                                "--tip=Again"});
    EXPECT_EQ(again->ExitCode(15s), 0);
    EXPECT_TRUE(WaitFor([&] { return m_desktop->IsShown(start.back); }, 5s));
    EXPECT_FALSE(m_desktop->IsShown(start.hidden));
  }

  // The other installation's updater updates it and starts its program.
  // (The last start showed its window again; the first one's is hidden, so the clicks land
  // on it.)
  EXPECT_TRUE(m_desktop->ClickUntil(secondWindow, main_window::kStart,
                                    [&] { return second->ExitCode(0ms) != -1; }, 30s));
  EXPECT_EQ(second->ExitCode(30s), 1);
  EXPECT_EQ(ReadFile(other + "a.txt"), "new a");
  EXPECT_EQ(ReadFile(other + "version.ini"), "[Version]\nversion=2.0\n");
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(other + "started.txt").empty(); }, 10s));
  m_desktop->RequestClose(first);
  EXPECT_EQ(m_app->ExitCode(15s), 1);
}

// Other programs' windows come and go while a second start looks for the first one's window
// (below it in the stack, so looked at first); one that went away under its eyes must not end
// the second start with an X error instead of 0 and the first window still hidden.
TEST_F(UpdaterE2E, ASecondStartAmongPassingWindowsStillBringsTheFirstWindowBack) {
  const unsigned long window = StartUpdater(SiteUrl());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(DismissBox("获取更新信息失败网络错误码(404)"));
  test::PassingWindows passing;
  ASSERT_TRUE(passing.Ok());
  ASSERT_TRUE(WaitFor([&] { return passing.Passed() > 0; }, 10s));
  for (int start = 0; start < 10; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    if (m_app->ExitCode(0ms) != -1) {
      std::string output, line;
      while (m_app->ReadLine(line, 1s)) output += line + "\n";
      FAIL() << "the first updater ended with " << m_app->ExitCode(0ms) << ":\n" << output;
    }
    m_desktop->Unmap(window);
    auto second = LaunchUpdater({"--path=" + m_install});
    const int code = second->ExitCode(15s);
    std::string output, line;
    while (second->ReadLine(line, 0ms)) output += line + "\n";
    ASSERT_EQ(code, 0) << output;
    EXPECT_EQ(m_desktop->WaitForWindow(kHostClassName, kMainWindowTitle, 5s), window);
  }
  m_desktop->RequestClose(window);
  EXPECT_EQ(m_app->ExitCode(15s), 1);
}

TEST_F(UpdaterE2E, UpdateButtonBringsEveryFileUpToDateAndStartsTheApplication) {
  // The installation: one current file, one outdated file, settings worth keeping.
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0.2.7\nGrayID=42\nChannel=stable\n");
  WriteFile(m_install + "current.dat", "unchanged");
  WriteFile(m_install + "lib/old.dat", "old");
  WriteFile(m_install + "run.sh", "#!/bin/sh\npwd > started.txt\n");
  fs::permissions(m_install + "run.sh", fs::perms::owner_all);
  // The release on the server: a hash in upper case, a backslash for a separator, a blank in
  // a name.
  Publish("1.0.3.0", {{"current.dat", "unchanged", test::UpperCase(test::Md5HexOfBytes("unchanged"))},
                      {"a/b/new.dat", "new file two levels down"},
                      {"lib\\old.dat", "new"},
                      {"with space.dat", "spaced"}});

  const unsigned long window = StartUpdater(SiteUrl());
  ASSERT_NE(window, 0u);
  // The version is recorded once every file is in place, just before the program starts.
  ASSERT_TRUE(ClickStartUntil(window, [&] {
    return ReadFile(m_install + "version.ini").find("1.0.3.0") != std::string::npos;
  }));
  ASSERT_EQ(m_app->ExitCode(15s), 1);

  EXPECT_EQ(ReadFile(m_install + "current.dat"), "unchanged");
  EXPECT_EQ(ReadFile(m_install + "a/b/new.dat"), "new file two levels down");
  EXPECT_EQ(ReadFile(m_install + "lib/old.dat"), "new");
  EXPECT_EQ(ReadFile(m_install + "with space.dat"), "spaced");
  for (const auto& e : fs::recursive_directory_iterator(m_install)) {
    EXPECT_NE(e.path().extension(), ".bak") << e.path();
  }
  EXPECT_EQ(ReadFile(m_install + "version.ini"),
            "[Version]\nversion=1.0.3.0\nGrayID=42\nChannel=stable\n");
  const std::string log = ReadFile(Nginx().AccessLog());
  EXPECT_EQ(log.find("/1.0.3.0/current.dat"), std::string::npos);
  EXPECT_NE(log.find("/" + m_site + "/1.0.3.0/with%20space.dat"), std::string::npos);
  EXPECT_NE(log.find("/" + m_site + "/1.0.3.0/lib/old.dat"), std::string::npos);
  // The debug lines went to the diagnostic log as well, after the line that marks the run.
  const std::string diagnostics = DiagnosticLog();
  EXPECT_NE(diagnostics.find("] --- velquin-update started, pid "), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("] remote:1.0.3.0\n"), std::string::npos) << diagnostics;
  WaitFor([&] { return !ReadFile(m_install + "started.txt").empty(); }, 10s);
  EXPECT_EQ(ReadFile(m_install + "started.txt"), fs::path(m_install).parent_path().string() + "\n");
}

TEST_F(UpdaterE2E, ASignedReleasePublishedWithTheToolIsInstalledWhole) {
  // A release as someone ships it: nested directories, a blank and CJK in names, an empty file,
  // signed with the publisher's key, which the installation holds.
  const std::string keys = m_dir.Path() + "/keys";
  Process keygen({VELQUIN_BINARY_DIR "/velquin-publish", "keygen", "--out", keys, "--no-password"},
                 false, {}, /*quiet=*/true);
  ASSERT_EQ(keygen.ExitCode(60s), 0);
  fs::copy_file(keys + "/update-key.pub", m_install + "update-key.pub");
  const std::string release = m_dir.Path() + "/release";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bin/app.sh", "#!/bin/sh\npwd > started.txt\n"},
      {"data/文件 一.txt", "中文内容"},
      {"data/deep/er/empty.dat", ""},
      {"README.txt", "release 2.1.0"},
  };
  for (const auto& [name, bytes] : files) WriteFile(release + "/" + name, bytes);
  fs::permissions(release + "/bin/app.sh", fs::perms::owner_all);
  WriteFile(m_dir.Path() + "/notes.txt", "<b>2.1.0</b> ]]> done");
  Process publish({VELQUIN_BINARY_DIR "/velquin-publish", "build", "--release", release,
                   "--version", "2.1.0", "--out", SiteDir(), "--notes", m_dir.Path() + "/notes.txt",
                   "--key", keys + "/update-key.sec"},
                  false, {}, /*quiet=*/true);
  ASSERT_EQ(publish.ExitCode(60s), 0);
  WriteFile(m_install + "version.ini", "[Version]\nversion=2.0.0\n");
  WriteFile(m_install + "README.txt", "release 2.0.0");

  const unsigned long window = StartUpdater(SiteUrl(), "bin/app.sh");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(ClickStartUntil(window, [&] {
    return ReadFile(m_install + "version.ini").find("2.1.0") != std::string::npos;
  }));
  ASSERT_EQ(m_app->ExitCode(15s), 1);
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(m_install + name), bytes) << name;
  EXPECT_TRUE(fs::exists(m_install + "data/deep/er/empty.dat"));
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.1.0\n");
  WaitFor([&] { return !ReadFile(m_install + "started.txt").empty(); }, 10s);
  EXPECT_FALSE(ReadFile(m_install + "started.txt").empty());
  EXPECT_NE(DiagnosticLog().find("version.xml is signed by the key of update-key.pub"),
            std::string::npos);
}

TEST_F(UpdaterE2E, AMissingApplicationIsReportedAndTheRunButtonStays) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(SiteDir() + "version.xml",
            "<Update><Setting><MainVersion>2.0</MainVersion></Setting><Files/></Update>");
  const unsigned long window = StartUpdater(SiteUrl(), "no-such-program");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(ClickStartUntil(window, [&] {
    return ReadFile(m_install + "version.ini").find("2.0") != std::string::npos;
  }));
  EXPECT_TRUE(DismissBox("启动进程失败(2)"));
  // "启动" tries again without a word and leaves the window open.
  m_desktop->Click(window, main_window::kRun);
  EXPECT_EQ(m_app->Wait(500ms), -1);
  EXPECT_TRUE(m_desktop->Windows("").size() >= 1);
  m_desktop->Click(window, main_window::kCaptionClose);
  EXPECT_EQ(m_app->ExitCode(15s), 1);
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
}

// A release whose program crashes at its start, from the window: the window closes as after
// any update, and the updater, with no window left, watches the program, puts version 1.0
// back, starts it again and withholds 2.0. Nothing more is shown.
TEST_F(UpdaterE2E, AProgramThatCrashesAfterTheWindowClosedIsRolledBack) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "data.txt", "one");
  WriteFile(m_install + "run.sh", "#!/bin/sh\necho old >> old-ran.txt\n");
  fs::permissions(m_install + "run.sh", fs::perms::owner_all);
  test::PublishRelease(SiteDir(), "2.0",
                       {{"run.sh", "#!/bin/sh\necho new > new-ran.txt\nkill -SEGV $$\n"},
                        {"data.txt", "two"},
                        {"added.txt", "added"}},
                       "<MainVersion>2.0</MainVersion><HealthSeconds>30</HealthSeconds>");
  const unsigned long window = StartUpdater(SiteUrl());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(ClickStartUntil(window, [&] { return fs::exists(m_install + "new-ran.txt"); }));
  EXPECT_EQ(m_app->ExitCode(60s), 1);
  EXPECT_TRUE(m_desktop->Windows(kHostClassName).empty());
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  EXPECT_EQ(ReadFile(m_install + "data.txt"), "one");
  EXPECT_FALSE(fs::exists(m_install + "added.txt"));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(m_install + "old-ran.txt") == "old\n"; }, 30s));
  EXPECT_EQ(ReadFile(m_install + ".velquin-update/withheld"), "2.0\n");
  EXPECT_NE(DiagnosticLog().find("rolled back from version 2.0 to 1.0"), std::string::npos)
      << DiagnosticLog();
}

}  // namespace
}  // namespace velquin
