// All-or-nothing installs (Setting/Atomic) through the real velquin-update without a window
// against a real nginx: an update that fails anywhere installs nothing, one that succeeds
// installs every file, link and removal, a directory the release turns into a file or a link
// goes only when it is the older release's alone (and the same file by file), a journal that
// a crash left behind is finished by the next start before the update decision, and a
// damaged or hostile journal moves nothing.
// The manifests and journals are written by hand, so each row shows exactly what it tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/Digest.h"
#include "support/Headless.h"
#include "support/Process.h"
#include "support/Servers.h"
#include "support/SiteFixture.h"
#include "support/Tmpfs.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;

constexpr const char* kJournal = ".velquin-update.journal";

std::string LinkOf(const std::string& path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return {};
  return fs::read_symlink(path, error).string();
}

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

class AtomicInstallTest : public test::SiteFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    NextSite("atomic");
    m_install = m_dir.Path() + "/app/";
  }

  // Version 1.0 as installed: a.txt, lib/b.so, gone.txt (which 2.0 drops) and the program.
  void InstallOld() {
    fs::remove_all(m_install);
    WriteVersionIni("1.0", "GrayID=7\n");
    WriteProgram("#!/bin/sh\n");
    test::WriteFile(m_install + "a.txt", "a of 1.0");
    test::WriteFile(m_install + "lib/b.so", "b of 1.0");
    test::WriteFile(m_install + "gone.txt", "gone of 1.0");
  }

  // Version 2.0 on the server: a.txt and lib/b.so changed, lib/new.so new, a link to it,
  // gone.txt removed; `extra` adds entries after them, `removed` to the Removed list.
  void PublishNew(const std::string& extra = "", bool atomic = true,
                  const std::string& removed = "") {
    std::string files;
    for (const auto& [name, bytes] : kNewFiles) files += File(name, bytes);
    test::WriteFile(SiteDir() + "version.xml",
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting><MainVersion>2.0"
          "</MainVersion>" + std::string(atomic ? "<Atomic>1</Atomic>" : "") +
              "</Setting><Log>n</Log><Files>" + files +
              "<File name=\"lib/current.so\" link=\"new.so\"/>" + extra + "</Files><Removed>" +
              "<File name=\"gone.txt\" hash=\"" + test::Md5HexOfBytes("gone of 1.0") +
              "\"/>" + removed + "</Removed></Update>");
  }

  std::string File(const std::string& name, const std::string& bytes, bool onServer = true) {
    if (onServer) test::WriteFile(SiteDir() + "2.0/" + name, bytes);
    return "<File name=\"" + name + "\" hash=\"" + test::Md5HexOfBytes(bytes) + "\" size=\"" +
           std::to_string(bytes.size()) + "\"/>";
  }

  void ExpectOld(const std::string& why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\nGrayID=7\n");
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 1.0");
    EXPECT_EQ(ReadFile(m_install + "lib/b.so"), "b of 1.0");
    EXPECT_EQ(ReadFile(m_install + "gone.txt"), "gone of 1.0");
    EXPECT_FALSE(Exists(m_install + "lib/new.so"));
    EXPECT_FALSE(Exists(m_install + "lib/current.so"));
  }

  void ExpectNew(const std::string& why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\nGrayID=7\n");
    for (const auto& [name, bytes] : kNewFiles) EXPECT_EQ(ReadFile(m_install + name), bytes) << name;
    EXPECT_EQ(LinkOf(m_install + "lib/current.so"), "new.so");
    EXPECT_FALSE(Exists(m_install + "gone.txt"));
    EXPECT_FALSE(Exists(m_install + kJournal));
    for (const char* temp : {"a.txt.bak", "lib/b.so.bak", "lib/new.so.bak", "lib/current.so.bak"}) {
      EXPECT_FALSE(Exists(m_install + temp)) << temp;
    }
  }

  const std::vector<std::pair<std::string, std::string>> kNewFiles = {
      {"a.txt", "a of 2.0"}, {"lib/b.so", "b of 2.0"}, {"lib/new.so", "new of 2.0"}};
};

// Every way one entry of the update can fail leaves the whole installation as it was: no file
// replaced or added, no link made, nothing removed, version.ini as it was, no journal. The
// same manifest without Atomic installs the other files, as it always has.
TEST_F(AtomicInstallTest, OneFailedEntryInstallsNothing) {
  const struct {
    const char* what;
    std::string extra;
  } cases[] = {
      {"a file missing on the server", File("lib/missing.so", "m", false)},
      {"a file whose bytes are not the listed ones",
       "<File name=\"lib/wrong.so\" hash=\"" + test::Md5HexOfBytes("other") + "\" size=\"5\"/>"},
      {"an entry refused for its name", "<File name=\"../outside.txt\" hash=\"" +
                                            test::Md5HexOfBytes("x") + "\" size=\"1\"/>"},
  };
  test::WriteFile(SiteDir() + "2.0/lib/wrong.so", "wrong");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallOld();
    PublishNew(c.extra);
    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 3) << apply.err;
    EXPECT_NE(apply.err.find("下载资源失败"), std::string::npos) << apply.err;
    ExpectOld("atomic");
    EXPECT_FALSE(Exists(m_install + kJournal));
    EXPECT_FALSE(Exists(m_dir.Path() + "/outside.txt"));
  }
  InstallOld();
  PublishNew(cases[0].extra, false);
  EXPECT_EQ(Run("--apply").exitCode, 3);
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 2.0") << "file by file without Atomic";
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\nGrayID=7\n");
}

// A complete atomic update installs every file, the link and the removal, records the version
// and leaves neither journal nor temporary file; the log says it went all at once. Run again,
// it finds nothing to do.
TEST_F(AtomicInstallTest, ASuccessfulUpdateInstallsEverythingAtOnce) {
  InstallOld();
  PublishNew();
  const test::HeadlessRun apply = Run("--apply");
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  ExpectNew("after the update");
  EXPECT_NE(Log().find("installed version 2.0 all at once (4 moves)"), std::string::npos) << Log();
  const test::HeadlessRun check = Run("--check");
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

// What an update makes durable before version.ini names the new version, read from the
// system calls themselves (strace -y names each synced descriptor's path): every file it wrote,
// every directory whose entries it changed (a new directory three levels down, its parents, the
// one that held a directory a removal emptied, the kept version's store) and never the whole file system, which
// would also wait for every other program's unwritten data. All or nothing, the files are
// synced before the journal is in place and the directories again after its moves; file by
// file, the same set before the record.
TEST_F(AtomicInstallTest, AnUpdateSyncsWhatItWroteBeforeTheRecordAndNothingWhole) {
  {
    test::Process probe({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, false, {}, true);
    if (!probe.Started() || probe.ExitCode(30s) != 0) {
      GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    }
  }
  const std::string top = m_install.substr(0, m_install.size() - 1);
  for (const bool atomic : {true, false}) {
    SCOPED_TRACE(atomic ? "all or nothing" : "file by file");
    InstallOld();
    test::WriteFile(m_install + "old/only.txt", "only of 1.0");
    PublishNew(File("deep/new/dir/x.bin", std::string(300000, 'x')), atomic,
               "<File name=\"old/only.txt\" hash=\"" + test::Md5HexOfBytes("only of 1.0") + "\"/>");
    const std::string trace = Outputs() + "/strace." + (atomic ? "atomic" : "files");
    std::vector<std::string> args{"--apply"};
    for (const std::string& s : Switches()) args.push_back(s);
    args.push_back("--no-launch");
    // LeakSanitizer cannot work under ptrace: the traced run checks no leaks (the other
    // tests of the same program do).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck = "ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                    (asan && *asan ? ":" : "") + "detect_leaks=0";
    const test::HeadlessRun apply = test::RunHeadlessUpdater(
        Outputs(), args, 120s, {noLeakCheck},
        {"strace", "-f", "-qq", "-y", "-o", trace, "-e",
         "trace=fsync,fdatasync,syncfs,sync,rename"});
    ASSERT_EQ(apply.exitCode, 0) << apply.err;
    ExpectNew("after the update");
    EXPECT_FALSE(Exists(m_install + "old")) << "the directory the removal emptied goes too";

    // The synced paths in order, with the moments the journal and the record were put in place.
    std::vector<std::string> synced;
    size_t journalAt = std::string::npos;
    size_t recordAt = std::string::npos;
    for (const std::string& line : test::OutputLines({"cat", trace}, 30s)) {
      EXPECT_EQ(line.find("syncfs("), std::string::npos) << line;
      EXPECT_EQ(line.find(" sync("), std::string::npos) << line;
      const size_t open = line.find("sync(");
      if (open != std::string::npos && line.find('<', open) != std::string::npos) {
        const size_t from = line.find('<', open) + 1;
        synced.push_back(line.substr(from, line.find('>', from) - from));
      } else if (line.find("rename(") != std::string::npos) {
        if (line.find(kJournal) != std::string::npos) journalAt = synced.size();
        if (line.find(m_install + "version.ini\"") != std::string::npos) recordAt = synced.size();
      }
    }
    ASSERT_NE(recordAt, std::string::npos) << "version.ini was not renamed into place";
    const auto syncedWithin = [&](const std::string& path, size_t from, size_t to) {
      for (size_t i = from; i < to && i < synced.size(); ++i) {
        if (synced[i] == path) return true;
      }
      return false;
    };
    for (const char* name : {"a.txt", "lib/b.so", "lib/new.so", "deep/new/dir/x.bin"}) {
      // All or nothing the file is synced under its temporary name, before the journal.
      const std::string path = m_install + name + (atomic ? ".bak" : "");
      EXPECT_TRUE(syncedWithin(path, 0, atomic ? journalAt : recordAt)) << path;
    }
    const std::vector<std::string> directories{top,
                                               m_install + "lib",
                                               m_install + "deep",
                                               m_install + "deep/new",
                                               m_install + "deep/new/dir",
                                               m_install + ".velquin-update/previous/files/lib"};
    for (const std::string& dir : directories) {
      EXPECT_TRUE(syncedWithin(dir, atomic ? journalAt : 0, recordAt)) << dir;
    }
  }
}

// A release that puts a file or a link where the installation has a directory. The directory
// goes, under the journal, when it holds nothing but the files the Removed list names with
// their MD5 (and directories): the update completes, whole. Anything else in it (a user's
// file, a listed file the user changed, a user's own directory where the release adds a
// file) refuses the update before anything changes, with the reason, run after run, and
// leaves no journal behind. File by file, the same rules hold for that one entry: the others
// are installed, and the directory is left as it was.
TEST_F(AtomicInstallTest, ADirectoryTheReleaseTurnsIntoAFileOrALink) {
  const std::string x = "x of 1.0";
  const std::string y = "y of 1.0";
  const std::string removed = "<File name=\"data/x.txt\" hash=\"" + test::Md5HexOfBytes(x) +
                              "\"/><File name=\"data/sub/y.txt\" hash=\"" +
                              test::Md5HexOfBytes(y) + "\"/>";
  const struct {
    const char* what;
    std::string user;     // a file the user has in the installation ("" for none)
    std::string changed;  // data/x.txt as the user changed it ("" for as listed)
    bool asLink = false;  // 2.0's "data" is a link to a.txt rather than a file
    const char* added = "data";  // the name 2.0 puts a file or link at
    bool installs = true;
  } cases[] = {
      {"the older release's directory becomes a file", "", ""},
      {"the older release's directory becomes a link", "", "", true},
      {"an empty directory of the user's where the release adds a file", "", "", false, "empty"},
      {"a user's file in the directory", "data/mine.txt", "", false, "data", false},
      {"a user's file deeper in it", "data/sub/mine.txt", "", false, "data", false},
      {"a listed file the user changed", "", "x as the user changed it", false, "data", false},
      {"a user's own directory where the release adds a file", "notes/todo.txt", "", false,
       "notes", false},
      {"a user's own directory where the release adds a link", "notes/todo.txt", "", true,
       "notes", false},
  };
  for (const bool atomic : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (atomic ? ", all or nothing" : ", file by file"));
      InstallOld();
      test::WriteFile(m_install + "data/x.txt", c.changed.empty() ? x : c.changed);
      test::WriteFile(m_install + "data/sub/y.txt", y);
      fs::create_directories(m_install + "empty");
      if (!c.user.empty()) test::WriteFile(m_install + c.user, "the user's");
      const std::string entry =
          c.asLink ? "<File name=\"" + std::string(c.added) + "\" link=\"a.txt\"/>"
                   : File(c.added, "the file that replaces a directory");
      PublishNew(entry, atomic);
      // The Removed list of 2.0 names the files of 1.0's directory.
      std::string manifest = ReadFile(SiteDir() + "version.xml");
      manifest.replace(manifest.find("</Removed>"), 0, removed);
      test::WriteFile(SiteDir() + "version.xml", manifest);

      const auto applied = [&] {
        const std::string added = m_install + c.added;
        if (c.asLink) {
          EXPECT_EQ(LinkOf(added), "a.txt");
        } else {
          EXPECT_EQ(ReadFile(added), "the file that replaces a directory");
        }
        EXPECT_FALSE(Exists(added + ".bak.old"));
      };
      if (c.installs) {
        const test::HeadlessRun apply = Run("--apply");
        ASSERT_EQ(apply.exitCode, 0) << apply.err;
        ExpectNew("installed");
        applied();
        continue;
      }
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const test::HeadlessRun apply = Run("--apply");
        EXPECT_EQ(apply.exitCode, 3) << apply.err;
        EXPECT_NE(apply.err.find("where a directory is"), std::string::npos) << apply.err;
        EXPECT_FALSE(Exists(m_install + kJournal));
        EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\nGrayID=7\n");
        if (!c.user.empty()) {
          EXPECT_EQ(ReadFile(m_install + c.user), "the user's");
        }
        EXPECT_EQ(ReadFile(m_install + "data/x.txt"), c.changed.empty() ? x : c.changed);
        EXPECT_EQ(ReadFile(m_install + "data/sub/y.txt"), y);
        if (atomic) {
          ExpectOld("refused, nothing changed");
        } else {
          EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 2.0") << "the other entries go in";
        }
      }
      // Once the user's files are gone, the update goes ahead.
      if (!c.user.empty()) fs::remove_all(m_install + fs::path(c.user).parent_path().string());
      if (!c.changed.empty()) test::WriteFile(m_install + "data/x.txt", x);
      const test::HeadlessRun again = Run("--apply");
      ASSERT_EQ(again.exitCode, 0) << again.err;
      ExpectNew("installed once the way is clear");
      applied();
    }
  }
}

// A file system mounted where the release puts a file cannot be set aside (a mount point is
// never renamed): the update is refused before its journal, which no later start could
// finish, and the same file by file. Needs mount rights, like the disk faults.
TEST_F(AtomicInstallTest, AFileSystemMountedWhereTheReleasePutsAFileIsRefused) {
  for (const bool atomic : {true, false}) {
    SCOPED_TRACE(atomic ? "all or nothing" : "file by file");
    InstallOld();
    fs::create_directories(m_install + "data");
    test::ScopedTmpfs tmpfs(m_install + "data");
    if (!tmpfs.Error().empty()) GTEST_SKIP() << "needs a tmpfs of its own: " << tmpfs.Error();
    PublishNew(File("data", "the file that replaces a directory"), atomic);
    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 3) << apply.err;
    EXPECT_NE(apply.err.find("data is where a file system is mounted"), std::string::npos)
        << apply.err;
    EXPECT_FALSE(Exists(m_install + kJournal));
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\nGrayID=7\n");
    if (atomic) ExpectOld("refused, nothing changed");
  }
}

// A journal that a crash left in the middle of the moves (some done, some waiting) is
// finished by the next start before anything else: before version.ini is read for the
// update decision (--check then finds 2.0 installed and nothing to do), and even when the
// server cannot be reached (--apply fails for the manifest, yet the install is whole).
TEST_F(AtomicInstallTest, AJournalLeftBehindIsFinishedByTheNextStartFirst) {
  const std::string journal =
      "velquin-update journal 1\nversion 2.0\nmove a.txt\nmove lib/b.so\nmove lib/new.so\n"
      "link lib/current.so\nremove " + test::Md5HexOfBytes("gone of 1.0") + " gone.txt\nend\n";
  // What the cut-short run left: a.txt moved already, the rest waiting beside its name.
  const auto leftBehind = [&] {
    InstallOld();
    test::WriteFile(m_install + "a.txt", "a of 2.0");
    test::WriteFile(m_install + "lib/b.so.bak", "b of 2.0");
    test::WriteFile(m_install + "lib/new.so.bak", "new of 2.0");
    fs::create_symlink("new.so", m_install + "lib/current.so.bak");
    test::WriteFile(m_install + kJournal, journal);
  };
  PublishNew();

  leftBehind();
  const test::HeadlessRun check = Run("--check");
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("\"installed\":\"2.0\""), std::string::npos) << check.out;
  ExpectNew("finished by --check");
  EXPECT_NE(Log().find("finished the install of version 2.0 that was cut short (4 moves)"),
            std::string::npos)
      << Log();

  leftBehind();
  const int port = test::FreeLoopbackPort();
  const test::HeadlessRun apply = Run("--apply", "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(apply.exitCode, 3) << apply.err;
  ExpectNew("finished by --apply without a server");

  // Finishing twice changes nothing: a journal whose moves were all done (the run was cut
  // after the last one) only records the version and goes.
  InstallOld();
  for (const auto& [name, bytes] : kNewFiles) test::WriteFile(m_install + name, bytes);
  fs::create_symlink("new.so", m_install + "lib/current.so");
  fs::remove(m_install + "gone.txt");
  test::WriteFile(m_install + kJournal, journal);
  EXPECT_EQ(Run("--check").exitCode, 0);
  ExpectNew("every move done before the cut");
}

// A journal whose commit clears a directory in the way (the release put a file where 1.0 had
// data/x.txt) is finished wherever the cut came: before the directory was set aside, after,
// after its listed file went, after the move. What the user put there meanwhile is kept,
// under the set-aside name, and the install still finishes.
TEST_F(AtomicInstallTest, AJournalThatClearsADirectoryIsFinishedWhereverItWasCut) {
  const std::string x = "x of 1.0";
  const std::string journal = "velquin-update journal 1\nversion 2.0\nclear data\nmove data\n"
                              "remove " + test::Md5HexOfBytes(x) + " data/x.txt\nend\n";
  const struct {
    const char* what;
    std::function<void()> leave;
    bool lateFile = false;
  } cases[] = {
      {"before the directory was set aside", [&] { test::WriteFile(m_install + "data/x.txt", x); }},
      {"after it was set aside", [&] { test::WriteFile(m_install + "data.bak.old/x.txt", x); }},
      {"after its listed file went", [&] { fs::create_directories(m_install + "data.bak.old"); }},
      {"after the move", [&] {
         fs::rename(m_install + "data.bak", m_install + "data");
       }},
      {"a file the user put in it meanwhile", [&] {
         test::WriteFile(m_install + "data/x.txt", x);
         test::WriteFile(m_install + "data/late.txt", "late");
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallOld();
    test::WriteFile(m_install + "data.bak", "the new data");
    c.leave();
    test::WriteFile(m_install + kJournal, journal);
    Run("--check");
    EXPECT_FALSE(Exists(m_install + kJournal)) << Log();
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\nGrayID=7\n");
    EXPECT_EQ(ReadFile(m_install + "data"), "the new data");
    EXPECT_FALSE(Exists(m_install + "data.bak"));
    EXPECT_NE(Log().find("finished the install of version 2.0 that was cut short (1 move"),
              std::string::npos)
        << Log();
    if (c.lateFile) {
      EXPECT_EQ(ReadFile(m_install + "data.bak.old/late.txt"), "late");
      EXPECT_FALSE(Exists(m_install + "data.bak.old/x.txt"));
    } else {
      EXPECT_FALSE(Exists(m_install + "data.bak.old"));
    }
  }
}

// A journal is trusted no more than a manifest: one that is cut short, names a file (or a
// directory to clear) outside the install directory or the installation's own, waits with a link where a file should
// wait, a link that leads out, or is itself a link, moves nothing. It stays as it is, the log
// says why, and the updater goes on with the installation as it is (1.0, offered 2.0).
TEST_F(AtomicInstallTest, ADamagedOrHostileJournalMovesNothing) {
  const std::string outside = m_dir.Path() + "/outside.txt";
  const std::string elsewhere = m_dir.Path() + "/elsewhere.journal";
  const std::string whole = "velquin-update journal 1\nversion 2.0\nmove a.txt\n";
  const struct {
    const char* what;
    std::string journal;
    std::string reason;
    bool linkedJournal = false;
  } cases[] = {
      {"cut short", whole, "it does not end with \"end\""},
      {"cut in a line", whole + "move lib/b", "the last line is cut short"},
      {"not a journal", "[Version]\nversion=2.0\nend\n", "it does not start with"},
      {"a name outside", whole + "move ../outside.txt\nend\n", "\"../outside.txt\""},
      {"a directory to clear outside", whole + "clear ../outside.txt\nend\n", "\"../outside.txt\""},
      {"an absolute name", whole + "move " + outside + "\nend\n", "\"" + outside + "\""},
      {"version.ini", whole + "move version.ini\nend\n", "\"version.ini\""},
      {"a version that makes another line", "velquin-update journal 1\nversion 2.0%0A[x]\nmove a.txt\nend\n",
       "not a version"},
      {"a removal without its MD5", whole + "remove x gone.txt\nend\n", "not a removal"},
      {"an unknown line", whole + "run rm -rf /\nend\n", "not a line of a journal"},
      {"a link waiting where a file should", "velquin-update journal 1\nversion 2.0\nmove a.txt\n"
                                             "move lib/b.so\nend\n", "is not a regular file"},
      {"a link leading out", "velquin-update journal 1\nversion 2.0\nmove a.txt\nlink lib/c.so\nend\n",
       "points out of the install directory"},
      {"the journal is a link", whole + "end\n", "not a regular file", true},
  };
  PublishNew();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallOld();
    test::WriteFile(outside, "outside");
    test::WriteFile(m_dir.Path() + "/outside.txt.bak", "planted");
    test::WriteFile(m_install + "version.ini.bak", "[Version]\nversion=6.6\n");
    test::WriteFile(m_install + "a.txt.bak", "a of 2.0");
    fs::create_symlink(outside, m_install + "lib/b.so.bak");
    fs::create_symlink("../../outside.txt", m_install + "lib/c.so.bak");
    if (c.linkedJournal) {
      test::WriteFile(elsewhere, c.journal);
      fs::create_symlink(elsewhere, m_install + kJournal);
    } else {
      test::WriteFile(m_install + kJournal, c.journal);
    }
    const std::string logBefore = Log();
    const test::HeadlessRun check = Run("--check");
    EXPECT_EQ(check.exitCode, 10) << check.out << check.err;
    EXPECT_NE(check.out.find("\"installed\":\"1.0\""), std::string::npos) << check.out;
    ExpectOld("refused");
    EXPECT_EQ(ReadFile(m_install + "a.txt.bak"), "a of 2.0");
    EXPECT_EQ(ReadFile(outside), "outside");
    EXPECT_EQ(ReadFile(m_dir.Path() + "/outside.txt.bak"), "planted");
    EXPECT_EQ(LinkOf(m_install + "lib/b.so.bak"), outside);
    EXPECT_EQ(c.linkedJournal ? LinkOf(m_install + kJournal) : ReadFile(m_install + kJournal),
              c.linkedJournal ? elsewhere : c.journal);
    const std::string log = Log().substr(logBefore.size());
    EXPECT_NE(log.find("the install journal is refused and left as it is"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    fs::remove(m_install + kJournal);
    fs::remove(elsewhere);
  }
}

}  // namespace
}  // namespace velquin
