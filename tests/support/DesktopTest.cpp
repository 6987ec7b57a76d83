/*
 * Runs tests against real servers shared by a whole suite: static pointers hold one Xvfb and, for
 * the updater, one nginx, while the desktop connection, the launched program and the directories
 * belong to a single test. A server that failed to start is reported not by the suite set-up but
 * by the assertions in SetUp. StartUpdater launches the updater into m_app and finds its window,
 * which ClickStartUntil then drives until the caller's condition holds.
 */
#include "support/DesktopTest.h"

#include <filesystem>
#include <thread>

namespace velquin::test {

using namespace std::chrono;

void DesktopTest::SetUpTestSuite() {
  s_xvfb = new XvfbServer();
  if (s_xvfb->Ok()) UseTestDisplay(s_xvfb->DisplayName());
}

void DesktopTest::TearDownTestSuite() {
  delete s_xvfb;
  s_xvfb = nullptr;
}

void DesktopTest::SetUp() {
  ASSERT_TRUE(s_xvfb != nullptr && s_xvfb->Ok()) << "Xvfb did not start";
  m_desktop = std::make_unique<Desktop>();
  ASSERT_TRUE(m_desktop->Ok()) << "no connection to " << s_xvfb->DisplayName();
}

void DesktopTest::TearDown() {
  // GoogleTest calls TearDown even when SetUp failed, so m_desktop may still be null or
  // unconnected here. The screenshot comes before m_app is reset, while the program is not yet
  // stopped.
  if (HasFailure() && m_desktop != nullptr && m_desktop->Ok()) {
    m_desktop->Screenshot(std::string(VELQUIN_BINARY_DIR) + "/e2e-" +
                          testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
  }
  m_app.reset();
}

std::unique_ptr<Process> DesktopTest::Launch(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extraEnv) {
  return std::make_unique<Process>(argv, /*captureStdout=*/true, extraEnv, /*quiet=*/false,
                                   /*captureStderr=*/true);
}

bool DesktopTest::DismissBox(const std::string& title) {
  const unsigned long box = m_desktop->WaitForWindow("", title, seconds(30));
  return box != 0 && m_desktop->DismissBox(box);
}

bool DesktopTest::WaitFor(const std::function<bool()>& done, milliseconds bound) {
  // done() is asked before the clock, so it runs at least once even with a bound of zero.
  const auto deadline = steady_clock::now() + bound;
  while (!done()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

void UpdaterTest::SetUpTestSuite() {
  DesktopTest::SetUpTestSuite();
  s_nginx = new NginxServer();
}

void UpdaterTest::TearDownTestSuite() {
  delete s_nginx;
  s_nginx = nullptr;
  DesktopTest::TearDownTestSuite();
}

void UpdaterTest::SetUp() {
  DesktopTest::SetUp();
  // An assertion that fails in the base SetUp returns from that function only, so the failure has
  // to be checked again here.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_nginx != nullptr && s_nginx->Ok()) << (s_nginx ? s_nginx->Error() : "no nginx");
  m_install = m_dir.Path() + "/my app/";
  // The tests share one nginx root, so the counter gives each set-up a folder of its own: e2e1,
  // then e2e2.
  m_site = "e2e" + std::to_string(++s_sites);
  std::filesystem::create_directories(m_install);
}

const std::string& UpdaterTest::UpdaterPath() {
  static const std::string path = VELQUIN_BINARY_DIR "/velquin-update";
  return path;
}

void UpdaterTest::Publish(const std::string& version, const std::vector<ServedFile>& files) const {
  PublishRelease(SiteDir(), version, files);
}

std::unique_ptr<Process> UpdaterTest::LaunchUpdater(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {UpdaterPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Launch(argv, {"XDG_RUNTIME_DIR=" + m_lockDir.Path(), "XDG_STATE_HOME=" + m_lockDir.Path()});
}

std::string UpdaterTest::DiagnosticLog() const {
  return ReadFile(m_lockDir.Path() + "/velquin-update/velquin-update.log");
}

unsigned long UpdaterTest::StartUpdater(const std::string& url, const std::string& exe) {
  m_app = LaunchUpdater({"--url=" + url, "--path=" + m_install, "--exe=" + exe, "--tip=Velquin"});
  return m_desktop->WaitForWindow(kHostClassName, kMainWindowTitle, seconds(30));
}

bool UpdaterTest::ClickStartUntil(unsigned long window, const std::function<bool()>& done) {
  return m_desktop->ClickUntil(window, main_window::kStart, done, seconds(20));
}

}  // namespace velquin::test
