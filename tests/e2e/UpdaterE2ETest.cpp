// The real velquin-update in a real X server (Xvfb) against a real nginx, used as a person
// would: switches, the single-instance rule, error boxes, the buttons, a whole update and the
// start of the application.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/Desktop.h"
#include "support/Servers.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Process;
using test::ReadFile;
using test::WriteFile;

// Points of the main window a user clicks (window coordinates, from the layout).
constexpr int kStartX = 330, kStartY = 310;     // "更新"
constexpr int kCloseX = 415, kCloseY = 310;     // "关闭", and "启动" in the same place
constexpr int kCaptionCloseX = 434, kCaptionCloseY = 12;
const std::string kUpdater = VELQUIN_BINARY_DIR "/velquin-update";

std::string Md5Of(const std::string& path) {
  Process md5({"md5sum", path}, true);
  std::string line;
  md5.ReadLine(line, 10s);
  return line.substr(0, 32);
}

int ExitCode(Process& p, std::chrono::milliseconds bound = 15s) {
  const int status = p.Wait(bound);
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class UpdaterE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_xvfb = new test::XvfbServer();
    s_nginx = new test::NginxServer();
    if (s_xvfb->Ok()) test::UseTestDisplay(s_xvfb->DisplayName());
  }
  static void TearDownTestSuite() {
    delete s_nginx;
    delete s_xvfb;
  }
  void SetUp() override {
    ASSERT_TRUE(s_xvfb->Ok()) << "Xvfb did not start";
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    m_desktop = std::make_unique<test::Desktop>();
    ASSERT_TRUE(m_desktop->Ok());
    m_install = m_dir.Path() + "/my app/";
    m_site = "e2e" + std::to_string(++s_sites);
    fs::create_directories(m_install);
    // Each test gets a lock directory of its own, so a leftover of one cannot block another.
    m_env = {"XDG_RUNTIME_DIR=" + m_dir.Path()};
  }
  void TearDown() override {
    if (HasFailure()) {
      m_desktop->Screenshot(std::string(VELQUIN_BINARY_DIR) + "/e2e-" +
                            testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
    }
    m_updater.reset();
  }

  std::string SiteUrl() const { return s_nginx->HttpUrl() + "/" + m_site + "/"; }
  std::string SiteDir() const { return s_nginx->Root() + "/" + m_site + "/"; }

  std::unique_ptr<Process> Launch(std::vector<std::string> args) {
    args.insert(args.begin(), kUpdater);
    return std::make_unique<Process>(args, true, m_env, false, /*captureStderr=*/true);
  }
  // Starts the updater with the usual four switches and waits for its window.
  unsigned long StartUpdater(const std::string& url, const std::string& exe = "run.sh") {
    m_updater = Launch({"--url=" + url, "--path=" + m_install, "--exe=" + exe, "--tip=Velquin"});
    return m_desktop->WaitForWindow("brightmoor", "update", 10s);
  }
  // "更新" is enabled once the offer is shown, which a busy machine may take a while to do, and
  // a click before that does nothing: click until done() holds, for at most 15 s.
  bool ClickStartUntil(unsigned long window, const std::function<bool()>& done) {
    return m_desktop->ClickUntil(window, kStartX, kStartY, done, 15s);
  }
  // Waits for a box titled title, presses its OK button, and says whether it was there and
  // went away. A box that has just appeared may still be moving to its place, so a click that
  // missed is made again.
  bool DismissBox(const std::string& title) {
    const unsigned long box = m_desktop->WaitForWindow("", title, 10s);
    if (box == 0) return false;
    // A click while the box still moves to its place could land on the window beneath it:
    // wait, at most 2 s, until two looks 100 ms apart find it in the same place.
    int lastX = -1, lastY = -1;
    for (int i = 0; i < 20; ++i) {
      int x = 0, y = 0;
      m_desktop->Origin(box, x, y);
      if (x == lastX && y == lastY) break;
      lastX = x;
      lastY = y;
      std::this_thread::sleep_for(100ms);
    }
    for (int attempt = 0; attempt < 10 && m_desktop->IsShown(box); ++attempt) {
      int width = 0, height = 0;
      m_desktop->Size(box, width, height);
      // OK sits at the box's bottom right.
      m_desktop->Click(box, width - 52, height - 25);
      for (int i = 0; i < 50 && m_desktop->IsShown(box); ++i) std::this_thread::sleep_for(20ms);
    }
    return !m_desktop->IsShown(box);
  }

  static test::XvfbServer* s_xvfb;
  static test::NginxServer* s_nginx;
  static int s_sites;
  test::TempDir m_dir;
  std::string m_install;
  std::string m_site;
  std::vector<std::string> m_env;
  std::unique_ptr<test::Desktop> m_desktop;
  std::unique_ptr<Process> m_updater;
};

test::XvfbServer* UpdaterE2E::s_xvfb = nullptr;
test::NginxServer* UpdaterE2E::s_nginx = nullptr;
int UpdaterE2E::s_sites = 0;

TEST_F(UpdaterE2E, AMissingSwitchEndsSilentlyWithZero) {
  auto updater = Launch({"--url=" + SiteUrl(), "--path=" + m_install, "--exe=run.sh"});
  EXPECT_EQ(ExitCode(*updater), 0);
  std::string line;
  EXPECT_FALSE(updater->ReadLine(line, 100ms)) << "unexpected output: " << line;
  EXPECT_TRUE(m_desktop->Windows("brightmoor").empty());
}

TEST_F(UpdaterE2E, ManifestErrorsAreBoxesAndEveryCloseEndsWithOne) {
  const struct {
    std::string name;
    bool reachable;
    std::string box;
    std::string close;  // "button", "caption" or "request"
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
    if (c.close == "button") m_desktop->Click(window, kCloseX, kCloseY);
    if (c.close == "caption") m_desktop->Click(window, kCaptionCloseX, kCaptionCloseY);
    if (c.close == "request") m_desktop->RequestClose(window);
    EXPECT_EQ(ExitCode(*m_updater), 1);
  }
}

TEST_F(UpdaterE2E, HelpAndVersionPrintAndEndWithZero) {
  const struct {
    const char* option;
    const char* starts;
  } cases[] = {{"--help", "Usage: velquin-update --url=URL"}, {"--version", "velquin-update "}};
  for (const auto& c : cases) {
    auto updater = Launch({c.option});
    std::string line;
    ASSERT_TRUE(updater->ReadLine(line, 10s)) << c.option;
    EXPECT_TRUE(line.starts_with(c.starts)) << line;
    EXPECT_EQ(ExitCode(*updater), 0);
  }
  EXPECT_TRUE(m_desktop->Windows("brightmoor").empty());
}

TEST_F(UpdaterE2E, SwitchFormsAreAcceptedAndTheDirectoryBecomesTheExecutables) {
  m_updater = Launch({"/TIP=Velquin", "-Exe=run.sh", "--PATH=" + m_install, "/url=" + SiteUrl()});
  const unsigned long window = m_desktop->WaitForWindow("brightmoor", "update", 10s);
  ASSERT_NE(window, 0u);
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(m_updater->Pid()) + "/cwd");
  EXPECT_EQ(cwd, fs::path(kUpdater).parent_path());
  EXPECT_TRUE(DismissBox("获取更新信息失败网络错误码(404)"));
  m_desktop->RequestClose(window);
  EXPECT_EQ(ExitCode(*m_updater), 1);
}

TEST_F(UpdaterE2E, ASecondStartBringsTheFirstWindowBack) {
  const unsigned long window = StartUpdater(SiteUrl());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(DismissBox("获取更新信息失败网络错误码(404)"));
  for (const bool withArguments : {false, true}) {
    SCOPED_TRACE(withArguments ? "with arguments" : "without arguments");
    m_desktop->Unmap(window);
    ASSERT_FALSE(m_desktop->IsShown(window));
    auto second = withArguments ? Launch({"--url=x", "--path=y", "--exe=z", "--tip=t"}) : Launch({});
    EXPECT_EQ(ExitCode(*second), 0);
    // The window shown again is the first updater's own, and the first one still runs.
    EXPECT_EQ(m_desktop->WaitForWindow("brightmoor", "update", 5s), window);
    EXPECT_EQ(m_desktop->Windows("brightmoor").size(), 1u);
    EXPECT_EQ(m_updater->Wait(0ms), -1);
  }
  m_desktop->RequestClose(window);
  EXPECT_EQ(ExitCode(*m_updater), 1);
}

TEST_F(UpdaterE2E, UpdateButtonBringsEveryFileUpToDateAndStartsTheApplication) {
  // The installation: one current file, one outdated file, settings worth keeping.
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0.2.7\nGrayID=42\nChannel=stable\n");
  WriteFile(m_install + "current.dat", "unchanged");
  WriteFile(m_install + "lib/old.dat", "old");
  WriteFile(m_install + "run.sh", "#!/bin/sh\npwd > started.txt\n");
  fs::permissions(m_install + "run.sh", fs::perms::owner_all);
  // The release on the server.
  const std::string v = SiteDir() + "1.0.3.0/";
  WriteFile(v + "current.dat", "unchanged");
  WriteFile(v + "a/b/new.dat", "new file two levels down");
  WriteFile(v + "lib/old.dat", "new");
  WriteFile(v + "with space.dat", "spaced");
  std::string upper = Md5Of(v + "current.dat");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  WriteFile(SiteDir() + "version.xml",
            "<Update><Setting><MainVersion>1.0.3.0</MainVersion></Setting>"
            "<Log><![CDATA[new things]]></Log><Files>"
            "<File name=\"current.dat\" hash=\"" + upper + "\" size=\"9\"/>"
            "<File name=\"a/b/new.dat\" hash=\"" + Md5Of(v + "a/b/new.dat") + "\" size=\"24\"/>"
            "<File name=\"lib\\old.dat\" hash=\"" + Md5Of(v + "lib/old.dat") + "\" size=\"3\"/>"
            "<File name=\"with space.dat\" hash=\"" + Md5Of(v + "with space.dat") + "\" size=\"6\"/>"
            "</Files></Update>");

  const unsigned long window = StartUpdater(SiteUrl());
  ASSERT_NE(window, 0u);
  // The version is recorded once every file is in place, just before the program starts.
  ASSERT_TRUE(ClickStartUntil(window, [&] {
    return ReadFile(m_install + "version.ini").find("1.0.3.0") != std::string::npos;
  }));
  ASSERT_EQ(ExitCode(*m_updater), 1);

  EXPECT_EQ(ReadFile(m_install + "current.dat"), "unchanged");
  EXPECT_EQ(ReadFile(m_install + "a/b/new.dat"), "new file two levels down");
  EXPECT_EQ(ReadFile(m_install + "lib/old.dat"), "new");
  EXPECT_EQ(ReadFile(m_install + "with space.dat"), "spaced");
  for (const auto& e : fs::recursive_directory_iterator(m_install)) {
    EXPECT_NE(e.path().extension(), ".bak") << e.path();
  }
  EXPECT_EQ(ReadFile(m_install + "version.ini"),
            "[Version]\nversion=1.0.3.0\nGrayID=42\nChannel=stable\n");
  const std::string log = ReadFile(s_nginx->AccessLog());
  EXPECT_EQ(log.find("/1.0.3.0/current.dat"), std::string::npos);
  EXPECT_NE(log.find("/" + m_site + "/1.0.3.0/with%20space.dat"), std::string::npos);
  EXPECT_NE(log.find("/" + m_site + "/1.0.3.0/lib/old.dat"), std::string::npos);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(m_install + "started.txt").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ReadFile(m_install + "started.txt"), fs::path(m_install).parent_path().string() + "\n");
}

TEST_F(UpdaterE2E, AReleasePublishedWithTheToolIsInstalledWhole) {
  // A release as someone ships it: nested directories, a blank and CJK in names, an empty file.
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
                   "--version", "2.1.0", "--out", SiteDir(), "--notes", m_dir.Path() + "/notes.txt"},
                  false, {}, /*quiet=*/true);
  ASSERT_EQ(ExitCode(publish), 0);
  WriteFile(m_install + "version.ini", "[Version]\nversion=2.0.0\n");
  WriteFile(m_install + "README.txt", "release 2.0.0");

  const unsigned long window = StartUpdater(SiteUrl(), "bin/app.sh");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(ClickStartUntil(window, [&] {
    return ReadFile(m_install + "version.ini").find("2.1.0") != std::string::npos;
  }));
  ASSERT_EQ(ExitCode(*m_updater), 1);
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(m_install + name), bytes) << name;
  EXPECT_TRUE(fs::exists(m_install + "data/deep/er/empty.dat"));
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.1.0\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(m_install + "started.txt").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(ReadFile(m_install + "started.txt").empty());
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
  m_desktop->Click(window, kCloseX, kCloseY);
  EXPECT_EQ(m_updater->Wait(500ms), -1);
  EXPECT_TRUE(m_desktop->Windows("").size() >= 1);
  m_desktop->Click(window, kCaptionCloseX, kCaptionCloseY);
  EXPECT_EQ(ExitCode(*m_updater), 1);
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
}

}  // namespace
}  // namespace velquin
