// Faults where the process itself matters: the real velquin-update under Xvfb is closed while
// a transfer stalls, while files arrive and while its worker hashes large files, and a second
// updater is started during an update. Each time the process must end with its documented code
// within a bound, and every installed file must hold its old or its new bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/DesktopTest.h"
#include "support/UpdateInvariant.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace main_window = test::main_window;
using test::FaultCase;
using test::ReadFile;
using test::ServedFile;
using test::UpdateInvariant;
using test::WriteFile;

// How long a closed updater may take to end. Generous for the sanitizer builds, where hashing
// a large file is many times slower; a hang still fails.
constexpr auto kEndBound = 60s;

class FaultE2E : public test::UpdaterTest {
 protected:
  static void SetUpTestSuite() {
    UpdaterTest::SetUpTestSuite();
    s_faults = new test::FaultServer(Nginx().Root());
  }
  static void TearDownTestSuite() {
    delete s_faults;
    s_faults = nullptr;
    UpdaterTest::TearDownTestSuite();
  }
  void SetUp() override {
    UpdaterTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s_faults->Ok()) << "the fault server did not start";
    WriteFile(m_dir.Path() + "/outside/keep.txt", "keep");
    WriteFile(m_install + "run.sh", "#!/bin/sh\npwd > started.txt\n");
    fs::permissions(m_install + "run.sh", fs::perms::owner_all);
  }

  // A site of its own for each case of a table.
  static std::string CaseSite(const std::string& prefix) {
    return prefix + std::to_string(++s_cases);
  }
  std::string FaultUrl(const std::string& scope, const std::string& fault) const {
    return s_faults->Url() + "/" + scope + "/" + fault + "/" + m_site + "/";
  }
  void ExpectNew(UpdateInvariant& invariant, const std::vector<ServedFile>& files,
                 const std::string& newIni) {
    for (const auto& f : files) invariant.Expect(f.name, f.bytes);
    invariant.ExpectVersionIni(newIni);
    invariant.Allow("started.txt");
  }
  // True while the process has `path` open: the installed file its worker hashes.
  static bool HasOpen(pid_t pid, const std::string& path) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      if (fs::read_symlink(fd.path(), error).string() == path) return true;
    }
    return false;
  }
  // True once bytes of one of these files have arrived in its temporary file: its download is
  // under way. (nginx logs a request only once it is answered, so its log cannot tell.)
  static bool Arriving(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      std::error_code error;
      const auto size = fs::file_size(path + ".bak", error);
      if (!error && size > 0) return true;
    }
    return false;
  }

  // Updates the installation, at 1.0, to these files of 2.0 on the slow site (nginx sends at
  // 200 KB/s) and closes the window once `busy` says the update is at the moment the test
  // wants: exit code 1, each file old or new, the version not recorded. notSeen says what was
  // missing when it never was.
  void CloseWhileBusy(const std::vector<ServedFile>& files,
                      const std::function<bool(pid_t)>& busy, const std::string& notSeen) {
    m_site = "slow-" + m_site;
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    Publish("2.0", files);
    UpdateInvariant invariant(m_install, m_dir.Path());
    ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
    const unsigned long window = StartUpdater(SiteUrl());
    ASSERT_NE(window, 0u);
    const pid_t pid = m_app->Pid();
    ASSERT_TRUE(ClickStartUntil(window, [&] { return busy(pid); })) << notSeen;
    m_desktop->RequestClose(window);
    EXPECT_EQ(m_app->ExitCode(kEndBound), 1);
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_EQ(invariant.Check(), 0);
  }

  static inline test::FaultServer* s_faults = nullptr;
  static inline int s_cases = 0;
};

// A transfer that stalls (for less than the stall time) or waits between two tries: the user
// closes the window and the process ends with 1 at once, leaving every file old or new.
TEST_F(FaultE2E, ClosingTheWindowDuringAStalledTransferEndsTheProcess) {
  const struct {
    std::string name;
    std::string scope;  // "bad": a file stalls; "all": the manifest stalls
    std::string close;  // "caption" or "request"
    std::string fault = "stall";
    std::chrono::seconds bound = kEndBound;
  } cases[] = {
      {"StalledFileThenCaptionClose", "bad", "caption"},
      {"StalledFileThenCloseRequest", "bad", "request"},
      {"StalledManifestThenCloseRequest", "all", "request"},
      // The manifest is answered 503 with Retry-After: 600, so the updater waits the most it
      // honours, 60 s (with the real unit of a second), before its next try: closing must not
      // sit that out.
      {"ManifestRetryWaitThenCloseRequest", "all", "request", "retryafter-600", 20s},
  };
  for (const auto& c : cases) {
    FaultCase fault(c.name);
    // The real waits for the updater started here; the suite's unit otherwise.
    const char* unit = std::getenv("VELQUIN_RETRY_UNIT_MS");
    const std::string suiteUnit = unit != nullptr ? unit : "";
    if (c.fault != "stall") setenv("VELQUIN_RETRY_UNIT_MS", "1000", 1);
    m_site = CaseSite("e2e-stall");
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "bad.bin", "old bad");
    const std::vector<ServedFile> files = {{"good.txt", "new good"},
                                           {"bad.bin", std::string(300000, 'b')}};
    Publish("2.0", files);
    UpdateInvariant invariant(m_install, m_dir.Path());
    ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
    const unsigned long window = StartUpdater(FaultUrl(c.scope, c.fault));
    if (suiteUnit.empty()) {
      unsetenv("VELQUIN_RETRY_UNIT_MS");
    } else {
      setenv("VELQUIN_RETRY_UNIT_MS", suiteUnit.c_str(), 1);
    }
    ASSERT_NE(window, 0u);
    if (c.scope == "bad") {
      // Half of the stalled file has arrived into a file beside the installed one, which the
      // updater holds open while it waits for the rest.
      ASSERT_TRUE(ClickStartUntil(window, [&] { return Arriving({m_install + "bad.bin"}); }))
          << "the stalled download was never seen";
    } else {
      // The manifest request has reached the server and stalls there (or was answered 503,
      // and the wait begins): the server lists a stalled response once its silence begins.
      for (const auto until = std::chrono::steady_clock::now() + 20s;
           s_faults->ServedFor("/" + m_site + "/version.xml").empty() &&
           std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
      }
      ASSERT_FALSE(s_faults->ServedFor("/" + m_site + "/version.xml").empty())
          << "the manifest request never reached the server";
      m_desktop->Click(window, main_window::kStart);  // disabled: nothing was offered
    }
    if (c.close == "caption") m_desktop->Click(window, main_window::kCaptionClose);
    if (c.close == "request") m_desktop->RequestClose(window);
    EXPECT_EQ(m_app->ExitCode(c.bound), 1);
    EXPECT_EQ(ReadFile(m_install + "bad.bin"), "old bad");
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_EQ(invariant.Check(), 0);
    m_app.reset();
  }
}

// One stalled file must not keep the healthy files of the same update from being installed.
TEST_F(FaultE2E, AStalledFileDoesNotHoldBackTheOthers) {
  FaultCase fault("StalledFileBesideHealthyOnes");
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "bad.bin", "old bad");
  std::vector<ServedFile> files = {{"bad.bin", std::string(300000, 'b')}};
  for (int i = 0; i < 4; ++i) files.push_back({"good" + std::to_string(i) + ".txt", "new good"});
  Publish("2.0", files);
  UpdateInvariant invariant(m_install, m_dir.Path());
  ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
  const unsigned long window = StartUpdater(FaultUrl("bad", "stall"));
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(ClickStartUntil(window, [&] {
    for (size_t i = 1; i < files.size(); ++i) {
      if (ReadFile(m_install + files[i].name) != files[i].bytes) return false;
    }
    return true;
  })) << "the healthy files were not installed while one file stalled";
  m_desktop->RequestClose(window);
  EXPECT_EQ(m_app->ExitCode(kEndBound), 1);
  EXPECT_EQ(invariant.Check(), 0);
}

// Closed while files are still arriving (nginx sends them at 200 KB/s): exit code 1, each file
// old or new, the version not recorded.
TEST_F(FaultE2E, ClosingTheWindowWhileFilesArriveLeavesEachFileOldOrNew) {
  FaultCase fault("CloseWhileDownloading");
  std::vector<ServedFile> files;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "data/part" + std::to_string(i) + ".bin";
    WriteFile(m_install + name, "old " + name);
    files.push_back({name, std::string(1 << 20, static_cast<char>('a' + i))});
    paths.push_back(m_install + name);
  }
  CloseWhileBusy(files, [&](pid_t) { return Arriving(paths); }, "no download was seen under way");
}

// Closed while the worker hashes large installed files: the worker stops after the file in
// hand, the process ends with 1, nothing is corrupted.
TEST_F(FaultE2E, ClosingTheWindowWhileTheWorkerHashesEndsTheProcess) {
  FaultCase fault("CloseWhileHashing");
  std::vector<ServedFile> files;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "big" + std::to_string(i) + ".bin";
    // Large and sparse: reading them costs the hash, not the disk.
    WriteFile(m_install + name, "");
    fs::resize_file(m_install + name, 128u << 20);
    files.push_back({name, "new " + name});
  }
  CloseWhileBusy(files, [&](pid_t pid) { return HasOpen(pid, m_install + "big1.bin"); },
                 "the worker was never seen hashing");
}

// A second updater started during an update ends with 0 at once; the first one completes.
TEST_F(FaultE2E, ASecondUpdaterDuringAnUpdateLeavesTheFirstToComplete) {
  FaultCase fault("SecondUpdaterDuringUpdate");
  m_site = "slow-" + m_site;
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\nGrayID=3\n");
  const std::vector<ServedFile> files = {{"a.bin", std::string(400000, 'a')},
                                         {"sub/b.txt", "new b"}};
  WriteFile(m_install + "a.bin", "old a");
  Publish("2.0", files);
  UpdateInvariant invariant(m_install, m_dir.Path());
  ExpectNew(invariant, files, "[Version]\nversion=2.0\nGrayID=3\n");
  const unsigned long window = StartUpdater(SiteUrl());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(ClickStartUntil(window, [&] { return Arriving({m_install + "a.bin"}); }))
      << "no download was seen under way";
  // The first one is held in the middle of its update while the second one starts: on a busy
  // machine the second start took longer than the rest of the update, so the first one had
  // ended, and the second, finding no other updater, stayed open with a window of its own.
  m_app->Pause();
  auto second = LaunchUpdater(
      {"--url=" + SiteUrl(), "--path=" + m_install, "--exe=run.sh", "--tip=Velquin"});
  EXPECT_EQ(second->ExitCode(kEndBound), 0);
  EXPECT_EQ(m_desktop->Windows(kHostClassName).size(), 1u);
  m_app->Continue();
  // The first one finishes, records the version, starts the program and closes.
  EXPECT_EQ(m_app->ExitCode(kEndBound), 1);
  for (const auto& f : files) EXPECT_EQ(ReadFile(m_install + f.name), f.bytes) << f.name;
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\nGrayID=3\n");
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(m_install + "started.txt").empty(); }, 10s));
  EXPECT_EQ(invariant.Check(), 0);
}

// A close request reaches the main window while an error box is open over it (its nested
// loop runs, and a file may still be arriving): the box is modal, so the request is not taken;
// once the box is dismissed, closing ends the process with 1 and nothing is corrupted.
TEST_F(FaultE2E, AClosedWindowUnderAnOpenErrorBoxWaitsForTheBox) {
  const struct {
    std::string name;
    bool manifest;  // the manifest is missing; else one file is
    std::string box;
  } cases[] = {
      {"ManifestBoxOpen", true, "获取更新信息失败网络错误码(404)"},
      {"DownloadBoxOpenWhileAFileArrives", false, "下载资源失败网络错误码(404)"},
  };
  for (const auto& c : cases) {
    FaultCase fault(c.name);
    m_site = CaseSite("slow-e2e-box");
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "big.bin", "old big");
    const std::vector<ServedFile> files = {{"big.bin", std::string(1 << 20, 'g')},
                                           {"missing.bin", "never there"}};
    if (!c.manifest) {
      Publish("2.0", files);
      fs::remove(SiteDir() + "2.0/missing.bin");
    }
    UpdateInvariant invariant(m_install, m_dir.Path());
    ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
    const unsigned long window = StartUpdater(SiteUrl());
    ASSERT_NE(window, 0u);
    if (!c.manifest) {
      ASSERT_TRUE(ClickStartUntil(window, [&] {
        return m_desktop->WaitForWindow("", c.box, 0ms) != 0;
      }));
    }
    const unsigned long box = m_desktop->WaitForWindow("", c.box, 10s);
    ASSERT_NE(box, 0u) << "no box " << c.box;
    m_desktop->RequestClose(window);
    EXPECT_EQ(m_app->Wait(500ms), -1) << "the main window closed under its box";
    ASSERT_TRUE(m_desktop->DismissBox(box));
    m_desktop->RequestClose(window);
    EXPECT_EQ(m_app->ExitCode(kEndBound), 1);
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_EQ(invariant.Check(), 0);
    m_app.reset();
  }
}

// A FIFO where version.ini belongs reads as no version.ini: the window comes, the offer is
// made against 0.0.0.0, and closing ends with 1, the FIFO left as it was.
TEST_F(FaultE2E, AFifoInPlaceOfVersionIniDoesNotHoldTheStart) {
  FaultCase fault("FifoAsVersionIni");
  ASSERT_EQ(mkfifo((m_install + "version.ini").c_str(), 0600), 0);
  Publish("2.0", {{"a.txt", "new a"}});
  UpdateInvariant invariant(m_install, m_dir.Path());
  const unsigned long window = StartUpdater(SiteUrl());
  ASSERT_NE(window, 0u) << "no window: the start is held";
  m_desktop->RequestClose(window);
  EXPECT_EQ(m_app->ExitCode(kEndBound), 1);
  EXPECT_EQ(fs::status(m_install + "version.ini").type(), fs::file_type::fifo);
  EXPECT_EQ(invariant.Check(), 0);
}

// A second run resuming a download the first left: the first updater is killed (SIGKILL, by
// its PID, so nothing of it runs) while half of a file has arrived; the second asks only for
// the rest, with the validator the first recorded, and installs the file whole with fewer
// bytes over the network than the file has.
TEST_F(FaultE2E, ASecondRunContinuesTheDownloadAKilledRunLeft) {
  FaultCase fault("KilledMidDownloadThenContinued");
  m_site = CaseSite("e2e-resume");
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "resumed line " + std::to_string(i) + "\n";
  big.resize(1 << 20);
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "bad.bin", "old big");
  const std::vector<ServedFile> files = {{"bad.bin", big}};
  Publish("2.0", files);
  UpdateInvariant invariant(m_install, m_dir.Path());
  ExpectNew(invariant, files, "[Version]\nversion=2.0\n");
  // First run: half of the body, then 30 s of silence, in which it is killed.
  unsigned long window = StartUpdater(FaultUrl("bad", "stallmid-30"));
  ASSERT_NE(window, 0u);
  const auto half = static_cast<uintmax_t>(big.size() / 2);
  const auto partSize = [&] {
    std::error_code error;
    const uintmax_t size = fs::file_size(m_install + "bad.bin.bak", error);
    return error ? uintmax_t{0} : size;
  };
  ASSERT_TRUE(ClickStartUntil(window, [&] { return partSize() >= half; }))
      << "the first half never arrived";
  ASSERT_EQ(kill(m_app->Pid(), SIGKILL), 0);
  EXPECT_EQ(m_app->ExitCode(kEndBound), 128 + SIGKILL);
  m_app.reset();
  EXPECT_EQ(ReadFile(m_install + "bad.bin"), "old big");
  EXPECT_EQ(ReadFile(m_install + "bad.bin.bak"), big.substr(0, half));
  EXPECT_TRUE(fs::exists(m_install + "bad.bin.bak.resume"));
  // Second run: a server that honours ranges.
  window = StartUpdater(FaultUrl("all", "ranges"));
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(ClickStartUntil(window, [&] {
    return ReadFile(m_install + "version.ini") == "[Version]\nversion=2.0\n";
  })) << "the second run did not complete";
  EXPECT_EQ(m_app->ExitCode(kEndBound), 1);
  EXPECT_EQ(ReadFile(m_install + "bad.bin"), big);
  EXPECT_FALSE(fs::exists(m_install + "bad.bin.bak"));
  EXPECT_FALSE(fs::exists(m_install + "bad.bin.bak.resume"));
  std::vector<test::FaultServer::Served> served;
  long long sent = 0;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       sent < static_cast<long long>(big.size() - half) && std::chrono::steady_clock::now() < until;) {
    served = s_faults->ServedFor("/ranges/" + m_site + "/2.0/bad.bin");
    sent = 0;
    for (const auto& one : served) sent += one.bytes;
    if (sent < static_cast<long long>(big.size() - half)) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served.front().range, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(served.front().status, 206);
  EXPECT_EQ(sent, static_cast<long long>(big.size() - half)) << "fewer bytes than the file";
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(m_install + "started.txt").empty(); }, 10s));
  EXPECT_EQ(invariant.Check(), 0);
}

}  // namespace
}  // namespace velquin
