// The fixtures of the tests that run real programs on a real X server (the e2e suites): one
// Xvfb per suite, the program under test stopped after each test, a screenshot when a test
// failed; and for the updater, a real nginx with a site, an install directory and a lock
// directory of the test's own. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/UpdaterWindow.h"
#include "support/Desktop.h"
#include "support/Process.h"
#include "support/Release.h"
#include "support/Servers.h"

namespace velquin::test {

class DesktopTest : public testing::Test {
 protected:
  // Starts the suite's Xvfb and points the programs the tests start at it.
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Fails the test when Xvfb did not start; connects m_desktop.
  void SetUp() override;
  // Saves the screen as <build>/e2e-<test>.png when the test failed, then stops m_app.
  void TearDown() override;

  // Starts a program on the test display; its stdout and stderr go into one pipe that
  // ReadLine reads. extraEnv holds "NAME=value" entries.
  static std::unique_ptr<Process> Launch(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& extraEnv = {});
  // Waits at most 30 s for a shown window with this title (a message box, of any class),
  // presses its OK and waits until it is gone. False when no box came or it stayed.
  bool DismissBox(const std::string& title);
  // Waits at most bound for done() to hold.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound);

  std::unique_ptr<Desktop> m_desktop;
  // The program under test, stopped by its PID after the test.
  std::unique_ptr<Process> m_app;

 private:
  static inline XvfbServer* s_xvfb = nullptr;
};

// The real velquin-update against a real nginx.
class UpdaterTest : public DesktopTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Fails the test when nginx did not start; makes the install directory.
  void SetUp() override;

  static const std::string& UpdaterPath();
  static NginxServer& Nginx() { return *s_nginx; }
  // The test's site on nginx: the update URL the updater is given, and where its files lie.
  std::string SiteUrl() const { return s_nginx->HttpUrl() + "/" + m_site + "/"; }
  std::string SiteDir() const { return s_nginx->Root() + "/" + m_site + "/"; }
  // Writes a release of the test's site (see PublishRelease).
  void Publish(const std::string& version, const std::vector<ServedFile>& files) const;

  // Starts velquin-update with these arguments, holding its lock in the test's own lock
  // directory, so that a leftover of one test cannot block another. Its diagnostic log goes
  // there too (DiagnosticLog), not into the home of whoever runs the tests.
  std::unique_ptr<Process> LaunchUpdater(const std::vector<std::string>& args) const;
  // Starts velquin-update as m_app with the four switches (--url, --path=m_install, --exe and
  // --tip) and waits at most 30 s for its main window (a busy machine may take more than
  // 10 s to show it); 0 when none showed.
  unsigned long StartUpdater(const std::string& url, const std::string& exe = "run.sh");
  // "更新" is enabled once the offer is shown, which a busy machine may take a while to do,
  // and a click before that does nothing: clicks it until done() holds, for at most 20 s.
  bool ClickStartUntil(unsigned long window, const std::function<bool()>& done);
  // The text of the diagnostic log of the updaters this test started.
  std::string DiagnosticLog() const;

  TempDir m_dir;          // holds the install directory and whatever else the test needs
  std::string m_install;  // m_dir/"my app/", with a blank in its name
  std::string m_site;     // e2e<n>: the test's site on nginx; a test may choose another

 private:
  TempDir m_lockDir;  // outside m_dir, which a test may watch for changes
  static inline NginxServer* s_nginx = nullptr;
  static inline int s_sites = 0;
};

}  // namespace velquin::test
