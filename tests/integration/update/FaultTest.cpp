// Faults during an update session, on the offscreen backend: transfers that break (real nginx
// for statuses and redirects, the fault server for resets, short bodies), a full or read-only
// file system (a tmpfs mounted by the test), an install directory that goes away. After each
// fault the installation must hold, file by file, either its old bytes or the new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "SessionFixture.h"
#include "core/Manifest.h"
#include "support/Digest.h"
#include "support/Tmpfs.h"
#include "support/UpdateInvariant.h"

namespace velquin {
namespace {

using test::FaultCase;
using test::UpdateInvariant;

using test::ScopedTmpfs;

class FaultTest : public SessionFixture {
 protected:
  static void SetUpTestSuite() {
    SessionFixture::SetUpTestSuite();
    s_faults = new test::FaultServer(s_nginx->Root());
    // A stall is a time-out after 2 s; set before any transfer thread runs.
    setenv("VELQUIN_STALL_SECONDS", "2", 1);
    // The engine trusts the test CA through the standard variable; set before any transfer
    // thread runs.
    if (s_nginx->Ok()) setenv("CURL_CA_BUNDLE", s_nginx->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("CURL_CA_BUNDLE");
    unsetenv("VELQUIN_STALL_SECONDS");
    delete s_faults;
    s_faults = nullptr;
    SessionFixture::TearDownTestSuite();
  }

  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_TRUE(s_faults->Ok()) << "the fault server did not start";
    // Beside the installation, something that no update may touch.
    WriteFile(m_dir.Path() + "/outside/keep.txt", "keep");
  }

  // The site behind the fault server: `scope` "all" or "bad", `fault` as fault_server.py names it.
  std::string FaultUrl(const std::string& scope, const std::string& fault) const {
    return s_faults->Url() + "/" + scope + "/" + fault + "/" + m_site + "/";
  }

  // True once the session has settled: the window closed after a complete update, or at
  // least `errors` errors reported (one box at a time shows them; the rest go to the log),
  // the worker done, and no entry left that has not failed.
  bool Settled(size_t errors) {
    if (Closed()) return true;
    const auto& controller = m_dlg->GetController();
    const int reported = controller.GetErrorCount();
    return reported >= static_cast<int>(errors) && controller.IsWorkerDone() &&
           controller.GetRemainingCount() <= reported;
  }
  // Presses 更新 and runs the loop until the session has settled.
  bool RunUpdate(size_t boxes, std::chrono::milliseconds limit = 30s) {
    if (!PumpUntil([&] { return Offered(); })) return false;
    Button(R::id::u_btn_start)->Click();
    return PumpUntil([&] { return Settled(boxes); }, limit);
  }

  // Gives the invariant the new bytes of every listed file and the version.ini that a
  // complete update writes.
  void ExpectNew(UpdateInvariant& invariant, const std::vector<ServedFile>& files,
                 const std::string& newIni) {
    for (const auto& f : files) invariant.Expect(f.name, f.bytes);
    invariant.ExpectVersionIni(newIni);
    invariant.Allow("started.txt");
  }

  // The endless body of this site ended because the client went away, not because the
  // server reached its own bound (80 MiB).
  void ExpectEndlessBodyCut() {
    test::FaultServer::EndlessReport report;
    bool found = false;
    while (!found && s_faults->NextEndlessReport(report, 30s)) {
      found = report.path.find("/" + m_site + "/") != std::string::npos;
    }
    ASSERT_TRUE(found) << "the server reported no endless body";
    EXPECT_TRUE(report.cut) << report.bytes << " bytes were taken";
  }

  static inline test::FaultServer* s_faults = nullptr;
};

// A file whose transfer breaks fails alone: one box, its old bytes stay, every other file is
// installed, and the version is not recorded.
TEST_F(FaultTest, ABrokenTransferFailsOnlyItsFile) {
  const std::string big(200000, 'n');
  const struct {
    std::string name;
    std::string scope, fault;  // empty: nginx serves the site
    std::string badName;       // the file that breaks
    bool onServer;
    std::string box;
  } cases[] = {
      {"ConnectionResetMidBody", "bad", "reset", "bad.bin", true, "下载资源失败网络错误码(200)"},
      {"BodyShorterThanContentLength", "bad", "short", "bad.bin", true,
       "下载资源失败网络错误码(200)"},
      {"Status500", "", "", "fail-500.bin", true, "下载资源失败网络错误码(500)"},
      {"Status404", "", "", "missing.bin", false, "下载资源失败网络错误码(404)"},
      {"RedirectLoop", "", "", "redirect-loop.bin", true, "下载资源失败网络错误码(302)"},
  };
  for (const auto& c : cases) {
    FaultCase fault(c.name);
    m_boxes.clear();
    m_site = "fault" + std::to_string(++s_sites);
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "same.txt", "same");
    WriteFile(m_install + c.badName, "old bad");
    WriteFile(m_install + "sub/good.bin", "old good");
    const std::vector<ServedFile> files = {
        {"same.txt", "same"},
        {"good.txt", "new good text"},
        {c.badName, big, "", c.onServer},
        {"sub\\good.bin", big + "good"},
    };
    Publish("2.0", files);
    UpdateInvariant invariant(m_install, m_dir.Path());
    ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
    Start(c.scope.empty() ? SiteUrl() : FaultUrl(c.scope, c.fault));
    ASSERT_TRUE(RunUpdate(1)) << "the session did not settle; boxes: " << m_boxes.size();
    m_env->Pump();
    EXPECT_EQ(m_boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(ReadFile(m_install + c.badName), "old bad");
    EXPECT_EQ(ReadFile(m_install + "good.txt"), "new good text");
    EXPECT_EQ(ReadFile(m_install + "sub/good.bin"), big + "good");
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
  }
}

// A network or server that breaks transfers on the way, for the manifest and every file: each
// is retried, continued where the server allows it and started over where it does not, and
// the update completes without a box, every file holding exactly its listed bytes. Where the
// server continues, no byte is sent twice.
TEST_F(FaultTest, ABrokenTransferIsRetriedAndTheUpdateCompletes) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "big line " + std::to_string(i) + "\n";
  big.resize(300000);
  const struct {
    std::string name;
    std::string fault;
    bool onceOnly;  // no byte of the big file sent twice
  } cases[] = {
      {"ResetEvery70000Bytes", "resetevery-70000", true},
      // A 4 s silence in the middle of each body: a time-out after 2 s, then the rest.
      {"StallInTheMiddle", "stallmid-4", true},
      {"Status503WithRetryAfter", "retryafter-1", true},
      {"RangeIgnored", "norange", false},
      {"WrongContentRange", "badrange", false},
      {"ETagChangedBetweenTries", "etagchange", false},
  };
  for (const auto& c : cases) {
    FaultCase fault(c.name);
    m_boxes.clear();
    m_site = "retry" + std::to_string(++s_sites);
    fs::remove(m_install + "started.txt");
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "same.txt", "same");
    WriteFile(m_install + "sub/big.bin", "old big");
    const std::vector<ServedFile> files = {
        {"same.txt", "same"},
        {"good.txt", "new good text"},
        {"sub\\big.bin", big},
    };
    Publish("2.0", files);
    UpdateInvariant invariant(m_install, m_dir.Path());
    ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
    Start(FaultUrl("all", c.fault));
    ASSERT_TRUE(RunUpdate(0, 60s)) << "boxes: " << m_boxes.size();
    m_env->Pump();
    EXPECT_TRUE(m_boxes.empty()) << (m_boxes.empty() ? "" : m_boxes.front());
    EXPECT_TRUE(Closed());
    EXPECT_EQ(test::Md5HexOfFile(m_install + "sub/big.bin"), test::Md5HexOfBytes(big));
    EXPECT_EQ(test::Md5HexOfFile(m_install + "good.txt"), test::Md5HexOfBytes("new good text"));
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
    // A response the client left is logged when the server notices, which for a stall is
    // after its silence.
    const std::string path = "/" + m_site + "/2.0/sub/big.bin";
    std::vector<test::FaultServer::Served> served = s_faults->ServedFor(path);
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         served.size() < 2 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      served = s_faults->ServedFor(path);
    }
    EXPECT_GE(served.size(), 2u) << "the big file was never retried";
    long long sent = 0;
    for (const auto& one : served) sent += one.bytes;
    if (c.onceOnly) {
      EXPECT_EQ(sent, static_cast<long long>(big.size()));
    }
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
  }
}

// A manifest that cannot be had whole is one box, no offer, and nothing touched.
TEST_F(FaultTest, ABrokenManifestTransferOffersNothingAndTouchesNothing) {
  const struct {
    std::string name;
    std::string scope, fault;  // empty: nginx
    std::string site;          // the site's name on nginx
    std::string box;
  } cases[] = {
      {"RedirectLoop", "", "", "redirect-loop", "获取更新信息失败网络错误码(302)"},
      {"Status500", "", "", "fail-500", "获取更新信息失败网络错误码(500)"},
      {"ConnectionResetMidBody", "all", "reset", "", "获取更新信息失败网络错误码(200)"},
      {"BodyShorterThanContentLength", "all", "short", "", "获取更新信息失败网络错误码(200)"},
  };
  for (const auto& c : cases) {
    FaultCase fault(c.name);
    m_boxes.clear();
    m_site = (c.site.empty() ? "manifest" : c.site) + std::to_string(++s_sites);
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "a.txt", "old a");
    // A manifest long enough that half of it is not well-formed by chance.
    std::vector<ServedFile> files;
    for (int i = 0; i < 50; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "new"});
    files.push_back({"a.txt", "new a"});
    Publish("2.0", files);
    UpdateInvariant invariant(m_install, m_dir.Path());
    Start(c.scope.empty() ? SiteUrl() : FaultUrl(c.scope, c.fault));
    ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); })) << "no error box";
    m_env->Pump();
    EXPECT_EQ(m_boxes, std::vector<std::string>{c.box});
    EXPECT_FALSE(Offered());
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
  }
}

// The disk fills while a large file arrives (the manifest lists no size for it, so the room
// could not be checked before): that file fails, nothing half-written takes the place of an
// installed file, and the version is not recorded.
TEST_F(FaultTest, AFullFileSystemFailsTheFilesThatDoNotFit) {
  FaultCase fault("DiskFullDuringDownload");
  ScopedTmpfs tmpfs(m_install);
  if (!tmpfs.Error().empty()) GTEST_SKIP() << "needs a tmpfs of its own: " << tmpfs.Error();
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "big.bin", "old big");
  WriteFile(m_install + "small.txt", "old small");
  const std::vector<ServedFile> files = {
      {"big.bin", std::string(2 << 20, 'B'), "", true, true, /*sizeListed=*/false},
      {"small.txt", "new small"},
  };
  Publish("2.0", files);
  ASSERT_TRUE(tmpfs.LeaveOnly(64 << 10));
  UpdateInvariant invariant(m_install, m_dir.Path());
  ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
  Start(SiteUrl());
  ASSERT_TRUE(RunUpdate(1)) << "boxes: " << m_boxes.size();
  m_env->Pump();
  // The small file may or may not have found room beside the big one's partial download,
  // which stops at the file system's reserve (its size is not listed) with a box of its own.
  ASSERT_FALSE(m_boxes.empty());
  for (const auto& box : m_boxes) EXPECT_TRUE(box == "下载资源失败" || box == "磁盘空间不足") << box;
  EXPECT_EQ(ReadFile(m_install + "big.bin"), "old big");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  EXPECT_FALSE(Closed());
  EXPECT_EQ(invariant.Check(), 0);
}

// A body the manifest lists no size for, that never ends: the download stops before the file
// system's free space falls below its reserve (5 % of this 64 MiB tmpfs, 3.2 MiB), with the
// free-space box, and the other file still goes in. Before, it wrote until the file system
// was full.
TEST_F(FaultTest, AnEndlessBodyWithoutAListedSizeStopsAtTheFreeSpaceReserve) {
  FaultCase fault("EndlessBodyStopsAtTheReserve");
  ScopedTmpfs tmpfs(m_install);
  if (!tmpfs.Error().empty()) GTEST_SKIP() << "needs a tmpfs of its own: " << tmpfs.Error();
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "bad.bin", "old bad");
  const std::vector<ServedFile> files = {
      {"bad.bin", "the start of a file", "", true, true, /*sizeListed=*/false},
      {"good.txt", "new good"},
  };
  Publish("2.0", files);
  UpdateInvariant invariant(m_install, m_dir.Path());
  ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
  struct statvfs disk {};
  ASSERT_EQ(statvfs(m_install.c_str(), &disk), 0);
  const uint64_t reserve = static_cast<uint64_t>(disk.f_blocks) * disk.f_frsize / 20;
  uint64_t leastFree = UINT64_MAX;
  const auto sampleFree = [&] {
    if (statvfs(m_install.c_str(), &disk) == 0) {
      leastFree = std::min<uint64_t>(leastFree, static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize);
    }
  };
  Start(FaultUrl("bad", "endless"));
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  Button(R::id::u_btn_start)->Click();
  ASSERT_TRUE(PumpUntil([&] {
    sampleFree();
    return Settled(1);
  }, 60s)) << "boxes: " << m_boxes.size();
  m_env->Pump();
  EXPECT_EQ(m_boxes, std::vector<std::string>{"磁盘空间不足"});
  // Sampled while it arrived: never below the reserve.
  EXPECT_GE(leastFree, reserve);
  EXPECT_EQ(ReadFile(m_install + "bad.bin"), "old bad");
  EXPECT_EQ(ReadFile(m_install + "good.txt"), "new good");
  EXPECT_FALSE(fs::exists(m_install + "bad.bin.bak"));
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  ExpectEndlessBodyCut();
  EXPECT_EQ(invariant.Check(), 0);
}

// The downloads listed with their sizes do not fit in the free space of the install
// directory's file system: one box of its own before any byte is written, and nothing
// changes, not even a directory for a new file.
TEST_F(FaultTest, ADiskTooSmallForTheDownloadsChangesNothing) {
  FaultCase fault("DiskTooSmallForTheDownloads");
  ScopedTmpfs tmpfs(m_install);
  if (!tmpfs.Error().empty()) GTEST_SKIP() << "needs a tmpfs of its own: " << tmpfs.Error();
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "big.bin", "old big");
  WriteFile(m_install + "same.txt", "same");
  const std::vector<ServedFile> files = {
      {"same.txt", "same"},
      {"big.bin", std::string(1 << 20, 'B')},
      {"newdir/small.txt", "new small"},
  };
  Publish("2.0", files);
  ASSERT_TRUE(tmpfs.LeaveOnly(256 << 10));
  UpdateInvariant invariant(m_install, m_dir.Path());
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  Button(R::id::u_btn_start)->Click();
  // One error stands for both downloads.
  ASSERT_TRUE(PumpUntil([&] {
    return m_dlg->GetController().GetErrorCount() >= 1 && m_dlg->GetController().IsWorkerDone();
  })) << "boxes: " << m_boxes.size();
  m_env->Pump();
  EXPECT_EQ(m_boxes, std::vector<std::string>{"磁盘空间不足"});
  EXPECT_EQ(m_dlg->GetController().GetErrorCount(), 1);
  EXPECT_FALSE(Closed());
  EXPECT_FALSE(fs::exists(m_install + "newdir"));
  EXPECT_FALSE(fs::exists(m_install + "big.bin.bak"));
  EXPECT_EQ(ReadFile(m_install + "big.bin"), "old big");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  EXPECT_EQ(invariant.Check(), 0);
}

// Every file arrives, but the disk is too full to write the new version.ini beside the old
// one (a 1 MiB line makes it large): the old file stays whole.
TEST_F(FaultTest, AFullFileSystemWhileRecordingTheVersionKeepsTheOldVersionIni) {
  FaultCase fault("DiskFullWhileRecordingTheVersion");
  ScopedTmpfs tmpfs(m_install);
  if (!tmpfs.Error().empty()) GTEST_SKIP() << "needs a tmpfs of its own: " << tmpfs.Error();
  const std::string ini = "[Version]\nversion=1.0\nNotes=" + std::string(1 << 20, 'n') + "\n";
  WriteFile(m_install + "version.ini", ini);
  WriteFile(m_install + "a.txt", "old a");
  WriteFile(m_install + "run.sh", "#!/bin/sh\npwd > started.txt\n");
  fs::permissions(m_install + "run.sh", fs::perms::owner_all);
  const std::vector<ServedFile> files = {{"a.txt", "new a"}};
  Publish("2.0", files);
  ASSERT_TRUE(tmpfs.LeaveOnly(64 << 10));
  UpdateInvariant invariant(m_install, m_dir.Path());
  ExpectNew(invariant, files, "[Version]\nversion=2.0\nNotes=" + std::string(1 << 20, 'n') + "\n");
  Start(SiteUrl());
  ASSERT_TRUE(RunUpdate(0));
  m_env->Pump();
  EXPECT_TRUE(m_boxes.empty());
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), ini);
  EXPECT_EQ(invariant.Check(), 0);
}

// A read-only install directory (a read-only mount: root ignores permission bits): the update
// is refused once, before any file is downloaded (it once showed a box per file, each after
// its download: 32 for 32 files), and with nothing to download the version cannot be
// recorded, which leaves the old version.ini.
TEST_F(FaultTest, AReadOnlyInstallDirectoryChangesNothing) {
  const struct {
    std::string name;
    bool outdated;  // the installed files differ from the release
    size_t boxes;
  } cases[] = {
      {"FilesToDownload", true, 0},
      {"NothingToDownload", false, 1},
  };
  for (const auto& c : cases) {
    FaultCase fault(c.name);
    m_boxes.clear();
    m_site = "ro" + std::to_string(++s_sites);
    ScopedTmpfs tmpfs(m_install);
    if (!tmpfs.Error().empty()) GTEST_SKIP() << "needs a tmpfs of its own: " << tmpfs.Error();
    const std::vector<ServedFile> files = {{"a.txt", "new a"}, {"dir/b.txt", "new b"}};
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    for (const auto& f : files) WriteFile(m_install + f.name, c.outdated ? "old" : f.bytes);
    Publish("2.0", files);
    ASSERT_TRUE(tmpfs.MakeReadOnly()) << std::strerror(errno);
    UpdateInvariant invariant(m_install, m_dir.Path());
    ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
    Start(SiteUrl(), "missing-program");
    if (c.outdated) {
      // One error stands for every download: the update ends without a file having failed.
      ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
      Button(R::id::u_btn_start)->Click();
      ASSERT_TRUE(PumpUntil([&] {
        return m_dlg->GetController().GetErrorCount() >= 1 && m_dlg->GetController().IsWorkerDone();
      })) << "boxes: " << m_boxes.size();
    } else {
      ASSERT_TRUE(RunUpdate(c.boxes));
    }
    m_env->Pump();
    if (c.outdated) {
      // One error for the whole update, and no file asked of the server.
      EXPECT_EQ(m_dlg->GetController().GetErrorCount(), 1);
      EXPECT_EQ(m_boxes, std::vector<std::string>{"无法写入安装目录"});
      const std::string requests = ReadFile(s_nginx->AccessLog());
      for (const auto& f : files) {
        EXPECT_EQ(requests.find("/" + m_site + "/2.0/" + f.name), std::string::npos) << requests;
      }
    } else {
      // The update completed as far as the files go; the program is missing as well.
      EXPECT_EQ(m_boxes, std::vector<std::string>{"启动进程失败(2)"});
    }
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
  }
}

// The install directory is moved away while a file is still arriving: the download fails,
// the moved installation holds old or new bytes, and the old path is not brought back.
TEST_F(FaultTest, AnInstallDirectoryThatGoesAwayDuringTheUpdate) {
  FaultCase fault("InstallDirectoryMovedAway");
  m_site = "slow-" + m_site;
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "big.bin", "old big");
  const std::vector<ServedFile> files = {{"big.bin", std::string(600000, 'b')},
                                         {"deep/new.txt", "new"}};
  Publish("2.0", files);
  const std::string moved = m_dir.Path() + "/moved/";
  UpdateInvariant invariant(m_install, m_dir.Path());
  ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  Button(R::id::u_btn_start)->Click();
  // The big file arrives at 200 KB/s: once its temporary file holds bytes, the download is
  // under way. (nginx logs a request only once it is answered.)
  ASSERT_TRUE(PumpUntil([&] {
    std::error_code error;
    const auto size = fs::file_size(m_install + "big.bin.bak", error);
    return !error && size > 0;
  })) << "the download was never seen under way";
  fs::rename(m_install, moved);
  ASSERT_TRUE(PumpUntil([&] { return Settled(1); }));
  m_env->Pump();
  EXPECT_FALSE(Closed());
  EXPECT_FALSE(fs::exists(m_install)) << "the install directory came back";
  for (const auto& box : m_boxes) EXPECT_EQ(box, "下载资源失败");
  EXPECT_EQ(invariant.CheckMovedTo(moved), 0);
}

// One local file listed more than once: whatever order the downloads end in, the file ends
// whole (old or new), and each listing that could not be installed is reported.
TEST_F(FaultTest, AFileListedTwiceEndsWhole) {
  const std::string big(2 << 20, 'd');
  const struct {
    std::string name;
    std::vector<ServedFile> files;
    size_t minBoxes;
  } cases[] = {
      {"SameEntryTwice", {{"dup.bin", big}, {"dup.bin", big}}, 0},
      {"SameNameTwoHashes",
       {{"dup.bin", big}, {"dup.bin", big, test::Md5HexOfBytes("other")}},
       1},
      {"TwoSpellingsOfOnePath", {{"d/dup.bin", big}, {"d\\dup.bin", big}}, 0},
  };
  for (const auto& c : cases) {
    FaultCase fault(c.name);
    m_boxes.clear();
    m_site = "dup" + std::to_string(++s_sites);
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "dup.bin", "old dup");
    WriteFile(m_install + "d/dup.bin", "old dup");
    Publish("2.0", c.files);
    UpdateInvariant invariant(m_install, m_dir.Path());
    ExpectNew(invariant, c.files, "[Version]\nversion=2.0\n");
    Start(SiteUrl());
    ASSERT_TRUE(RunUpdate(c.minBoxes)) << "boxes: " << m_boxes.size();
    m_env->Pump();
    EXPECT_GE(m_dlg->GetController().GetErrorCount(), static_cast<int>(c.minBoxes));
    EXPECT_LE(m_dlg->GetController().GetErrorCount(), 2);
    EXPECT_EQ(m_boxes.empty(), m_dlg->GetController().GetErrorCount() == 0);
    for (const auto& box : m_boxes) EXPECT_EQ(box, "下载资源失败");
    // The version is recorded exactly when no listing failed.
    EXPECT_EQ(ReadFile(m_install + "version.ini"),
              m_boxes.empty() ? "[Version]\nversion=2.0\n" : "[Version]\nversion=1.0\n");
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
  }
}

// Hostile manifests cost what they weigh: what is no File element is passed over, a list of
// more than kMaxListedEntries is refused whole before an entry is made, and a crowd of
// refused entries makes a few reports (the first 5 of each reason, then one with the number
// of the others), not one each. Before, every child of Files was an entry, and each refused
// one its own report and log line.
TEST_F(FaultTest, AHostileManifestCostsWhatItWeighs) {
  const auto repeat = [](std::string_view piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  const std::string hash(32, '0');
  const struct {
    std::string name;
    std::string inFiles;  // added to the release's two entries
    std::string removed;  // the Removed list's contents; none when empty
    std::string box;      // empty: installed whole
    int errors;
  } cases[] = {
      {"AMillionOtherElementsTextAndComments", repeat("<a/>", 1000000) + "text<!-- c -->",
       repeat("<b/>", 100000), "", 0},
      {"MoreEntriesThanTheBound", repeat("<File/>", kMaxListedEntries - 1), "",
       "解析更新信息失败", 1},
      {"MoreRemovalsThanTheBound", "", repeat("<file/>", kMaxListedEntries + 1),
       "解析更新信息失败", 1},
      // 5 + 1 reports for each of the two reasons.
      {"ACrowdOfRefusedEntries",
       repeat("<File name='../x'/>", 100000) +
           repeat("<File name='version.ini' hash='" + hash + "'/>", 100000),
       "", "下载资源失败", 12},
  };
  for (const auto& c : cases) {
    FaultCase fault(c.name);
    m_boxes.clear();
    m_site = "weigh" + std::to_string(++s_sites);
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "a.txt", "old a");
    const std::vector<ServedFile> files = {{"a.txt", "new a"}, {"sub/b.txt", "new b"}};
    Publish("2.0", files);
    std::string manifest = ReadFile(SiteDir() + "version.xml");
    const size_t end = manifest.find("</Files>");
    ASSERT_NE(end, std::string::npos);
    manifest.insert(end + 8, c.removed.empty() ? "" : "<Removed>" + c.removed + "</Removed>");
    manifest.insert(end, c.inFiles);
    WriteFile(SiteDir() + "version.xml", manifest);
    UpdateInvariant invariant(m_install, m_dir.Path());
    ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
    Start(SiteUrl());
    if (c.box == "解析更新信息失败") {
      ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); }, 60s)) << "no error box";
      m_env->Pump();
      EXPECT_FALSE(Offered());
      EXPECT_EQ(ReadFile(m_install + "a.txt"), "old a");
    } else if (c.box.empty()) {
      ASSERT_TRUE(RunUpdate(0, 60s)) << "boxes: " << m_boxes.size();
      EXPECT_TRUE(Closed());
    } else {
      // Settled(), which counts one report per failed entry, would wait for ever here: the
      // worker is done, its reports are in, and both real files are installed.
      ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
      Button(R::id::u_btn_start)->Click();
      const auto& controller = m_dlg->GetController();
      ASSERT_TRUE(PumpUntil([&] {
        return controller.IsWorkerDone() && controller.GetErrorCount() >= c.errors &&
               ReadFile(m_install + "a.txt") == "new a" &&
               ReadFile(m_install + "sub/b.txt") == "new b";
      }, 60s)) << "errors: " << controller.GetErrorCount();
      m_env->Pump();
    }
    if (!Closed()) {
      EXPECT_EQ(m_dlg->GetController().GetErrorCount(), c.errors);
    }
    EXPECT_EQ(m_boxes.empty(), c.box.empty());
    for (const auto& box : m_boxes) EXPECT_EQ(box, c.box);
    EXPECT_EQ(ReadFile(m_install + "version.ini"), c.box.empty() ? "[Version]\nversion=2.0\n"
                                                                   : "[Version]\nversion=1.0\n");
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
  }
}

// Versions of odd shape on the server: one that the comparison reads as newer is downloaded
// from its own directory and recorded as written; one that reads as no newer offers nothing.
TEST_F(FaultTest, OddVersionTextsThroughTheSession) {
  const struct {
    std::string remote;
    bool offered;
  } cases[] = {
      {"1..2", true},
      {"99999999999", true},
      {"a.b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    FaultCase fault("Version \"" + c.remote + "\"");
    m_boxes.clear();
    m_site = "version" + std::to_string(++s_sites);
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "a.txt", "old a");
    const std::vector<ServedFile> files = {{"a.txt", "new a " + c.remote}};
    Publish(c.remote, files);
    UpdateInvariant invariant(m_install, m_dir.Path());
    if (c.offered) ExpectNew(invariant, files, "[Version]\nversion=" + c.remote + "\n");
    // The program an earlier case started may still be writing its note.
    invariant.Allow("started.txt");
    Start(SiteUrl());
    if (c.offered) {
      ASSERT_TRUE(RunUpdate(0));
      EXPECT_TRUE(Closed());
      EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a " + c.remote);
    } else {
      ASSERT_TRUE(PumpUntil([&] { return Button(R::id::u_btn_run)->IsVisible(); }));
      EXPECT_EQ(Text(R::id::u_txt_note), "没找到合适的更新资源");
    }
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
    fs::remove(m_install + "started.txt");
  }
}

// version.ini files of odd shape go through a whole update: the new version is recorded and
// every other byte of the file stays.
TEST_F(FaultTest, OddVersionIniFilesGetTheNewVersionAndKeepTheRest) {
  const std::string mib(1 << 20, 'x');
  // Bytes that are no text at all, with a NUL first and no line end at the close.
  static constexpr char kGarbage[] = "\0\xff[Version\n\x01=\x02\nversion";
  const std::string garbage(kGarbage, sizeof kGarbage - 1);
  const struct {
    std::string name;
    std::string before, after;
  } cases[] = {
      {"BinaryGarbage", garbage, garbage + "\n[Version]\nversion=2.0\n"},
      {"NoSection", "version=1.0\nGrayID=3\n", "version=1.0\nGrayID=3\n[Version]\nversion=2.0\n"},
      {"DuplicateKeys", "[Version]\nversion=1.0\nversion=0.9\n[Version]\nversion=0.8\n",
       "[Version]\nversion=2.0\nversion=0.9\n[Version]\nversion=0.8\n"},
      {"OneMebibyteLine", "[Version]\nNotes=" + mib + "\nversion=1.0\n",
       "[Version]\nNotes=" + mib + "\nversion=2.0\n"},
      {"WindowsLineEnds", "[Version]\r\nversion=1.0\r\nGrayID=3\r\n",
       "[Version]\r\nversion=2.0\r\nGrayID=3\r\n"},
  };
  for (const auto& c : cases) {
    FaultCase fault(c.name);
    m_boxes.clear();
    m_site = "ini" + std::to_string(++s_sites);
    WriteFile(m_install + "version.ini", c.before);
    WriteFile(m_install + "a.txt", "old a");
    const std::vector<ServedFile> files = {{"a.txt", "new a"}};
    Publish("2.0", files);
    UpdateInvariant invariant(m_install, m_dir.Path());
    ExpectNew(invariant, files, c.after);
    Start(SiteUrl());
    ASSERT_TRUE(RunUpdate(0));
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(m_boxes.empty());
    const std::string after = ReadFile(m_install + "version.ini");
    EXPECT_EQ(after.size(), c.after.size());
    EXPECT_TRUE(after == c.after) << after.substr(0, 200);
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
    fs::remove(m_install + "a.txt");
    fs::remove(m_install + "started.txt");
  }
}

// A hostile server, whatever the installation lists: bodies without end, bodies whose end
// nothing declared, redirects from HTTPS down to plain HTTP, names that lead through a link
// out of the installation, leftovers under the temporary names, version texts that are more
// than a version. Nothing outside the install directory changes, every file is old or new,
// no file is installed from a body that may have been cut, and the outcome is the documented
// one: the entry fails (or the manifest is refused) with the box such a failure always had.
TEST_F(FaultTest, AHostileServerChangesNothingOutsideTheInstallation) {
  std::string body;
  for (int i = 0; body.size() < 4033; ++i) body += "line " + std::to_string(i) + "\n";
  body.resize(4033);
  const std::string outside = m_dir.Path() + "/outside/";
  const std::string download = "下载资源失败";
  struct Attack {
    std::string name;
    // "http", "https" (nginx), "https-redirect" (the whole site behind a redirect within
    // HTTPS), "to-http" (the whole site behind a redirect from HTTPS to HTTP), or
    // "<scope>/<fault>" on the fault server.
    std::string server;
    std::vector<ServedFile> files;
    std::vector<std::string> failing;  // the entries that must fail; the rest are installed
    std::string box;                   // the box shown; empty: the update completes
    bool offered = true;               // false: the manifest is refused, nothing offered
    std::function<void()> plant = {};  // what lies in wait before the update
    std::function<void()> verify = {};
    std::string version = "2.0";
    bool endless = false;  // the server sent without end: its body must have been cut
  };
  const auto unhashed = [](std::string name, std::string bytes) {
    return ServedFile{std::move(name), std::move(bytes), "", true, false};
  };
  const Attack attacks[] = {
      {"EndlessFileWithHash", "bad/endless", {{"bad.bin", body}, {"good.txt", "good"}},
       {"bad.bin"}, download, true, {}, {}, "2.0", true},
      {"EndlessFileWithoutHash", "bad/endless",
       {unhashed("bad.bin", body), unhashed("good.txt", "good")}, {"bad.bin"}, download, true,
       {}, {}, "2.0", true},
      // Refused like an unreachable manifest: the 200 it came with is no error code to show.
      {"EndlessManifest", "all/endless", {{"a.txt", body}}, {"a.txt"},
       "获取更新信息失败", false, {}, {}, "2.0", true},
      {"UnhashedCutByACleanClose", "bad/close", {unhashed("bad.bin", body)}, {"bad.bin"},
       download},
      {"UnhashedWholeButEndedOnlyByTheClose", "bad/closewhole", {unhashed("bad.bin", body)},
       {"bad.bin"}, download},
      {"HashedEndedOnlyByTheClose", "bad/closewhole", {{"bad.bin", body}}, {}, ""},
      {"UnhashedChunked", "bad/chunked", {unhashed("bad.bin", body)}, {}, ""},
      {"UnhashedChunkedWithoutItsLastChunk", "bad/chunkcut", {unhashed("bad.bin", body)},
       {"bad.bin"}, "下载资源失败网络错误码(200)"},
      {"UnhashedShorterThanListed", "bad/prefix", {unhashed("bad.bin", body)}, {"bad.bin"},
       download},
      {"HttpsManifestRedirectedToHttp", "to-http", {{"a.txt", body}}, {"a.txt"},
       "获取更新信息失败网络错误码(302)", false},
      {"HttpsFileRedirectedToHttp", "https", {{"to-http/a.txt", body}, {"b.txt", "b"}},
       {"to-http/a.txt"}, "下载资源失败网络错误码(302)", true,
       // The plain-HTTP target of the redirect has the right bytes.
       [&] { WriteFile(SiteDir() + "2.0/a.txt", body); }},
      {"HttpsRedirectedWithinHttps", "https-redirect", {unhashed("a.txt", body)}, {}, ""},
      {"DirectoryLinkedOutside", "http",
       {{"lib/x.so", "new x"}, {"lib/y.so", "new y"}, {"lib/sub/z.so", "new z"}, {"a.txt", "a"}},
       {"lib/x.so", "lib/y.so", "lib/sub/z.so"}, download, true,
       [&] {
         WriteFile(outside + "lib/x.so", "outside x");
         fs::remove_all(m_install + "lib");
         fs::create_directory_symlink(outside + "lib", m_install + "lib");
       }},
      {"FileLinkedOutside", "http", {{"a.txt", "new a"}}, {}, "", true,
       [&] {
         WriteFile(outside + "a.txt", "outside a");
         fs::remove(m_install + "a.txt");
         fs::create_symlink(outside + "a.txt", m_install + "a.txt");
       },
       [&] { EXPECT_FALSE(fs::is_symlink(m_install + "a.txt")); }},
      {"TemporaryNameHardLinkedOutside", "http", {{"a.txt", "new a"}}, {}, "", true,
       [&] {
         WriteFile(outside + "victim.txt", "victim");
         fs::permissions(outside + "victim.txt", fs::perms(0644));
         fs::permissions(m_install + "a.txt", fs::perms(0755));
         fs::create_hard_link(outside + "victim.txt", m_install + "a.txt.bak");
       },
       [&] {
         EXPECT_EQ(fs::status(outside + "victim.txt").permissions(), fs::perms(0644));
         EXPECT_EQ(fs::status(m_install + "a.txt").permissions(), fs::perms(0755));
       }},
      {"TemporaryNameLinkedOutside", "http", {{"a.txt", "new a"}}, {}, "", true,
       [&] { fs::create_symlink(outside + "target.txt", m_install + "a.txt.bak"); },
       [&] { EXPECT_FALSE(fs::exists(outside + "target.txt")); }},
      {"VersionWithLineBreaks", "http", {{"a.txt", "new a"}}, {"a.txt"}, "解析更新信息失败",
       false, {}, {}, "2.0\n[Injected]\nGrayID=7"},
      {"VersionWithSlash", "http", {{"a.txt", "new a"}}, {"a.txt"}, "解析更新信息失败", false,
       {}, {}, "2.0/x"},
      {"VersionWithBackslash", "http", {{"a.txt", "new a"}}, {"a.txt"}, "解析更新信息失败",
       false, {}, {}, "2.0\\x"},
  };
  for (const auto& a : attacks) {
    FaultCase fault(a.name);
    m_boxes.clear();
    m_site = "hostile" + std::to_string(++s_sites);
    fs::remove_all(m_install);
    fs::remove_all(outside);
    WriteFile(outside + "keep.txt", "keep");
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    for (const auto& f : a.files) WriteFile(m_install + f.name, "old " + f.name);
    Publish(a.version, a.files);
    if (a.plant) a.plant();
    UpdateInvariant invariant(m_install, m_dir.Path());
    for (const auto& f : a.files) invariant.Expect(f.name, f.bytes);
    if (a.box.empty()) invariant.ExpectVersionIni("[Version]\nversion=" + a.version + "\n");
    invariant.Allow("started.txt");

    std::string url = SiteUrl();
    if (a.server == "https") url = s_nginx->HttpsUrl() + "/" + m_site + "/";
    if (a.server == "https-redirect") url = s_nginx->HttpsUrl() + "/redirect/" + m_site + "/";
    if (a.server == "to-http") url = s_nginx->HttpsUrl() + "/to-http/" + m_site + "/";
    if (const size_t slash = a.server.find('/'); slash != std::string::npos) {
      url = FaultUrl(a.server.substr(0, slash), a.server.substr(slash + 1));
    }
    // The program is missing, so a complete update ends with a box of its own as well.
    Start(url, "missing-program");
    if (a.offered) {
      ASSERT_TRUE(RunUpdate(1)) << "boxes: " << m_boxes.size();
      m_env->Pump();
      EXPECT_EQ(m_dlg->GetController().GetErrorCount(),
                a.failing.empty() ? 1 : static_cast<int>(a.failing.size()));
    } else {
      ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); }, 60s)) << "no error box";
      m_env->Pump();
      EXPECT_FALSE(Offered());
    }
    // One box at a time: further failures of the same kind go to the log only.
    ASSERT_FALSE(m_boxes.empty());
    for (const auto& box : m_boxes) EXPECT_EQ(box, a.box.empty() ? "启动进程失败(2)" : a.box);
    for (const auto& f : a.files) {
      const bool fails = std::find(a.failing.begin(), a.failing.end(), f.name) != a.failing.end();
      if (fails) {
        EXPECT_NE(ReadFile(m_install + f.name), f.bytes) << f.name << " was installed";
      } else {
        EXPECT_EQ(ReadFile(m_install + f.name), f.bytes) << f.name << " was not installed";
      }
    }
    EXPECT_EQ(ReadFile(m_install + "version.ini"), a.box.empty()
                                                      ? "[Version]\nversion=" + a.version + "\n"
                                                      : "[Version]\nversion=1.0\n");
    if (a.verify) a.verify();
    if (a.endless) {
      ExpectEndlessBodyCut();
    }
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
  }
}

}  // namespace
}  // namespace velquin
