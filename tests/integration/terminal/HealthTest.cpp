// The watch after an update, through the real velquin-update --apply against a real nginx:
// a release whose program cannot start (a signal, abort, a non-zero exit) is rolled back to
// the version kept before it, the old program started again and the failed version withheld
// (--check), while a newer one is offered; a program that runs through the watch, ends with
// 0 or confirms (--confirm) is kept; a rollback another updater's lock kept from happening is
// done by the next start. md5sum lists the installation before and after.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/Digest.h"
#include "support/Headless.h"
#include "support/Process.h"
#include "support/Release.h"
#include "support/SiteFixture.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

const std::string kUpdater = VELQUIN_BINARY_DIR "/velquin-update";
const std::string kOldProgram = "#!/bin/sh\necho old >> old-ran.txt\n";

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class HealthTest : public test::SiteFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error(); }

  // A new installation of version 1.0 (its program records each start in old-ran.txt) and
  // a site of its own that offers `program` as version 2.0's run.sh, watched for `seconds`.
  void Begin(const std::string& name, const std::string& program, int seconds) {
    m_install = m_dir.Path() + "/app " + name + "/";
    NextSite("health");
    FreshOutputs();
    WriteVersionIni("1.0");
    WriteProgram(kOldProgram);
    WriteFile(m_install + "data.txt", "one");
    WriteFile(m_install + "lib/kept.bin", std::string(3000, 'k'));
    m_before = Listing();
    test::PublishRelease(SiteDir(), "2.0",
                         {{"run.sh", program}, {"data.txt", "two"}, {"lib/new.bin", "added"}},
                         "<MainVersion>2.0</MainVersion><HealthSeconds>" + std::to_string(seconds) +
                             "</HealthSeconds>");
  }

  test::HeadlessRun Apply() {
    return Updater({"--apply", "--url=" + SiteUrl(), "--path=" + m_install, "--exe=run.sh"}, 90s);
  }
  test::HeadlessRun Check() { return Updater({"--check", "--url=" + SiteUrl(), "--path=" + m_install}); }

  // md5sum's listing of every file of the installation but the updater's own folder and
  // what the old program writes when it runs.
  std::string Listing() const {
    const std::string out = Outputs() + "/listing.txt";
    test::Process md5({"/bin/sh", "-c",
                       "cd \"$0\" && find . -path ./.velquin-update -prune -o -type f ! -name "
                       "old-ran.txt -print | LC_ALL=C sort | xargs -d '\\n' md5sum > \"$1\"",
                       m_install, out});
    EXPECT_EQ(md5.Wait(30s), 0);
    return ReadFile(out);
  }

  std::string Installed() const { return ReadFile(m_install + "version.ini"); }

  // Stops the process whose id the program wrote into `file`.
  void StopRecorded(const std::string& file) {
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(m_install + file).empty(); }, 30s)) << file;
    const pid_t pid = std::stoi(ReadFile(m_install + file));
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGKILL);
  }

  std::string m_before;
};

TEST_F(HealthTest, AProgramThatCannotStartIsRolledBackAndItsVersionWithheld) {
  const struct {
    const char* name;
    std::string program;
    std::string end;
  } cases[] = {
      {"Segv", "#!/bin/sh\nkill -SEGV $$\n", "signal 11 (Segmentation fault)"},
      {"Abort", "#!/bin/sh\nkill -ABRT $$\n", "signal 6 (Aborted)"},
      {"ExitOne", "#!/bin/sh\nexit 1\n", "exit code 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(c.name, c.program, 30);
    const test::HeadlessRun apply = Apply();
    EXPECT_EQ(apply.exitCode, 3) << apply.err;
    EXPECT_NE(apply.err.find("velquin-update: watching " + m_install + "run.sh for 30 seconds"),
              std::string::npos)
        << apply.err;
    EXPECT_NE(apply.err.find("version 2.0 could not start (" + c.end +
                             "); version 1.0 was put back and started\n"),
              std::string::npos)
        << apply.err;
    EXPECT_EQ(Listing(), m_before);
    EXPECT_EQ(Installed(), "[Version]\nversion=1.0\n");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(m_install + "old-ran.txt") == "old\n"; }, 30s))
        << "the old program ran once";
    EXPECT_NE(Log().find("could not start: " + m_install + "run.sh ended within 30 s with " + c.end),
              std::string::npos)
        << Log();

    // Not offered again, and said so.
    test::HeadlessRun check = Check();
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_NE(check.out.find("\"offered\":\"\",\"channel\":\"none\""), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(",\"withheld\":[\"2.0\"],"), std::string::npos) << check.out;
    // A newer version is offered as usual.
    test::PublishRelease(SiteDir(), "3.0", {{"run.sh", kOldProgram}, {"data.txt", "three"}});
    check = Check();
    EXPECT_EQ(check.exitCode, 10) << check.err;
    EXPECT_NE(check.out.find("\"offered\":\"3.0\""), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(",\"withheld\":[\"2.0\"],"), std::string::npos) << check.out;
  }
}

TEST_F(HealthTest, AProgramThatRunsThroughEndsWellOrConfirmsIsKept) {
  const struct {
    const char* name;
    std::string program;
    int seconds;
    const char* pidFile;  // the program's own process id, when it stays
  } cases[] = {
      {"RunsThrough", "#!/bin/sh\necho $$ > app.pid\nexec sleep 120\n", 2, "app.pid"},
      {"EndsWithZero", "#!/bin/sh\nexit 0\n", 30, nullptr},
      // It confirms, then fails: the watch had ended, so nothing is rolled back, and the
      // updater returns long before the 600 seconds are up.
      {"Confirms",
       "#!/bin/sh\n'" + kUpdater + "' --confirm --path=\"$(pwd)\" > confirm.txt 2>&1\n"
       "echo $? >> confirm.txt\nsleep 1\nexit 1\n",
       600, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(c.name, c.program, c.seconds);
    const auto started = std::chrono::steady_clock::now();
    const test::HeadlessRun apply = Apply();
    EXPECT_EQ(apply.exitCode, 0) << apply.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 80s);
    EXPECT_NE(apply.err.find("velquin-update: watching "), std::string::npos) << apply.err;
    EXPECT_EQ(apply.err.find("could not start"), std::string::npos) << apply.err;
    EXPECT_EQ(Installed(), "[Version]\nversion=2.0\n");
    EXPECT_EQ(ReadFile(m_install + "data.txt"), "two");
    EXPECT_FALSE(fs::exists(m_install + ".velquin-update/withheld"));
    EXPECT_FALSE(fs::exists(m_install + ".velquin-update/watch"));
    if (c.pidFile) StopRecorded(c.pidFile);
    if (std::string(c.name) == "Confirms") {
      EXPECT_EQ(ReadFile(m_install + "confirm.txt"), "0\n");
    }
  }
}

TEST_F(HealthTest, NoLaunchWatchesNothing) {
  Begin("NoLaunch", "#!/bin/sh\nexit 1\n", 30);
  const test::HeadlessRun apply = Run("--apply");
  EXPECT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_EQ(apply.err.find("watching"), std::string::npos) << apply.err;
  EXPECT_EQ(Installed(), "[Version]\nversion=2.0\n");
}

TEST_F(HealthTest, ConfirmAnswersLikeATerminalMode) {
  Begin("Confirm", kOldProgram, 30);
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"--confirm", "--path=" + m_install}, 3, "velquin-update: no watch of this installation runs\n"},
      {{"--confirm"}, 2, "--path is missing"},
      {{"--confirm", "--path=relative/dir"}, 2, "is not an absolute path"},
      {{"--confirm", "--check", "--path=" + m_install}, 2, "cannot be given together"},
      {{"--confirm", "--path=" + m_install, "--bogus"}, 2, "unknown switch --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const test::HeadlessRun run = Updater(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

// The program fails while another updater holds the installation's lock (the program holds
// it itself, by flock on the lock file, as another updater would): the rollback waits for
// the next start, which does it before anything else.
TEST_F(HealthTest, ARollbackThatCannotTakeTheLockIsDoneByTheNextStart) {
  Begin("Pending", kOldProgram, 30);
  std::string key = m_install;
  key.pop_back();
  const std::string lock = Outputs() + "/velquinupdate-" +
                           test::Md5HexOfBytes(fs::weakly_canonical(key).string()) + ".lock";
  test::PublishRelease(SiteDir(), "2.0",
                       {{"run.sh", "#!/bin/sh\nflock -w 60 '" + lock +
                                       "' sh -c 'echo $$ > holder.pid; exec sleep 120' "
                                       "</dev/null >/dev/null 2>&1 &\n"
                                       "while [ ! -s holder.pid ]; do sleep 0.05; done\n"
                                       "kill -SEGV $$\n"},
                        {"data.txt", "two"},
                        {"lib/new.bin", "added"}},
                       "<MainVersion>2.0</MainVersion><HealthSeconds>30</HealthSeconds>");
  const test::HeadlessRun apply = Apply();
  EXPECT_EQ(apply.exitCode, 3) << apply.err;
  EXPECT_NE(apply.err.find("another updater holds the installation, so the next start of the "
                           "updater puts the previous version back"),
            std::string::npos)
      << apply.err;
  EXPECT_EQ(Installed(), "[Version]\nversion=2.0\n");
  EXPECT_EQ(ReadFile(m_install + ".velquin-update/rollback-pending"), "2.0\n");
  StopRecorded("holder.pid");
  fs::remove(m_install + "holder.pid");
  // flock lets the lock go once its command is gone.
  ASSERT_TRUE(WaitFor([&] { return test::Process({"flock", "-n", lock, "true"}).Wait(10s) == 0; }, 30s));

  // The next start, a check: the rollback first, then the check sees version 1.0.
  const test::HeadlessRun check = Check();
  EXPECT_EQ(check.exitCode, 0) << check.err;
  EXPECT_NE(check.out.find("\"installed\":\"1.0\""), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(",\"withheld\":[\"2.0\"],"), std::string::npos) << check.out;
  EXPECT_EQ(Installed(), "[Version]\nversion=1.0\n");
  EXPECT_EQ(Listing(), m_before);
  EXPECT_FALSE(fs::exists(m_install + ".velquin-update/rollback-pending"));
  EXPECT_NE(Log().find("pending rollback done: version 2.0 rolled back to 1.0"), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace velquin
