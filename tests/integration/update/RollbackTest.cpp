// The previous version kept by every update and put back by --rollback, through the real
// velquin-update against a real nginx: after a good update (file by file and all or nothing)
// with added, removed, re-moded and re-linked files, --rollback gives back the older
// installation file for file (judged by find and md5sum over the whole tree), and a second
// one has nothing to do; a store that is missing, turned off, out of date, a link, damaged or
// another installation's is never followed; a later update takes a kept file instead of
// downloading it. The manifests are written by hand, so each row shows what it tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/Digest.h"
#include "support/Headless.h"
#include "support/Process.h"
#include "support/Servers.h"
#include "support/SiteFixture.h"
#include "support/Tool.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

constexpr const char* kFolder = ".velquin-update";

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

class RollbackTest : public test::SiteFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    NextSite("rollback");
    m_install = m_dir.Path() + "/app/";
  }

  // Version 1.0 as installed: files, a file 2.0 removes, a link 2.0 moves, a script 2.0 makes
  // executable, a directory 2.0 turns into a file.
  void InstallOld() {
    fs::remove_all(m_install);
    WriteVersionIni("1.0", "GrayID=7\n");
    WriteProgram("#!/bin/sh\n");
    test::WriteFile(m_install + "a.txt", "a of 1.0");
    test::WriteFile(m_install + "same.txt", "same in both");
    test::WriteFile(m_install + "lib/b.so", "b of 1.0");
    test::WriteFile(m_install + "gone.txt", "gone of 1.0");
    test::WriteFile(m_install + "tool.sh", "echo tool");
    fs::permissions(m_install + "tool.sh", fs::perms(0644));
    test::WriteFile(m_install + "plugins/old.so", "plugin of 1.0");
    fs::create_symlink("b.so", m_install + "lib/current.so");
  }

  static std::string Entry(const std::string& name, const std::string& bytes,
                           const std::string& extra = "") {
    return "<File name=\"" + name + "\" hash=\"" + test::Md5HexOfBytes(bytes) + "\" size=\"" +
           std::to_string(bytes.size()) + "\"" + extra + "/>";
  }

  // A version on the server: its files (name and bytes), links, removals, settings.
  void Publish(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& links, const std::string& removed, const std::string& settings) {
    std::string list;
    for (const auto& [name, bytes] : files) {
      test::WriteFile(SiteDir() + version + "/" + name, bytes);
      list += Entry(name, bytes, name == "tool.sh" ? " mode=\"0755\"" : "");
    }
    test::WriteFile(SiteDir() + "version.xml",
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting><MainVersion>" +
                        version + "</MainVersion>" + settings + "</Setting><Log>n</Log><Files>" +
                        list + links + "</Files><Removed>" + removed + "</Removed></Update>");
  }

  // 2.0: a.txt and lib/b.so changed, lib/new.so and extra/x.txt new, the link moved to
  // new.so, tool.sh made executable, gone.txt removed, the plugins directory a file now.
  void PublishNew(const std::string& settings) {
    Publish("2.0",
            {{"a.txt", "a of 2.0"}, {"same.txt", "same in both"}, {"lib/b.so", "b of 2.0"},
             {"lib/new.so", "new of 2.0"}, {"extra/x.txt", "x of 2.0"}, {"tool.sh", "echo tool"},
             {"plugins", "plugins is a file in 2.0"}},
            "<File name=\"lib/current.so\" link=\"new.so\"/>",
            Entry("gone.txt", "gone of 1.0") + Entry("plugins/old.so", "plugin of 1.0"), settings);
  }

  // Everything in the installation but the updater's folder, as the standard tools see it:
  // each name with its type, mode and link target, then each file's MD5.
  std::string Listing() const {
    const test::ToolRun listing = test::RunTool(
        {"sh", "-c",
         "cd \"$0\" && find . -path ./.velquin-update -prune -o ! -name . -printf '%p %y %m %l\\n' "
         "| sort && find . -path ./.velquin-update -prune -o -type f -print0 | sort -z | "
         "xargs -0 md5sum",
         m_install});
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    return listing.output;
  }

  test::HeadlessRun Rollback(const std::string& path = "") const {
    return Updater({"--rollback", "--path=" + (path.empty() ? m_install : path)});
  }
};

// A good update, file by file or all or nothing, is put back whole: every replaced, removed,
// re-moded and re-linked name as it was, every added one gone, the directory the update
// turned into a file a directory again, version.ini at the kept version. The version rolled
// back from is not kept: a second rollback has nothing to do, and the update is offered again.
TEST_F(RollbackTest, PutsBackTheWholeOlderInstallation) {
  for (const char* settings : {"", "<Atomic>1</Atomic>"}) {
    SCOPED_TRACE(*settings ? "all or nothing" : "file by file");
    InstallOld();
    const std::string before = Listing();
    PublishNew(settings);
    const test::HeadlessRun apply = Run("--apply");
    ASSERT_EQ(apply.exitCode, 0) << apply.err << Log();
    ASSERT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\nGrayID=7\n");
    ASSERT_EQ(ReadFile(m_install + "plugins"), "plugins is a file in 2.0");
    ASSERT_NE(Listing(), before);
    // What a rollback would put back, and what it takes: the kept files' bytes.
    const uint64_t keptBytes = std::string("a of 1.0b of 1.0gone of 1.0echo toolplugin of 1.0").size();
    EXPECT_NE(Run("--check").out.find("\"previous\":{\"version\":\"1.0\",\"bytes\":" +
                                      std::to_string(keptBytes) + "}"),
              std::string::npos);

    const test::HeadlessRun rollback = Rollback();
    EXPECT_EQ(rollback.exitCode, 0) << rollback.err << Log();
    EXPECT_NE(rollback.err.find("rolled back to version 1.0"), std::string::npos) << rollback.err;
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\nGrayID=7\n");
    EXPECT_FALSE(Exists(m_install + kFolder + std::string("/previous")));
    EXPECT_FALSE(Exists(m_install + ".velquin-update.journal"));

    const test::HeadlessRun again = Rollback();
    EXPECT_EQ(again.exitCode, 3) << again.err;
    EXPECT_NE(again.err.find("nothing was rolled back: no previous version is kept"),
              std::string::npos)
        << again.err;
    const test::HeadlessRun check = Run("--check");
    EXPECT_EQ(check.exitCode, 10);
    EXPECT_NE(check.out.find("\"previous\":null"), std::string::npos) << check.out;
  }
}

// Nothing to put back, each with its one line and exit code 3, and the installation as it
// was: never updated, keeping turned off by the publisher, a store that version.ini no longer
// matches, and a store a copy of the installation brought along.
TEST_F(RollbackTest, RefusesWhatIsNotTheInstallationsKeptVersion) {
  InstallOld();
  std::string before = Listing();
  test::HeadlessRun rollback = Rollback();
  EXPECT_EQ(rollback.exitCode, 3);
  EXPECT_NE(rollback.err.find("no previous version is kept"), std::string::npos) << rollback.err;
  EXPECT_EQ(Listing(), before);

  PublishNew("<KeepPrevious>0</KeepPrevious>");
  ASSERT_EQ(Run("--apply").exitCode, 0) << Log();
  EXPECT_FALSE(Exists(m_install + kFolder + std::string("/previous")));
  EXPECT_EQ(Rollback().exitCode, 3);

  InstallOld();
  PublishNew("");
  ASSERT_EQ(Run("--apply").exitCode, 0) << Log();
  // A copy of the installation elsewhere brings the store along: it is not the copy's.
  const std::string copy = m_dir.Path() + "/copy/";
  fs::copy(m_install, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  rollback = Rollback(copy);
  EXPECT_EQ(rollback.exitCode, 3);
  EXPECT_NE(rollback.err.find("another installation"), std::string::npos) << rollback.err;
  EXPECT_EQ(ReadFile(copy + "a.txt"), "a of 2.0");

  WriteVersionIni("2.1", "GrayID=7\n");
  before = Listing();
  rollback = Rollback();
  EXPECT_EQ(rollback.exitCode, 3);
  EXPECT_NE(rollback.err.find("does not match the installation"), std::string::npos) << rollback.err;
  EXPECT_EQ(Listing(), before);
}

// A store that is not the updater's is never followed, by a rollback or by the next update,
// which sets it aside (the link alone, never what it names) and keeps in a store of its own.
TEST_F(RollbackTest, HostileStoresAreNeverFollowed) {
  const struct {
    const char* what;
    void (*plant)(const std::string& install, const std::string& outside);
  } cases[] = {
      {"the folder a link to another directory",
       [](const std::string& install, const std::string& outside) {
         fs::create_symlink(outside, install + kFolder);
       }},
      {"the store a link",
       [](const std::string& install, const std::string& outside) {
         fs::create_directory(install + kFolder);
         fs::create_symlink(outside + "previous", install + kFolder + "/previous");
       }},
      {"a damaged record",
       [](const std::string& install, const std::string&) {
         test::WriteFile(install + kFolder + "/previous/record",
                         "velquin-update previous 1\ninstallation " + install + "\nfrom 0.9\n"
                         "kept ../../outside\n");
         test::WriteFile(install + kFolder + "/previous/files/a.txt", "planted");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallOld();
    // Outside: what a followed link would restore from or write into.
    const std::string outside = m_dir.Path() + "/outside/";
    fs::remove_all(outside);
    test::WriteFile(outside + "previous/record", "velquin-update previous 1\ninstallation " +
                                                     fs::canonical(m_install).string() +
                                                     "\nfrom 0.9\nto 1.0\nkept a.txt\n");
    test::WriteFile(outside + "previous/files/a.txt", "planted");
    c.plant(m_install, outside);
    const std::string outsideBefore = ReadFile(outside + "previous/record");

    const test::HeadlessRun rollback = Rollback();
    EXPECT_EQ(rollback.exitCode, 3) << rollback.err;
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 1.0");

    PublishNew("");
    ASSERT_EQ(Run("--apply").exitCode, 0) << Log();
    EXPECT_EQ(ReadFile(outside + "previous/record"), outsideBefore);
    EXPECT_EQ(ReadFile(outside + "previous/files/a.txt"), "planted");
    EXPECT_EQ(fs::symlink_status(m_install + kFolder).type(), fs::file_type::directory);
    const test::HeadlessRun back = Rollback();
    EXPECT_EQ(back.exitCode, 0) << back.err << Log();
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 1.0");
  }
}

// An update to a version that has a file as the kept version had it takes that file from
// the store: nginx is never asked for it, and the file is right.
TEST_F(RollbackTest, AKeptFileIsTakenInsteadOfDownloaded) {
  InstallOld();
  PublishNew("");
  ASSERT_EQ(Run("--apply").exitCode, 0) << Log();
  // 3.0 goes back to 1.0's a.txt and lib/b.so, and changes same.txt.
  Publish("3.0",
          {{"a.txt", "a of 1.0"}, {"same.txt", "same no more"}, {"lib/b.so", "b of 1.0"},
           {"lib/new.so", "new of 2.0"}, {"extra/x.txt", "x of 2.0"}, {"tool.sh", "echo tool"},
           {"plugins", "plugins is a file in 2.0"}},
          "<File name=\"lib/current.so\" link=\"b.so\"/>", "", "<Atomic>1</Atomic>");
  const test::HeadlessRun apply = Run("--apply");
  ASSERT_EQ(apply.exitCode, 0) << apply.err << Log();
  const std::string requests = ReadFile(s_nginx->AccessLog());
  EXPECT_EQ(requests.find("/" + m_site + "/3.0/a.txt"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("/" + m_site + "/3.0/lib/b.so"), std::string::npos) << requests;
  EXPECT_NE(requests.find("/" + m_site + "/3.0/same.txt"), std::string::npos) << requests;
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 1.0");
  EXPECT_EQ(ReadFile(m_install + "lib/b.so"), "b of 1.0");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=3.0\nGrayID=7\n");
  // The store now holds 2.0, which a rollback puts back.
  const test::HeadlessRun back = Rollback();
  EXPECT_EQ(back.exitCode, 0) << back.err << Log();
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 2.0");
  EXPECT_EQ(ReadFile(m_install + "same.txt"), "same in both");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\nGrayID=7\n");
}

}  // namespace
}  // namespace velquin
