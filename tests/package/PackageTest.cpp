// The Debian package as a user gets it: scripts/package has made it as the user guide says
// (and lintian found nothing, or that step failed); these tests read its fields and contents,
// unpack it into a directory of their own with dpkg-deb -x and run the programs from there,
// against a real nginx and, for the window, on a real X server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/DesktopTest.h"
#include "support/Process.h"
#include "support/Release.h"
#include "support/Tool.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;
using test::RunTool;
using test::WriteFile;

const std::string kDeb = VELQUIN_PACKAGE_DIR "/velquin-update_" VELQUIN_VERSION "_amd64.deb";

// The package unpacked into a temporary root, as dpkg would put it under /.
class Unpacked {
 public:
  Unpacked() {
    const test::ToolRun run = RunTool({"dpkg-deb", "-x", kDeb, m_root.Path()});
    m_ok = run.exitCode == 0;
    m_error = run.output;
  }
  bool Ok() const { return m_ok; }
  const std::string& Error() const { return m_error; }
  std::string Path(const std::string& inside) const { return m_root.Path() + "/usr/" + inside; }

 private:
  test::TempDir m_root;
  bool m_ok = false;
  std::string m_error;
};

std::string Field(const std::string& name) {
  test::ToolRun run = RunTool({"dpkg-deb", "-f", kDeb, name});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
  return run.output;
}

// A manual page as man shows it, plain text; groff's complaints come along in the output.
std::string RenderedPage(const std::string& page) {
  const test::ToolRun run =
      RunTool({"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", page},
              {"LC_ALL=C.UTF-8", "MANWIDTH=200", "MAN_KEEP_FORMATTING=0", "MANROFFSEQ="});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Bold and underline come as overstrikes on a terminal device: keep the letters.
  return std::regex_replace(run.output, std::regex(".\b"), "");
}

// Every "--switch" a text names.
std::set<std::string> SwitchesIn(const std::string& text) {
  static const std::regex word("--[a-z][a-z-]*");
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
    found.insert(it->str());
  }
  return found;
}

TEST(Package, FieldsAndDependenciesAreThoseOfTheBuild) {
  ASSERT_TRUE(fs::exists(kDeb)) << kDeb << " was not made (see the test package_build)";
  EXPECT_EQ(Field("Package"), "velquin-update");
  EXPECT_EQ(Field("Version"), VELQUIN_VERSION);
  EXPECT_EQ(Field("Architecture"), "amd64");
  // dpkg-shlibdeps found the packages of the libraries the programs link.
  const std::string depends = Field("Depends");
  std::set<std::string> names;
  static const std::regex entry(R"((?:^|, )([a-z0-9.+-]+))");
  for (std::sregex_iterator it(depends.begin(), depends.end(), entry), end; it != end; ++it) {
    names.insert((*it)[1].str());
  }
  for (const char* library : {"libc6", "libcurl4", "libsdl2-2.0-0", "libcairo2", "libpango-1.0-0",
                              "libpangocairo-1.0-0", "libpugixml1v5", "libssl3", "libgcrypt20",
                              "libx11-6", "libstdc++6"}) {
    EXPECT_TRUE(names.count(library)) << library << " missing in " << depends;
  }
}

TEST(Package, HoldsTheProgramsTheirManualPagesAndTheDocuments) {
  Unpacked root;
  ASSERT_TRUE(root.Ok()) << root.Error();
  for (const char* program : {"bin/velquin-update", "bin/velquin-publish"}) {
    const fs::path path = root.Path(program);
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::others_exec, fs::perms::none) << path;
  }
  for (const char* file :
       {"share/man/man1/velquin-update.1.gz", "share/man/man1/velquin-publish.1.gz",
        "share/doc/velquin-update/copyright", "share/doc/velquin-update/changelog.gz",
        "share/doc/velquin-update/README.md", "share/doc/velquin-update/docs/user-guide.md",
        "share/doc/velquin-update/docs/screenshots/main-window-xvfb.png"}) {
    EXPECT_TRUE(fs::is_regular_file(root.Path(file))) << file;
  }
  // The README's links to the other documents lead somewhere in the installed tree.
  const std::string readme = ReadFile(root.Path("share/doc/velquin-update/README.md"));
  static const std::regex link(R"(\]\((docs/[^)#]+)[)#])");
  int links = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), link), end; it != end; ++it, ++links) {
    EXPECT_TRUE(fs::exists(root.Path("share/doc/velquin-update/" + (*it)[1].str()))) << (*it)[1];
  }
  EXPECT_GT(links, 3);
}

// Each manual page names every switch its program's --help names, lists each exit code, and
// groff has nothing to say about it.
TEST(Package, ManualPagesCoverEveryHelpSwitchAndExitCode) {
  Unpacked root;
  ASSERT_TRUE(root.Ok()) << root.Error();
  const struct {
    const char* program;
    std::vector<const char*> exitCodes;
  } pages[] = {
      {"velquin-update", {"0", "1", "2", "3", "4", "10"}},
      {"velquin-publish", {"0", "1", "2"}},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.program);
    const std::string program = root.Path(std::string("bin/") + page.program);
    const test::ToolRun help = RunTool({program, "--help"});
    ASSERT_EQ(help.exitCode, 0) << help.output;
    const std::string text =
        RenderedPage(root.Path(std::string("share/man/man1/") + page.program + ".1.gz"));
    EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("velquin-update ") + VELQUIN_VERSION), std::string::npos);
    const std::set<std::string> documented = SwitchesIn(text);
    for (const std::string& name : SwitchesIn(help.output)) {
      EXPECT_TRUE(documented.count(name)) << name << " is not in the manual page";
    }
    const size_t exitStatus = text.find("\nEXIT STATUS\n");
    ASSERT_NE(exitStatus, std::string::npos);
    const std::string section = text.substr(exitStatus, text.find("\nENVIRONMENT\n") - exitStatus);
    for (const char* code : page.exitCodes) {
      EXPECT_TRUE(std::regex_search(section, std::regex(std::string("\n {7}") + code + "(\n| {2,})")))
          << "exit code " << code << " is not listed:\n" << section;
    }
    // Every file SEE ALSO points at is where the package put it.
    const size_t seeAlso = text.find("\nSEE ALSO\n");
    ASSERT_NE(seeAlso, std::string::npos);
    const std::string references = text.substr(seeAlso);
    static const std::regex path(R"(/usr/([^\s,)]+))");
    int paths = 0;
    for (std::sregex_iterator it(references.begin(), references.end(), path), end; it != end;
         ++it, ++paths) {
      EXPECT_TRUE(fs::is_regular_file(root.Path((*it)[1].str()))) << (*it)[0];
    }
    EXPECT_GT(paths, 0);
  }
}

TEST(Package, TheUnpackedProgramsStartFromTheirNewPlace) {
  Unpacked root;
  ASSERT_TRUE(root.Ok()) << root.Error();
  const test::ToolRun version = RunTool({root.Path("bin/velquin-update"), "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.output, std::string("velquin-update ") + VELQUIN_VERSION + "\n");
  const test::ToolRun publish = RunTool({root.Path("bin/velquin-publish"), "--help"});
  EXPECT_EQ(publish.exitCode, 0);
  EXPECT_TRUE(publish.output.starts_with("usage:\n  velquin-publish build")) << publish.output;
  // Stripped, as a package's programs are, and nothing they need is missing on this system.
  for (const char* program : {"bin/velquin-update", "bin/velquin-publish"}) {
    const test::ToolRun file = RunTool({"file", "-b", root.Path(program)});
    EXPECT_NE(file.output.find(", stripped"), std::string::npos) << file.output;
    const test::ToolRun ldd = RunTool({"ldd", root.Path(program)});
    EXPECT_EQ(ldd.exitCode, 0);
    EXPECT_EQ(ldd.output.find("not found"), std::string::npos) << ldd.output;
  }
}

// The unpacked updater against nginx: a check from the terminal, and an update in its window
// under Xvfb, as in the e2e suites but from the package.
class PackagedUpdater : public test::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_root.Ok()) << m_root.Error();
  }

  std::string Updater() const { return m_root.Path("bin/velquin-update"); }
  // The updater's lock and log in a directory of this test's own.
  std::vector<std::string> Environment() const {
    return {"XDG_RUNTIME_DIR=" + m_state.Path(), "XDG_STATE_HOME=" + m_state.Path()};
  }

  Unpacked m_root;
  test::TempDir m_state;
};

TEST_F(PackagedUpdater, ChecksWhatAnUpdateWouldBring) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "same.dat", "same");
  Publish("1.1", {{"same.dat", "same"}, {"new.dat", "twelve bytes"}});
  const test::ToolRun run = RunTool(
      {"env", "-u", "DISPLAY", Updater(), "--check", "--url=" + SiteUrl(), "--path=" + m_install},
      Environment(), "/dev/null", 60s);
  EXPECT_EQ(run.exitCode, 10) << run.output;
  EXPECT_NE(run.output.find(R"({"schema":1,"installed":"1.0","offered":"1.1","channel":"main","downgrade":false,)"
                            R"("notes":"line one\nline two","files":1,"download_bytes":12,"mirrors":[])"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(m_install + "new.dat"));
}

TEST_F(PackagedUpdater, UpdatesInItsWindow) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "lib/old.dat", "old");
  WriteFile(m_install + "run.sh", "#!/bin/sh\npwd > started.txt\n");
  fs::permissions(m_install + "run.sh", fs::perms::owner_all);
  Publish("1.1", {{"lib/old.dat", "new"}, {"a/b/added.dat", "added"}});

  m_app = Launch({Updater(), "--url=" + SiteUrl(), "--path=" + m_install, "--exe=run.sh",
                  "--tip=Packaged"},
                 Environment());
  const unsigned long window = m_desktop->WaitForWindow(kHostClassName, kMainWindowTitle, 30s);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(ClickStartUntil(window, [&] {
    return ReadFile(m_install + "version.ini").find("1.1") != std::string::npos;
  }));
  EXPECT_EQ(m_app->ExitCode(15s), 1);
  EXPECT_EQ(ReadFile(m_install + "lib/old.dat"), "new");
  EXPECT_EQ(ReadFile(m_install + "a/b/added.dat"), "added");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.1\n");
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(m_install + "started.txt").empty(); }, 10s));
}

}  // namespace
}  // namespace velquin
