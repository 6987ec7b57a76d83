// Downloads kept across runs: a run that ends with a file cut short (its retries used up, or the
// session stopped) leaves the bytes and their record beside the file, and the next run asks
// only for the rest when the server's validator still matches; anything the next run cannot
// trust or no longer needs is removed. Headless sessions (a small recording sink) against the
// fault server, whose log says which ranges were asked for and how many bytes went out, and
// nginx.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Digest.h"
#include "support/Process.h"
#include "support/RecordedLines.h"
#include "support/Release.h"
#include "support/Servers.h"
#include "support/SiteFixture.h"
#include "support/UpdateInvariant.h"
#include "transfer/CurlLooper.h"
#include "update/UpdateSession.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;
using test::ServedFile;

// Hears how a run ends, and the detail of each error; any thread.
class EndSink : public ISessionSink, public test::RecordedLines {
 public:
  void OnOffer(const Offer&) override { Add("offer"); }
  void OnError(const SessionError& error) override {
    AddDetail(error.detail);
    Add("error");
  }
  void OnFileDone(const std::shared_ptr<ManifestEntry>&, bool) override {}
  void OnPlanned(const UpdatePlan& plan) override {
    {
      std::lock_guard lock(m_planMutex);
      m_plan = plan;
    }
    Add("planned");
  }
  void OnFinished() override { Add("finished"); }
  UpdatePlan Plan() const {
    std::lock_guard lock(m_planMutex);
    return m_plan;
  }

 private:
  mutable std::mutex m_planMutex;
  UpdatePlan m_plan;  // guarded by m_planMutex
  void OnIncomplete() override { Add("incomplete"); }
};

// 300000 bytes in numbered lines: a byte out of place shows in the digest.
std::string BigBytes(const std::string& tag = "big") {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += tag + " line " + std::to_string(i) + "\n";
  big.resize(300000);
  return big;
}

// Public: the tables' steps reach the fixture through a reference.
class ResumeTest : public test::SiteFixture {
 public:
  static void SetUpTestSuite() {
    // Tries 10, 30 and 90 ms apart, so that a file cut for good gives up at once.
    setenv("VELQUIN_RETRY_UNIT_MS", "10", 0);
    SiteFixture::SetUpTestSuite();
    s_faults = new test::FaultServer(s_nginx->Root());
  }
  static void TearDownTestSuite() {
    delete s_faults;
    s_faults = nullptr;
    SiteFixture::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    ASSERT_TRUE(s_faults->Ok()) << "the fault server did not start";
    m_install = m_dir.Path() + "/app/";
    m_outside = m_dir.Path() + "/outside/";
    fs::create_directories(m_install);
    fs::create_directories(m_outside);
    NewSite();
  }

  void NewSite() {
    NextSite("resume");
    for (const char* name : {"big.bin", "bad.bin"}) {
      for (const char* suffix : {"", ".bak", ".bak.resume"}) {
        fs::remove(m_install + name + suffix);
      }
    }
    WriteVersionIni("1.0");
  }
  std::string FaultUrl(const std::string& fault) const {
    return s_faults->Url() + "/all/" + fault + "/" + m_site + "/";
  }
  void Publish(const std::vector<ServedFile>& files) {
    test::PublishRelease(SiteDir(), "2.0", files, "", "n");
  }

  // One run of the updater's session through `url`, with an engine of its own: "finished",
  // "incomplete", or "" when it did not end within the bound.
  std::string Run(const std::string& url) {
    CurlLooper looper;
    if (!looper.Start()) return "no engine";
    EndSink sink;
    std::string end;
    {
      UpdateSession session(looper, sink, UpdateSession::Options{url, m_install, "run"});
      session.FetchManifest();
      if (sink.WaitForAny({"offer"}, 20s).empty()) return "no offer";
      if (!session.StartUpdate()) return "not started";
      end = sink.WaitForAny({"finished", "incomplete"}, 40s);
    }
    looper.Stop();
    return end;
  }

  // What a check through `url` finds to fetch (the session's CheckUpdate, as --check runs
  // it); nullopt when it did not plan within the bound.
  std::optional<UpdatePlan> Check(const std::string& url) {
    CurlLooper looper;
    if (!looper.Start()) return std::nullopt;
    EndSink sink;
    std::optional<UpdatePlan> plan;
    {
      UpdateSession session(looper, sink, UpdateSession::Options{url, m_install, "run"});
      session.FetchManifest();
      if (!sink.WaitForAny({"offer"}, 20s).empty()) {
        session.CheckUpdate();
        if (!sink.WaitForAny({"planned"}, 20s).empty()) plan = sink.Plan();
      }
    }
    looper.Stop();
    return plan;
  }

  // The responses for big.bin through `fault` (its path holds the site), waiting at most a
  // few seconds for the last to be logged: the server logs a response once it has sent it.
  std::vector<test::FaultServer::Served> ServedBig(const std::string& fault, long long bytes,
                                                   const std::string& name = "big.bin") {
    const std::string part = "/" + fault + "/" + m_site + "/2.0/" + name;
    std::vector<test::FaultServer::Served> served;
    for (const auto until = std::chrono::steady_clock::now() + 10s;;) {
      served = s_faults->ServedFor(part);
      long long sent = 0;
      for (const auto& one : served) sent += one.bytes;
      if (sent >= bytes || std::chrono::steady_clock::now() >= until) return served;
      std::this_thread::sleep_for(50ms);
    }
  }
  static long long Sent(const std::vector<test::FaultServer::Served>& served) {
    long long sent = 0;
    for (const auto& one : served) sent += one.bytes;
    return sent;
  }

  // The record a kept download of big.bin (300000 bytes of `big`) would have.
  std::string RecordText(const std::string& big, const std::string& validator,
                         const std::string& boot, const std::string& synced,
                         const std::string& name = "big.bin") const {
    return "velquin partial download 1\nname " + name + "\nmd5 " + test::Md5HexOfBytes(big) +
           "\nsha256 \nsize " + std::to_string(big.size()) + "\nvalidator " + validator +
           "\nboot " + boot + "\nsynced " + synced + "\n";
  }
  // The validator the fault server answers for a file of the site.
  std::string FaultETag(const std::string& name) const {
    struct stat info {};
    if (stat((SiteDir() + "2.0/" + name).c_str(), &info) != 0) return "\"none\"";
    const long long ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL +
                         info.st_mtim.tv_nsec;
    char text[64];
    std::snprintf(text, sizeof text, "\"%llx-%llx\"", ns, static_cast<long long>(info.st_size));
    return text;
  }
  // Changes one line of the kept record.
  void SetRecordLine(const std::string& key, const std::string& value) {
    std::string text = ReadFile(m_install + "big.bin.bak.resume");
    const size_t at = text.find("\n" + key + " ");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, key + " " + value);
    test::WriteFile(m_install + "big.bin.bak.resume", text);
  }
  // The file's size; 0 when it is missing.
  static uint64_t SizeOf(const std::string& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
  }
  bool NoLeftovers(const std::string& name = "big.bin") const {
    return !fs::exists(fs::symlink_status(m_install + name + ".bak")) &&
           !fs::exists(fs::symlink_status(m_install + name + ".bak.resume"));
  }

  static inline test::FaultServer* s_faults = nullptr;
  std::string m_outside;
};

// The first run's server cuts big.bin at byte 120000 for good: that run ends incomplete and
// keeps the bytes. The second run asks for the rest with the kept validator and transfers
// only the missing bytes, or, where the validator no longer holds, the whole file; after a
// power cut (another boot) only the synced bytes count.
TEST_F(ResumeTest, ACutDownloadIsContinuedByTheNextRun) {
  const std::string big = BigBytes();
  const struct {
    std::string name;
    std::function<void(ResumeTest&)> between;  // what happens between the two runs
    long long sent;                            // bytes of big.bin the second run got
    int status;                                // of the second run's first response
  } cases[] = {
      {"ValidatorStillMatches", [](ResumeTest&) {}, 180000, 206},
      {"FileTouchedOnTheServer",
       [](ResumeTest& t) {
         const std::string path = t.SiteDir() + "2.0/big.bin";
         fs::last_write_time(path, fs::last_write_time(path) + 10s);
       },
       300000, 200},
      // Bytes beyond the synced ones after a restart may be garbage: they go.
      {"AfterAPowerCutOnlySyncedBytesCount",
       [](ResumeTest& t) {
         t.SetRecordLine("boot", "another-boot");
         std::ofstream(t.m_install + "big.bin.bak", std::ios::app) << std::string(5000, '\0');
       },
       180000, 206},
      // A record may claim more than was written: the partial's own length bounds it.
      {"ARecordClaimingMoreThanThePartialHolds",
       [](ResumeTest& t) {
         t.SetRecordLine("boot", "another-boot");
         t.SetRecordLine("synced", "9999999999999999999");
       },
       180000, 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSite();
    Publish({{"a.txt", "new a"}, {"big.bin", big}});
    ASSERT_EQ(Run(FaultUrl("cutat-120000")), "incomplete");
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a");
    EXPECT_EQ(ReadFile(m_install + "big.bin.bak"), big.substr(0, 120000));
    const std::string record = ReadFile(m_install + "big.bin.bak.resume");
    EXPECT_NE(record.find("\nsynced 120000\n"), std::string::npos) << record;
    EXPECT_NE(record.find("\nvalidator " + FaultETag("big.bin") + "\n"), std::string::npos)
        << record;
    c.between(*this);
    // A check counts the kept bytes the next download continues as not to be fetched (the
    // server's answer to the range is not known yet), and changes nothing.
    const std::optional<UpdatePlan> plan = Check(FaultUrl("ranges"));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->files, 1u);
    EXPECT_EQ(plan->bytes, 180000u);
    ASSERT_EQ(plan->fetched.size(), 1u);
    EXPECT_EQ(plan->fetched[0].name, "big.bin");
    EXPECT_EQ(plan->fetched[0].bytes, 180000u);
    EXPECT_TRUE(fs::exists(m_install + "big.bin.bak.resume"));
    ASSERT_EQ(Run(FaultUrl("ranges")), "finished");
    EXPECT_EQ(test::Md5HexOfFile(m_install + "big.bin"), test::Md5HexOfBytes(big));
    EXPECT_TRUE(NoLeftovers());
    const auto served = ServedBig("ranges", c.sent);
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served.front().range, "bytes=120000-");
    EXPECT_EQ(served.front().status, c.status);
    EXPECT_EQ(Sent(served), c.sent);
  }
}

// Kept bytes that do not make the listed file, whether they were spoiled on the disk or the
// server changed the file under the same validator: the continued download fails its digest,
// and the same run fetches the file again from its first byte, once, and completes (it once
// failed the whole run, and only the next run succeeded).
TEST_F(ResumeTest, KeptBytesThatDoNotMakeTheFileAreFetchedAgainInTheSameRun) {
  const std::string big = BigBytes();
  const std::string other = BigBytes("BIG");
  const struct {
    std::string name;
    bool serverChanged;  // the first run's server had other bytes under the same validator
  } cases[] = {{"KeptBytesSpoiled", false}, {"ServerChangedTheFileUnderTheSameValidator", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSite();
    Publish({{"a.txt", "new a"}, {"big.bin", big}});
    const std::string served = SiteDir() + "2.0/big.bin";
    const auto stamp = fs::last_write_time(served);
    if (c.serverChanged) {
      test::WriteFile(served, other);
      fs::last_write_time(served, stamp);
    }
    ASSERT_EQ(Run(FaultUrl("cutat-120000")), "incomplete");
    ASSERT_TRUE(fs::exists(m_install + "big.bin.bak.resume"));
    if (c.serverChanged) {
      test::WriteFile(served, big);
      fs::last_write_time(served, stamp);
    } else {
      test::WriteFile(m_install + "big.bin.bak", std::string(120000, 'x'));
    }
    ASSERT_EQ(Run(FaultUrl("ranges")), "finished");
    EXPECT_EQ(test::Md5HexOfFile(m_install + "big.bin"), test::Md5HexOfBytes(big));
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
    EXPECT_TRUE(NoLeftovers());
    const auto sent = ServedBig("ranges", 180000 + 300000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].range, "bytes=120000-");
    EXPECT_EQ(sent[0].status, 206);
    EXPECT_EQ(sent[1].range, "-");
    EXPECT_EQ(sent[1].status, 200);
    EXPECT_EQ(Sent(sent), 180000 + 300000);
  }
}

// A session stopped while a file arrives (the window closed) keeps what arrived, and the next
// run continues it: through the fault server (a body that pauses half-way) and through nginx
// (a location that sends 200 KB/s), whose log shows the second run's request.
TEST_F(ResumeTest, ASessionStoppedMidFileKeepsItsBytes) {
  const std::string big = BigBytes("stop");
  const struct {
    std::string name;
    bool nginx;
  } cases[] = {{"FaultServer", false}, {"Nginx", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSite();
    if (c.nginx) m_site = "slow-" + m_site;
    Publish({{"bad.bin", big}});
    const std::string url = c.nginx ? s_nginx->HttpUrl() + "/" + m_site + "/"
                                    : s_faults->Url() + "/bad/stallmid-20/" + m_site + "/";
    {
      CurlLooper looper;
      ASSERT_TRUE(looper.Start());
      EndSink sink;
      UpdateSession session(looper, sink, UpdateSession::Options{url, m_install, "run"});
      session.FetchManifest();
      ASSERT_FALSE(sink.WaitForAny({"offer"}, 20s).empty());
      ASSERT_TRUE(session.StartUpdate());
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (SizeOf(m_install + "bad.bin.bak") < 100000 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_GE(SizeOf(m_install + "bad.bin.bak"), 100000u);
      session.Close();
      looper.Stop();
    }
    const uint64_t kept = fs::file_size(m_install + "bad.bin.bak");
    ASSERT_LT(kept, big.size());
    EXPECT_EQ(ReadFile(m_install + "bad.bin.bak"), big.substr(0, kept));
    EXPECT_NE(ReadFile(m_install + "bad.bin.bak.resume").find("\nsynced " + std::to_string(kept) + "\n"),
              std::string::npos);
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    ASSERT_EQ(Run(c.nginx ? url : FaultUrl("ranges")), "finished");
    EXPECT_EQ(test::Md5HexOfFile(m_install + "bad.bin"), test::Md5HexOfBytes(big));
    EXPECT_TRUE(NoLeftovers("bad.bin"));
    if (!c.nginx) {
      const auto served = ServedBig("ranges", static_cast<long long>(big.size() - kept), "bad.bin");
      ASSERT_EQ(served.size(), 1u);
      EXPECT_EQ(served.front().range, "bytes=" + std::to_string(kept) + "-");
      EXPECT_EQ(Sent(served), static_cast<long long>(big.size() - kept));
    }
  }
}

// What an earlier run kept but the next no longer needs is removed: the entry's hash changed
// (the file starts over), the installed file is current already, the entry is now a link.
// A check alone changes nothing.
TEST_F(ResumeTest, ALeftoverNoLongerNeededIsRemoved) {
  const std::string big = BigBytes();
  const std::string other = BigBytes("other");
  const struct {
    std::string name;
    std::function<void(ResumeTest&)> between;
    long long sent;  // bytes of big.bin the second run got
  } cases[] = {
      {"HashChanged", [&](ResumeTest& t) { t.Publish({{"a.txt", "new a"}, {"big.bin", other}}); },
       300000},
      {"InstalledFileIsCurrent",
       [&](ResumeTest& t) { test::WriteFile(t.m_install + "big.bin", big); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSite();
    Publish({{"a.txt", "new a"}, {"big.bin", big}});
    ASSERT_EQ(Run(FaultUrl("cutat-120000")), "incomplete");
    ASSERT_TRUE(fs::exists(m_install + "big.bin.bak.resume"));
    c.between(*this);
    // A check plans and changes nothing, leftovers included.
    {
      CurlLooper looper;
      ASSERT_TRUE(looper.Start());
      EndSink sink;
      UpdateSession session(looper, sink, UpdateSession::Options{FaultUrl("ranges"), m_install, "run"});
      session.FetchManifest();
      ASSERT_FALSE(sink.WaitForAny({"offer"}, 20s).empty());
      ASSERT_TRUE(session.CheckUpdate());
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!session.IsWorkerDone() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(session.IsWorkerDone());
      session.Close();
      looper.Stop();
    }
    EXPECT_TRUE(fs::exists(m_install + "big.bin.bak.resume"));
    EXPECT_TRUE(fs::exists(m_install + "big.bin.bak"));
    ASSERT_EQ(Run(FaultUrl("ranges")), "finished");
    EXPECT_TRUE(NoLeftovers());
    EXPECT_EQ(test::Md5HexOfFile(m_install + "big.bin"),
              test::Md5HexOfBytes(c.name == "HashChanged" ? other : big));
    const auto served = ServedBig("ranges", c.sent);
    EXPECT_EQ(Sent(served), c.sent);
    for (const auto& one : served) EXPECT_EQ(one.range, "-") << "a changed file is not continued";
  }
  // A file kept for an entry that is a link now.
  NewSite();
  test::WriteFile(m_install + "linked.bak", "kept bytes");
  test::WriteFile(m_install + "linked.bak.resume", RecordText(big, "\"v\"", "b", "10", "linked"));
  test::PublishRelease(SiteDir(), "2.0", {}, "", "n");
  std::string xml = ReadFile(SiteDir() + "version.xml");
  // (The helper writes files only; a link entry is added by hand.)
  const size_t files = xml.find("</Files>");
  ASSERT_NE(files, std::string::npos) << xml;
  xml.insert(files, "<File name=\"linked\" link=\"a.txt\"/>");
  test::WriteFile(SiteDir() + "version.xml", xml);
  ASSERT_EQ(Run(FaultUrl("ranges")), "finished");
  EXPECT_TRUE(fs::is_symlink(m_install + "linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_install + "linked.bak")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_install + "linked.bak.resume")));
}

// A kept download of a file the new release no longer writes, dropped from its list or
// listed in its Removed, at the top or deeper down, goes with its record (it once stayed for
// ever: only the listed names were looked at). A file that merely ends like a record, and a
// record that names another file, are not the update's and stay.
TEST_F(ResumeTest, ALeftoverOfAFileTheReleaseNoLongerListsIsRemoved) {
  const std::string big = BigBytes();
  for (const bool listedAsRemoved : {false, true}) {
    SCOPED_TRACE(listedAsRemoved ? "ListedInRemoved" : "DroppedFromTheList");
    NewSite();
    Publish({{"a.txt", "new a"}, {"big.bin", big}});
    ASSERT_EQ(Run(FaultUrl("cutat-120000")), "incomplete");
    ASSERT_TRUE(fs::exists(m_install + "big.bin.bak.resume"));
    test::WriteFile(m_install + "deep/er/old.bin.bak", "kept");
    test::WriteFile(m_install + "deep/er/old.bin.bak.resume",
                    RecordText(big, "\"v\"", "b", "4", "deep/er/old.bin"));
    test::WriteFile(m_install + "notes.bak.resume", "the user's own notes");
    test::WriteFile(m_install + "mine.bak", "mine");
    const std::string foreign = RecordText(big, "\"v\"", "b", "4", "elsewhere/mine");
    test::WriteFile(m_install + "mine.bak.resume", foreign);
    test::PublishRelease(SiteDir(), "2.0", {{"a.txt", "new a"}}, "", "n");
    if (listedAsRemoved) {
      std::string xml = ReadFile(SiteDir() + "version.xml");
      xml.insert(xml.rfind("</Update>"),
                 "<Removed><File name=\"big.bin\" hash=\"" + test::Md5HexOfBytes(big) +
                     "\"/><File name=\"deep/er/old.bin\" hash=\"" + test::Md5HexOfBytes("old") +
                     "\"/></Removed>");
      test::WriteFile(SiteDir() + "version.xml", xml);
    }
    ASSERT_EQ(Run(FaultUrl("ranges")), "finished");
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
    EXPECT_TRUE(NoLeftovers());
    EXPECT_TRUE(NoLeftovers("deep/er/old.bin"));
    EXPECT_EQ(ReadFile(m_install + "notes.bak.resume"), "the user's own notes");
    EXPECT_EQ(ReadFile(m_install + "mine.bak"), "mine");
    EXPECT_EQ(ReadFile(m_install + "mine.bak.resume"), foreign);
    for (const char* name : {"notes.bak.resume", "mine.bak", "mine.bak.resume", "deep"}) {
      fs::remove_all(m_install + name);
    }
  }
}

// Whatever is found under the record's name, the update completes, the file starts over, nothing
// outside the install directory is read through or changed, and what is not a usable record
// goes with the bytes it would describe. A directory is left where it is (it is nobody's
// record, and only files are removed).
TEST_F(ResumeTest, AnUnusableLeftoverIsHandledSafely) {
  const std::string big = BigBytes();
  const std::string outsideRecord = m_outside + "record";
  const std::string victim = m_outside + "victim.bin";
  const struct {
    std::string name;
    std::function<void(ResumeTest&, const std::string& record)> plant;
    bool recordStays;
  } cases[] = {
      {"Garbage",
       [](ResumeTest& t, const std::string&) {
         test::WriteFile(t.m_install + "big.bin.bak", "part");
         test::WriteFile(t.m_install + "big.bin.bak.resume", std::string("\0\xff junk\n", 8));
       },
       false},
      {"AMegabyteLong",
       [](ResumeTest& t, const std::string& record) {
         test::WriteFile(t.m_install + "big.bin.bak", "part");
         test::WriteFile(t.m_install + "big.bin.bak.resume", record + std::string(1 << 20, '\n'));
       },
       false},
      {"HugeNumbers",
       [&](ResumeTest& t, const std::string&) {
         test::WriteFile(t.m_install + "big.bin.bak", big.substr(0, 1000));
         test::WriteFile(t.m_install + "big.bin.bak.resume",
                         "velquin partial download 1\nname big.bin\nmd5 " +
                             test::Md5HexOfBytes(big) + "\nsha256 \nsize 99999999999999999999999" +
                             "\nvalidator \"v\"\nboot b\nsynced 1\n");
       },
       false},
      {"ForAnotherEntry",
       [&](ResumeTest& t, const std::string&) {
         test::WriteFile(t.m_install + "big.bin.bak", big.substr(0, 1000));
         test::WriteFile(t.m_install + "big.bin.bak.resume",
                         t.RecordText(big, t.FaultETag("big.bin"), "b", "1000", "other.bin"));
       },
       false},
      {"ALinkInPlaceOfTheRecord",
       [&](ResumeTest& t, const std::string& record) {
         test::WriteFile(t.m_install + "big.bin.bak", big.substr(0, 1000));
         test::WriteFile(outsideRecord, record);
         fs::create_symlink(outsideRecord, t.m_install + "big.bin.bak.resume");
       },
       false},
      {"AFifoInPlaceOfTheRecord",
       [](ResumeTest& t, const std::string&) {
         ASSERT_EQ(mkfifo((t.m_install + "big.bin.bak.resume").c_str(), 0600), 0);
       },
       false},
      {"ALinkInPlaceOfThePartial",
       [&](ResumeTest& t, const std::string& record) {
         test::WriteFile(victim, big.substr(0, 1000));
         fs::create_symlink(victim, t.m_install + "big.bin.bak");
         test::WriteFile(t.m_install + "big.bin.bak.resume", record);
       },
       false},
      {"APartialWithASecondNameOutside",
       [&](ResumeTest& t, const std::string& record) {
         test::WriteFile(victim, big.substr(0, 1000));
         fs::create_hard_link(victim, t.m_install + "big.bin.bak");
         test::WriteFile(t.m_install + "big.bin.bak.resume", record);
       },
       false},
      {"ADirectoryInPlaceOfTheRecord",
       [](ResumeTest& t, const std::string&) {
         fs::create_directories(t.m_install + "big.bin.bak.resume/inside");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSite();
    fs::remove_all(m_outside);
    fs::create_directories(m_outside);
    test::WriteFile(m_outside + "keep.txt", "keep");
    Publish({{"big.bin", big}});
    // A record that would be taken, were it where it belongs.
    const std::string record = RecordText(big, FaultETag("big.bin"), "b", "1000");
    c.plant(*this, record);
    const std::string victimBefore = fs::exists(victim) ? ReadFile(victim) : "";
    ASSERT_EQ(Run(FaultUrl("ranges")), "finished");
    EXPECT_EQ(test::Md5HexOfFile(m_install + "big.bin"), test::Md5HexOfBytes(big));
    const auto served = ServedBig("ranges", 300000);
    EXPECT_EQ(Sent(served), 300000);
    for (const auto& one : served) EXPECT_EQ(one.range, "-");
    EXPECT_EQ(ReadFile(m_outside + "keep.txt"), "keep");
    if (fs::exists(outsideRecord)) {
      EXPECT_EQ(ReadFile(outsideRecord), record);
    }
    if (!victimBefore.empty()) {
      EXPECT_EQ(ReadFile(victim), victimBefore);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_install + "big.bin.bak")));
    EXPECT_EQ(fs::exists(fs::symlink_status(m_install + "big.bin.bak.resume")), c.recordStays);
    fs::remove_all(m_install + "big.bin.bak.resume");
  }
}

// An entry whose file would be another entry's record is refused, in either order, as one
// whose file would be another's temporary file is.
TEST_F(ResumeTest, AnEntryCannotBeAnotherEntrysRecord) {
  for (const bool recordFirst : {false, true}) {
    SCOPED_TRACE(recordFirst ? "record first" : "file first");
    NewSite();
    fs::remove(m_install + "x.bin");
    fs::remove(m_install + "x.bin.bak.resume");
    std::vector<ServedFile> files = {{"x.bin", "x"}, {"x.bin.bak.resume", "not a record"}};
    if (recordFirst) std::swap(files[0], files[1]);
    Publish(files);
    ASSERT_EQ(Run(FaultUrl("ranges")), "incomplete");
    const std::string refused = recordFirst ? "x.bin" : "x.bin.bak.resume";
    EXPECT_EQ(ReadFile(m_install + files[0].name), files[0].bytes);
    EXPECT_FALSE(fs::exists(m_install + files[1].name)) << refused << " was installed";
  }
}

}  // namespace
}  // namespace velquin
