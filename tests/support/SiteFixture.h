// The set-up the suites of the real updater share: one nginx for the suite and, for each test,
// a site of its own on it, a temporary directory for the installation and what lies around
// it, and one for what the updater prints. The installation is written as the updater finds
// it (version.ini, the program it starts); the updater runs without a display as a script or
// a terminal user starts it (--check, --apply). Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/Headless.h"
#include "support/Process.h"
#include "support/Servers.h"

namespace velquin::test {

// Public: the steps of a table of cases reach the fixture through a reference.
class SiteFixture : public testing::Test {
 public:
  // A suite that needs more (a fault server, its environment) calls these from its own.
  static void SetUpTestSuite() { s_nginx = new NginxServer(); }
  static void TearDownTestSuite() {
    delete s_nginx;
    s_nginx = nullptr;
  }

  // Moves the test to a new site, named prefix and a number no other test of the run had.
  void NextSite(const std::string& prefix) { m_site = prefix + std::to_string(++s_sites); }
  std::string SiteDir() const { return s_nginx->Root() + "/" + m_site + "/"; }
  std::string SiteUrl() const { return s_nginx->HttpUrl() + "/" + m_site + "/"; }
  // Whether nginx was asked for the file `name` of version 2.0 on this site.
  bool Requested(const std::string& name) const;

  // m_install/version.ini for version, with `extra` ("GrayID=7\n") after the version line.
  void WriteVersionIni(const std::string& version, const std::string& extra = "") const;
  // m_install/run.sh, the program the update starts: by default it records in started.txt
  // where it ran.
  void WriteProgram(const std::string& script = "#!/bin/sh\npwd > started.txt\n",
                    bool executable = true) const;

  // The switches that name the installation and the site (SiteUrl() when url is empty).
  std::vector<std::string> Switches(const std::string& url = "") const;
  // Runs the updater without a display; its output and log go to Outputs().
  HeadlessRun Updater(const std::vector<std::string>& args, std::chrono::seconds bound = std::chrono::seconds(60),
                      const std::vector<std::string>& env = {}) const;
  // An update as a script runs it: mode (--check or --apply), Switches(url), --no-launch.
  HeadlessRun Run(const std::string& mode, const std::string& url = "",
                  const std::vector<std::string>& env = {}) const;
  // The diagnostic log of the runs since the last FreshOutputs().
  std::string Log() const;
  std::string Outputs() const { return m_outputs->Path(); }
  // Gives the next runs a directory of their own, so that their log is theirs alone.
  void FreshOutputs() { m_outputs = std::make_unique<TempDir>(); }

  static inline NginxServer* s_nginx = nullptr;
  static inline int s_sites = 0;
  TempDir m_dir;  // the installation and what lies around it
  std::string m_install;
  std::string m_site;

 private:
  std::unique_ptr<TempDir> m_outputs = std::make_unique<TempDir>();
};

}  // namespace velquin::test
