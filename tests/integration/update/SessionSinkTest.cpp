// The update session with no face at all: a recording sink hears its reports, against a real
// nginx and the real transfer engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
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

// Records every report as one line of text; any thread.
class RecordingSink : public ISessionSink, public test::RecordedLines {
 public:
  void OnOffer(const Offer& offer) override {
    Add("offer " + offer.localVersion + " -> " + offer.version + " notes=" + offer.notes);
  }
  void OnError(const SessionError& error) override {
    AddDetail(error.detail);
    Add("error " + std::to_string(static_cast<int>(error.kind)) + " " + std::to_string(error.code));
  }
  void OnFileDone(const std::shared_ptr<ManifestEntry>& entry, bool downloaded) override {
    Add(std::string(downloaded ? "downloaded " : "current ") + (entry ? entry->name : "(repeat)"));
  }
  void OnPlanned(const UpdatePlan& plan) override {
    Add("planned " + std::to_string(plan.files) + " " + std::to_string(plan.bytes));
  }
  void OnFinished() override { Add("finished"); }
  void OnIncomplete() override { Add("incomplete"); }
};

class SessionSinkTest : public test::SiteFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    m_install = m_dir.Path() + "/app/";
    NextSite("sink");
    WriteVersionIni("1.0");
    ASSERT_TRUE(m_looper.Start());
  }
  void TearDown() override { m_looper.Stop(); }

  // Version 2.0 with these files.
  void Publish(const std::vector<test::ServedFile>& files) { test::PublishRelease(SiteDir(), "2.0", files, "", "n"); }

  std::unique_ptr<UpdateSession> Open(RecordingSink& sink, const std::string& url = "") {
    auto session = std::make_unique<UpdateSession>(
        m_looper, sink, UpdateSession::Options{url.empty() ? SiteUrl() : url, m_install, "run"});
    session->FetchManifest();
    return session;
  }

  CurlLooper m_looper;
};

TEST_F(SessionSinkTest, AWholeUpdateReportsEachFileThenRecordsTheVersion) {
  test::WriteFile(m_install + "same.txt", "same");
  Publish({{"same.txt", "same"}, {"a.txt", "new a"}, {"dir/b.txt", "new b"}});
  RecordingSink sink;
  auto session = Open(sink);
  ASSERT_TRUE(sink.WaitFor("offer 1.0 -> 2.0 notes=n"));
  ASSERT_TRUE(session->StartUpdate());
  ASSERT_TRUE(sink.WaitFor("finished"));
  std::vector<std::string> lines = sink.Lines();
  // The offer comes first and the end last; the files in between in any order.
  EXPECT_EQ(lines.front(), "offer 1.0 -> 2.0 notes=n");
  EXPECT_EQ(lines.back(), "finished");
  std::sort(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"offer 1.0 -> 2.0 notes=n", "current same.txt",
                                             "downloaded a.txt", "downloaded dir/b.txt",
                                             "planned 2 10", "finished"}));
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
  EXPECT_EQ(session->Progress()->Count(), 2u);
  EXPECT_FALSE(session->StartUpdate()) << "an update starts once";
}

TEST_F(SessionSinkTest, FailuresAreReportedWithTheirDetailAndTheUpdateEndsIncomplete) {
  struct Case {
    std::string name;
    std::function<void(SessionSinkTest&)> damage;
    std::vector<std::string> expected;  // the reports after the offer, sorted
    std::string detailHas;
  };
  const Case cases[] = {
      {"FileMissing", [](SessionSinkTest& t) { fs::remove(t.SiteDir() + "2.0/b.txt"); },
       {"downloaded a.txt", "error 3 404", "incomplete", "planned 2 10"}, "/2.0/b.txt: HTTP status 404"},
      {"HashMismatch",
       [](SessionSinkTest& t) { test::WriteFile(t.SiteDir() + "2.0/b.txt", "other"); },
       {"downloaded a.txt", "error 3 0", "incomplete", "planned 2 10"}, "b.txt: MD5 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextSite("fail");
    fs::remove(m_install + "a.txt");
    Publish({{"a.txt", "new a"}, {"b.txt", "new b"}});
    c.damage(*this);
    RecordingSink sink;
    auto session = Open(sink);
    ASSERT_TRUE(sink.WaitFor("offer 1.0 -> 2.0 notes=n"));
    ASSERT_TRUE(session->StartUpdate());
    ASSERT_TRUE(sink.WaitFor("incomplete"));
    std::vector<std::string> lines = sink.Lines();
    lines.erase(lines.begin());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.expected);
    ASSERT_EQ(sink.Details().size(), 1u);
    EXPECT_NE(sink.Details()[0].find(c.detailHas), std::string::npos) << sink.Details()[0];
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  }
}

TEST_F(SessionSinkTest, ManifestErrorsAreReportedOnce) {
  test::WriteFile(SiteDir() + "broken/version.xml", "<Update><Files></Update>");
  const struct {
    std::string name;
    std::string url;
    std::string report;
    std::string detailHas;
  } cases[] = {
      {"NotFound", SiteUrl() + "missing/", "error 1 404", "version.xml: HTTP status 404"},
      {"NotXml", SiteUrl() + "broken/", "error 2 0", "at byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    auto session = Open(sink, c.url);
    ASSERT_TRUE(sink.WaitFor(c.report));
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{c.report});
    EXPECT_NE(sink.Details()[0].find(c.detailHas), std::string::npos) << sink.Details()[0];
    EXPECT_FALSE(session->StartUpdate()) << "no manifest, nothing to start";
  }
}

TEST_F(SessionSinkTest, ACheckPlansAndChangesNothing) {
  test::WriteFile(m_install + "same.txt", "same");
  Publish({{"same.txt", "same"}, {"new/deep.bin", std::string(5000, 'd')}, {"../evil", "x"}});
  test::UpdateInvariant invariant(m_install, m_dir.Path());
  RecordingSink sink;
  auto session = Open(sink);
  ASSERT_TRUE(sink.WaitFor("offer 1.0 -> 2.0 notes=n"));
  ASSERT_TRUE(session->CheckUpdate());
  ASSERT_TRUE(sink.WaitFor("planned 1 5000"));
  // The unsafe name is an error of the check as of the update.
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"offer 1.0 -> 2.0 notes=n", "error 3 0",
                                                    "planned 1 5000"}));
  EXPECT_FALSE(fs::exists(m_install + "new"));
  EXPECT_EQ(invariant.Check(), 0);
}

TEST_F(SessionSinkTest, NoReportReachesTheSinkOnceTheSessionEnded) {
  test::FaultServer faults(s_nginx->Root());
  ASSERT_TRUE(faults.Ok());
  Publish({{"bad.bin", std::string(200000, 'b')}, {"a.txt", "new a"}});
  auto sink = std::make_unique<RecordingSink>();
  auto session = Open(*sink, faults.Url() + "/bad/stall/" + m_site + "/");
  ASSERT_TRUE(sink->WaitFor("offer 1.0 -> 2.0 notes=n"));
  ASSERT_TRUE(session->StartUpdate());
  // a.txt is installed and reported when its own transfer ends, while bad.bin stalls.
  ASSERT_TRUE(sink->WaitFor("downloaded a.txt"));
  ASSERT_EQ(ReadFile(m_install + "a.txt"), "new a");
  // The stalled download still runs when the session goes; the sink goes with it, so any
  // report after this point would reach freed memory (which the sanitizers would catch).
  session.reset();
  sink.reset();
  // The engine ends the stalled transfer; its callbacks find a session that has ended.
  m_looper.Stop();
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  EXPECT_FALSE(fs::exists(m_install + "bad.bin.bak"));
}

// A patch that fails beside a file whose server has gone silent: its fallback starts at once
// and its file is installed and reported while the other one still stalls, not once the
// stall time (30 s) has ended the silent transfer.
TEST_F(SessionSinkTest, APatchThatFailsBesideAStalledFileFallsBackAtOnce) {
  test::FaultServer faults(s_nginx->Root());
  ASSERT_TRUE(faults.Ok());
  const std::string installed = "old data\n";
  const std::string data = "new data, whole\n";
  const std::string bad(300000, 'b');
  test::WriteFile(m_install + "data.txt", installed);
  // Listed with its own size and MD5, but no zstd frame: it fails at its first bytes.
  const std::string patch = "not a zstd frame at all";
  const std::string patchName = "data.txt." + test::Md5HexOfBytes(installed) + ".zpatch";
  test::WriteFile(SiteDir() + "2.0/data.txt", data);
  test::WriteFile(SiteDir() + "2.0/" + patchName, patch);
  test::WriteFile(SiteDir() + "2.0/bad.bin", bad);
  const auto file = [](const std::string& name, const std::string& bytes) {
    return "<File name=\"" + name + "\" hash=\"" + test::Md5HexOfBytes(bytes) + "\" size=\"" +
           std::to_string(bytes.size()) + "\"";
  };
  test::WriteFile(SiteDir() + "version.xml",
                  "<?xml version=\"1.0\"?><Update><Setting><MainVersion>2.0</MainVersion>"
                  "</Setting><Files>" + file("bad.bin", bad) + "/>" + file("data.txt", data) +
                  "><Patch from=\"" + test::Md5HexOfBytes(installed) + "\" size=\"" +
                  std::to_string(patch.size()) + "\" hash=\"" + test::Md5HexOfBytes(patch) +
                  "\"/></File></Files></Update>");
  RecordingSink sink;
  // bad.bin: half of it, then two minutes of silence; every other file whole.
  auto session = Open(sink, faults.Url() + "/bad/stallmid-120/" + m_site + "/");
  ASSERT_TRUE(sink.WaitFor("offer 1.0 -> 2.0 notes="));
  ASSERT_TRUE(session->StartUpdate());
  ASSERT_TRUE(sink.WaitFor("downloaded data.txt")) << "the fallback waited for the stalled file";
  EXPECT_EQ(ReadFile(m_install + "data.txt"), data);
  // The patch was tried first, then the plain file fetched (the server logs a response once
  // it has sent it, which may be just after the updater has it).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (faults.ServedFor("/2.0/data.txt").size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(faults.ServedFor("/2.0/" + patchName).size(), 1u);
  EXPECT_EQ(faults.ServedFor("/2.0/data.txt").size(), 2u);
  // bad.bin is still silent: no outcome for it, and none for the update.
  const std::vector<std::string> lines = sink.Lines();
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("offer ") || line.starts_with("planned ") ||
                line == "downloaded data.txt")
        << line;
  }
  EXPECT_FALSE(fs::exists(m_install + "bad.bin"));
}

}  // namespace
}  // namespace velquin
