// The real velquin-update, without a window, killed with SIGKILL at many moments of an
// all-or-nothing update (Setting/Atomic) of a few hundred small files from nginx, then started
// again: afterwards the installation is wholly the old version or wholly the new one, by the
// MD5 of every file and the target of every link, never a mix, and version.ini agrees with it.
// The release also turns two directories of 1.0 into a file and a link, which the commit
// clears under its journal. The moments are spread by watching the install directory: the
// first, the 50th, ... waiting download (while one download the commit needs is held by the
// server, so these kills always land before the journal), the journal's appearance (and a
// few microseconds to milliseconds after it), the version's record. Where each kill landed is
// read from what it left, and the series prints how many landed in which phase.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Digest.h"
#include "support/Headless.h"
#include "support/Process.h"
#include "support/Servers.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;

constexpr const char* kJournal = ".velquin-update.journal";
constexpr int kFiles = 300;     // changed between the versions
constexpr int kAdded = 12;      // only in 2.0
constexpr int kDropped = 12;    // only in 1.0: 2.0's Removed list
// 1.0's directories that 2.0 turns into a file and into a link, and the files in each (also in
// 2.0's Removed list).
constexpr const char* kToFile = "d0/olddir";
constexpr const char* kToLink = "d1/linkdir";
constexpr int kDirFiles = 3;
// The one file whose download the server holds for the kills before the journal: the
// fault server stalls every file whose name starts with "bad".
constexpr const char* kHeld = "d2/bad-held.txt";
// How long one watched moment may take to come; a run that ends first was not killed.
constexpr auto kWatchBound = 30s;

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  test::WriteFile(path, content);
}

// Small files of different lengths, so that the downloads end at different times.
std::string Bytes(const std::string& version, int i) {
  return version + " file " + std::to_string(i) + "\n" + std::string(64 + (i * 37) % 900, 'a' + i % 26);
}

std::string Name(int i) { return "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"; }

// What an installation holds, by name: a file's MD5 or a link's target. Its own files
// (version.ini, the program) and what an update leaves only for itself (temporary files
// ending in .bak and the records of downloads kept for the next run beside them, the journal,
// the temporary files of durable writes) are not part of it.
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const std::string& install) {
  Snapshot snapshot;
  std::vector<std::string> md5sum{"md5sum", "--"};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(install, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // By its text: fs::relative would follow a link to its target and name the target.
    const std::string name = it->path().string().substr(install.size());
    const std::string leaf = it->path().filename().string();
    // The updater's own folder (the previous version it keeps) is not the installation's
    // content; the rollbacks below judge it by what they put back.
    if (name == ".velquin-update") {
      it.disable_recursion_pending();
      continue;
    }
    if (name == "version.ini" || name == "run.sh" || leaf == kJournal ||
        leaf.ends_with(".bak") || leaf.ends_with(".bak.resume") ||
        leaf.find(".tmp-") != std::string::npos) {
      continue;
    }
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      snapshot[name] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      md5sum.push_back(it->path().string());
    }
  }
  // One md5sum for every file: the independent judge, started once rather than per file.
  if (md5sum.size() > 2) {
    for (const std::string& line : test::OutputLines(md5sum, 60s)) {
      if (line.size() > 34 && line.compare(34, install.size(), install) == 0) {
        snapshot[line.substr(34 + install.size())] = line.substr(0, 32);
      }
    }
  }
  return snapshot;
}

size_t CountTemporaryFiles(const std::string& install) {
  size_t count = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(install, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename().string().ends_with(".bak")) ++count;
  }
  return count;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

class AtomicKillE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nginx.Ok()) << m_nginx.Error();
    ASSERT_TRUE(m_faults.Ok());
    // The kills test the process, not the disk (a killed process loses nothing the kernel
    // holds): in memory when the machine has it, so that each run's syncs of the file system
    // do not wait for whatever else the machine writes.
    if (access("/dev/shm", W_OK) == 0) {
      const char* old = std::getenv("TMPDIR");
      const std::string kept = old ? old : "";
      setenv("TMPDIR", "/dev/shm", 1);
      m_shm = std::make_unique<test::TempDir>();
      if (old) {
        setenv("TMPDIR", kept.c_str(), 1);
      } else {
        unsetenv("TMPDIR");
      }
    }
    m_install = Base() + "/app/";
    m_pristine = Base() + "/pristine/";
    const std::string site = m_nginx.Root() + "/kill/";
    // 1.0 as installed, and what each version is.
    Write(m_pristine + "version.ini", "[Version]\nversion=1.0\n");
    Write(m_pristine + "run.sh", "#!/bin/sh\n");
    fs::permissions(m_pristine + "run.sh", fs::perms::owner_all);
    for (int i = 0; i < kFiles + kDropped; ++i) Write(m_pristine + Name(i), Bytes("1.0", i));
    for (int i = kDropped; i < kFiles + kDropped + kAdded; ++i) {
      Write(site + "2.0/" + Name(i), Bytes("2.0", i));
    }
    std::vector<std::string> dirFiles;
    for (const char* dir : {kToFile, kToLink}) {
      for (int i = 0; i < kDirFiles; ++i) {
        dirFiles.push_back(std::string(dir) + (i == 0 ? "" : "/sub") + "/x" + std::to_string(i));
        Write(m_pristine + dirFiles.back(), "1.0 " + dirFiles.back());
      }
    }
    Write(site + "2.0/" + kToFile, "2.0's file where 1.0 had a directory");
    Write(m_pristine + kHeld, "1.0 held");
    Write(site + "2.0/" + kHeld, "2.0 held, " + std::string(4096, 'h'));
    m_old = Take(m_pristine);
    m_new = Take(site + "2.0/");
    ASSERT_EQ(m_old.size(), static_cast<size_t>(kFiles + kDropped + 2 * kDirFiles + 1));
    ASSERT_EQ(m_new.size(), static_cast<size_t>(kFiles + kAdded + 2));
    std::string files;
    std::string removed;
    for (int i = kDropped; i < kFiles + kDropped + kAdded; ++i) {
      files += "<File name=\"" + Name(i) + "\" hash=\"" + m_new[Name(i)] + "\" size=\"" +
               std::to_string(Bytes("2.0", i).size()) + "\"/>";
    }
    for (const char* name : {kToFile, kHeld}) {
      files += "<File name=\"" + std::string(name) + "\" hash=\"" + m_new[name] + "\"/>";
    }
    for (int i = 0; i < kDropped; ++i) {
      removed += "<File name=\"" + Name(i) + "\" hash=\"" + m_old[Name(i)] + "\"/>";
    }
    for (const std::string& name : dirFiles) {
      removed += "<File name=\"" + name + "\" hash=\"" + m_old[name] + "\"/>";
    }
    files += "<File name=\"" + std::string(kToLink) + "\" link=\"f101.txt\"/>";
    m_new[kToLink] = "link:f101.txt";
    // A link that 2.0 adds, moved with the files.
    files += "<File name=\"d0/latest.txt\" link=\"f100.txt\"/>";
    m_new["d0/latest.txt"] = "link:f100.txt";
    Write(site + "version.xml",
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting><MainVersion>2.0"
          "</MainVersion><Atomic>1</Atomic></Setting><Log>n</Log><Files>" + files +
              "</Files><Removed>" + removed + "</Removed></Update>");
    m_url = m_nginx.HttpUrl() + "/kill/";
    m_heldUrl = m_faults.Url() + "/bad/stall/kill/";
  }

  void Reset() {
    fs::remove_all(m_install);
    fs::copy(m_pristine, m_install, fs::copy_options::recursive);
  }

  // With `held`, from the fault server, which holds kHeld's download half way until the
  // updater goes: the commit cannot begin.
  std::vector<std::string> Argv(const std::string& mode, bool held = false) const {
    return {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
            "XDG_STATE_HOME=" + m_outputs.Path() + "/state", "XDG_RUNTIME_DIR=" + m_outputs.Path(),
            VELQUIN_BINARY_DIR "/velquin-update", mode, "--url=" + (held ? m_heldUrl : m_url),
            "--path=" + m_install, "--exe=run.sh", "--no-launch"};
  }

  // "old" or "new" when the installation is wholly that version with version.ini agreeing;
  // otherwise what is wrong.
  std::string Judge() const {
    const Snapshot now = Take(m_install);
    const std::string ini = ReadFile(m_install + "version.ini");
    if (now == m_old && ini == "[Version]\nversion=1.0\n") return "old";
    if (now == m_new && ini == "[Version]\nversion=2.0\n") return "new";
    size_t asOld = 0, asNew = 0;
    for (const auto& [name, digest] : now) {
      if (auto it = m_old.find(name); it != m_old.end() && it->second == digest) ++asOld;
      if (auto it = m_new.find(name); it != m_new.end() && it->second == digest) ++asNew;
    }
    std::string missing;
    for (const auto& [name, digest] : m_new) {
      if (now.count(name) == 0 && missing.size() < 200) missing += " " + name;
    }
    return "a mix: " + std::to_string(asOld) + " entries as in 1.0, " + std::to_string(asNew) +
           " as in 2.0, of " + std::to_string(now.size()) + "; version.ini: " + ini +
           "; of 2.0 missing:" + missing;
  }

  // After a kill: without a journal the installation is whole already; started again
  // (--check changes nothing but finishing a journal) it is whole, and with a journal or the
  // version recorded, the new version; the update then completes.
  void ExpectWholeAndThenUpdated(const std::string& phase) {
    const bool journal = Exists(m_install + kJournal);
    const bool recorded = ReadFile(m_install + "version.ini").find("2.0") != std::string::npos;
    if (!journal) {
      const std::string whole = Judge();
      EXPECT_TRUE(whole == "old" || whole == "new") << phase << ": " << whole;
    }
    const test::HeadlessRun check = test::RunHeadlessUpdater(
        m_outputs.Path(), {"--check", "--url=" + m_url, "--path=" + m_install, "--exe=run.sh"}, 60s);
    EXPECT_TRUE(check.exitCode == 0 || check.exitCode == 10) << check.err;
    const std::string verdict = Judge();
    EXPECT_TRUE(verdict == "old" || verdict == "new") << phase << ": " << verdict;
    if (journal || recorded) {
      EXPECT_EQ(verdict, "new") << phase;
    }
    EXPECT_FALSE(Exists(m_install + kJournal)) << phase;
    const test::HeadlessRun apply = test::RunHeadlessUpdater(
        m_outputs.Path(), {"--apply", "--url=" + m_url, "--path=" + m_install, "--exe=run.sh",
                           "--no-launch"}, 60s);
    EXPECT_EQ(apply.exitCode, 0) << phase << ": " << apply.err << "\nthe log:\n"
                                 << test::HeadlessLog(m_outputs.Path());
    EXPECT_EQ(Judge(), "new") << phase;
  }

  std::string Base() const { return m_shm ? m_shm->Path() : m_dir.Path(); }

  test::NginxServer m_nginx;
  test::FaultServer m_faults{m_nginx.Root()};
  test::TempDir m_dir;
  std::unique_ptr<test::TempDir> m_shm;
  test::TempDir m_outputs;
  std::string m_install;
  std::string m_pristine;
  std::string m_url;
  std::string m_heldUrl;
  Snapshot m_old;
  Snapshot m_new;
};

TEST_F(AtomicKillE2E, KilledAnywhereTheInstallationIsWhollyOldOrWhollyNew) {
  struct Moment {
    std::string what;
    std::function<bool()> reached;
    std::chrono::microseconds after{0};  // spun after the moment came, before the kill
    // From the fault server, which holds one download the commit needs until the updater
    // goes: the kill lands before the journal, whoever is faster.
    bool held = false;
  };
  std::vector<Moment> moments;
  moments.push_back({"at once", [] { return true; }, {}, true});
  // Up to nearly every download and link of the update waiting (the held one half written).
  for (const size_t waiting : {1, 25, 50, 100, 150, 200, 250, 300, kFiles + kAdded + 2}) {
    moments.push_back({std::to_string(waiting) + " downloads waiting",
                       [this, waiting] { return CountTemporaryFiles(m_install) >= waiting; }, {},
                       true});
  }
  // The moves take some milliseconds (a rename each and two syncs of the file system): the
  // kills after the journal appears are spread over them.
  for (const int round : {1, 2}) {
    for (const int micros : {0, 0, 100, 200, 300, 500, 700, 1000, 1500, 2000, 3000, 4000, 6000,
                             8000, 12000, 20000}) {
      moments.push_back({"journal + " + std::to_string(micros) + " us, round " + std::to_string(round),
                         [this] { return Exists(m_install + kJournal); },
                         std::chrono::microseconds(micros)});
    }
  }
  for (int i = 0; i < 3; ++i) {
    moments.push_back({"version recorded", [this] {
                         return ReadFile(m_install + "version.ini").find("2.0") != std::string::npos;
                       }});
  }

  std::map<std::string, int> phases;
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    Reset();
    test::Process updater(Argv("--apply", moment.held), false, {}, true);
    ASSERT_TRUE(updater.Started());
    // Watch until the moment comes or the updater ends by itself.
    const auto limit = std::chrono::steady_clock::now() + kWatchBound;
    bool ended = false;
    while (!moment.reached()) {
      if (updater.Wait(0ms) != -1) {
        ended = true;
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the moment never came";
      // The updater needs the machine's cores more than the watch does.
      std::this_thread::sleep_for(50us);
    }
    if (!ended) {
      const auto spin = std::chrono::steady_clock::now() + moment.after;
      while (std::chrono::steady_clock::now() < spin) {
      }
      ASSERT_EQ(kill(updater.Pid(), SIGKILL), 0);
      ASSERT_NE(updater.Wait(30s), -1);
    }
    // Where it landed, by what it left.
    const bool journal = Exists(m_install + kJournal);
    const bool recorded = ReadFile(m_install + "version.ini").find("2.0") != std::string::npos;
    const std::string phase = ended      ? "ended before the kill"
                              : journal  ? "during the moves"
                              : recorded ? "after the record"
                                         : "before the journal";
    ++phases[phase];
    if (moment.held) {
      EXPECT_EQ(phase, "before the journal");
    }
    ExpectWholeAndThenUpdated(phase);
  }
  std::string summary = "kill points: " + std::to_string(moments.size());
  int counted = 0;
  for (const auto& [phase, count] : phases) {
    summary += "; " + phase + ": " + std::to_string(count);
    counted += count;
  }
  std::printf("%s\n", summary.c_str());
  RecordProperty("phases", summary);
  EXPECT_EQ(counted, static_cast<int>(moments.size()));
}

// The same promise at exact steps, where a watch from outside lands only by luck: strace kills
// the updater (SIGKILL) as it makes the n-th call of one kind to the file system, before the
// call is made. Between making a temporary file and marking it as the updater's, for one: a
// leftover without the mark was taken for the user's file and blocked every later update.
TEST_F(AtomicKillE2E, KilledAtAnExactStepTheNextRunCompletes) {
  {
    test::Process probe({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, false, {}, true);
    if (!probe.Started() || probe.ExitCode(30s) != 0) {
      GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    }
  }
  struct Step {
    const char* call;
    int nth;
  };
  // Marks, links and renames of temporary files; the syncs of the waiting files before the
  // journal (strace counts each thread's calls apart, and the files are synced on several
  // threads: the 5th and 40th of one of them); the permissions a file gets before it moves.
  const Step steps[] = {{"fsetxattr", 1}, {"fsetxattr", 2}, {"fsetxattr", 200}, {"linkat", 1},
                        {"linkat", 150},  {"fchmod", 1},    {"fchmod", 300},    {"fsync", 1},
                        {"fsync", 5},     {"fsync", 40},    {"renameat", 1},    {"renameat", 100},
                        {"rename", 1},    {"rename", 2},    {"unlinkat", 1},    {"symlinkat", 1}};
  int reached = 0;
  std::string notReached;
  for (const Step& step : steps) {
    const std::string what = std::string(step.call) + " #" + std::to_string(step.nth);
    SCOPED_TRACE(what);
    Reset();
    std::vector<std::string> argv{"strace", "-f", "-qq", "-o", "/dev/null",
                                  "-e", std::string("trace=") + step.call, "-e",
                                  std::string("inject=") + step.call +
                                      ":signal=KILL:when=" + std::to_string(step.nth)};
    for (const std::string& part : Argv("--apply")) argv.push_back(part);
    test::Process updater(argv, false, {}, true);
    ASSERT_TRUE(updater.Started());
    const int code = updater.ExitCode(120s);
    ASSERT_NE(code, -1) << "the traced updater did not end";
    // A step the update makes fewer than n times lets it end by itself.
    reached += code == 0 ? 0 : 1;
    if (code == 0) notReached += " " + what;
    ExpectWholeAndThenUpdated(what + (code == 0 ? " (not reached)" : " (killed)"));
  }
  std::printf("steps killed at: %d of %zu; not reached:%s\n", reached, std::size(steps),
              notReached.c_str());
  // The table names steps the update makes: most of them are reached.
  EXPECT_GE(reached, static_cast<int>(std::size(steps)) - 2);
}

// A rollback is all or nothing too: killed at an exact step of putting the kept version back
// (a restore, a removal of what 2.0 added, the journal, a sync, version.ini, the store going),
// the installation is wholly 2.0 with its store, or, once the journal is written, wholly 1.0
// after the next start; either way a rollback then ends at 1.0 or has nothing left to do.
TEST_F(AtomicKillE2E, KilledDuringARollbackTheNextStartLeavesItWhole) {
  {
    test::Process probe({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, false, {}, true);
    if (!probe.Started() || probe.ExitCode(30s) != 0) {
      GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    }
  }
  struct Step {
    const char* call;
    int nth;
  };
  const Step steps[] = {{"renameat", 1}, {"renameat", 150}, {"renameat", 300}, {"unlinkat", 1},
                        {"unlinkat", 8},  {"unlinkat", 200}, {"fsync", 1},      {"fsync", 3},
                        {"rename", 1},    {"rename", 2},     {"getdents64", 2}};
  int reached = 0;
  for (const Step& step : steps) {
    const std::string what = std::string(step.call) + " #" + std::to_string(step.nth);
    SCOPED_TRACE(what);
    Reset();
    test::Process update(Argv("--apply"), false, {}, true);
    ASSERT_TRUE(update.Started());
    ASSERT_EQ(update.ExitCode(120s), 0);
    ASSERT_EQ(Judge(), "new");
    std::vector<std::string> argv{"strace", "-f", "-qq", "-o", "/dev/null",
                                  "-e", std::string("trace=") + step.call, "-e",
                                  std::string("inject=") + step.call +
                                      ":signal=KILL:when=" + std::to_string(step.nth)};
    for (const std::string& part :
         {std::string("env"), std::string("-u"), std::string("DISPLAY"),
          "XDG_STATE_HOME=" + m_outputs.Path() + "/state", "XDG_RUNTIME_DIR=" + m_outputs.Path(),
          std::string(VELQUIN_BINARY_DIR "/velquin-update"), std::string("--rollback"),
          "--path=" + m_install}) {
      argv.push_back(part);
    }
    test::Process rollback(argv, false, {}, true);
    ASSERT_TRUE(rollback.Started());
    const int code = rollback.ExitCode(120s);
    ASSERT_NE(code, -1) << "the traced rollback did not end";
    reached += code == 0 ? 0 : 1;
    const bool journal = Exists(m_install + kJournal);
    if (!journal) {
      const std::string whole = Judge();
      EXPECT_TRUE(whole == "old" || whole == "new") << whole;
    }
    // Every other step the next start is the rollback asked for again: it finishes what was
    // cut short, or does it all, and says it rolled back either way; one that the kill caught
    // after it had ended has nothing left to do.
    if ((&step - steps) % 2 == 1) {
      const bool done = !journal && Judge() == "old";
      const test::HeadlessRun again =
          test::RunHeadlessUpdater(m_outputs.Path(), {"--rollback", "--path=" + m_install}, 60s);
      EXPECT_EQ(again.exitCode, done ? 3 : 0) << again.err << test::HeadlessLog(m_outputs.Path());
      EXPECT_NE(again.err.find(done ? "nothing was rolled back" : "rolled back to version 1.0"),
                std::string::npos)
          << again.err;
      EXPECT_EQ(Judge(), "old");
      EXPECT_FALSE(Exists(m_install + kJournal));
      continue;
    }
    // The next start (a check finishes a journal it finds) leaves it whole; one that found a
    // journal leaves it at 1.0, since the rollback was decided.
    const test::HeadlessRun check = test::RunHeadlessUpdater(
        m_outputs.Path(), {"--check", "--url=" + m_url, "--path=" + m_install, "--exe=run.sh"}, 60s);
    EXPECT_TRUE(check.exitCode == 0 || check.exitCode == 10) << check.err;
    const std::string verdict = Judge();
    EXPECT_TRUE(verdict == "old" || verdict == "new") << verdict;
    if (journal) {
      EXPECT_EQ(verdict, "old");
    }
    // A rollback now ends at 1.0, or finds nothing left to do there.
    const test::HeadlessRun again =
        test::RunHeadlessUpdater(m_outputs.Path(), {"--rollback", "--path=" + m_install}, 60s);
    EXPECT_EQ(again.exitCode, verdict == "new" ? 0 : 3) << again.err;
    EXPECT_EQ(Judge(), "old");
    EXPECT_FALSE(Exists(m_install + kJournal));
  }
  std::printf("rollback steps killed at: %d of %zu\n", reached, std::size(steps));
  EXPECT_GE(reached, static_cast<int>(std::size(steps)) - 2);
}

}  // namespace
}  // namespace velquin
