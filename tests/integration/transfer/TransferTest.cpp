// The transfer engine against real servers on loopback: nginx for HTTP, HTTPS and redirects,
// our fault server for stalls, resets and short bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/Servers.h"
#include "transfer/CurlLooper.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using test::FaultServer;
using test::NginxServer;

constexpr auto kBound = 20s;  // no single transfer here takes more than a fraction of this

// Collects what one request reports.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  std::string body;
  bool done = false;
  int doneCalls = 0;
  CURLcode result = CURLE_OK;
  int status = -2;
  int64_t lastTotal = -1;
  int64_t lastNow = -1;

  bool WaitDone(std::chrono::seconds bound = kBound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [this] { return done; });
  }
};

std::shared_ptr<CurlRequest> MakeRequest(const std::string& url,
                                         const std::shared_ptr<Outcome>& outcome,
                                         bool withProgress = false) {
  auto request = CurlRequest::Create(url);
  request->SetWriteCallback([outcome](std::shared_ptr<CurlRequest>, char* data, uint32_t size,
                                      uint32_t count) {
    std::lock_guard lock(outcome->mutex);
    outcome->body.append(data, size * count);
  });
  if (withProgress) {
    request->SetProgressCallback(
        [outcome](std::shared_ptr<CurlRequest>, int64_t total, int64_t now, int64_t, int64_t) {
          std::lock_guard lock(outcome->mutex);
          outcome->lastTotal = total;
          outcome->lastNow = now;
        });
  }
  request->SetDoneCallback([outcome](std::shared_ptr<CurlRequest>, CURLcode result, int status) {
    std::lock_guard lock(outcome->mutex);
    outcome->done = true;
    ++outcome->doneCalls;
    outcome->result = result;
    outcome->status = status;
    outcome->changed.notify_all();
  });
  return request;
}

// An ordered record of callbacks from several requests, for the rules of order.
class EventLog {
 public:
  void Add(const std::string& event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
    m_changed.notify_all();
  }
  bool WaitFor(const std::string& event, std::chrono::seconds bound = kBound) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return IndexLocked(event, true) >= 0; });
  }
  // Index of the first (or last) occurrence, -1 when absent; with `prefix`, of the first (or
  // last) event that starts with `event`.
  int Index(const std::string& event, bool first = true, bool prefix = false) {
    std::lock_guard lock(m_mutex);
    return IndexLocked(event, first, prefix);
  }
  std::string Dump() {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& e : m_events) out += e + " ";
    return out;
  }

 private:
  int IndexLocked(const std::string& event, bool first, bool prefix = false) {
    int found = -1;
    for (size_t i = 0; i < m_events.size(); ++i) {
      if (prefix ? m_events[i].starts_with(event) : m_events[i] == event) {
        found = static_cast<int>(i);
        if (first) break;
      }
    }
    return found;
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

std::shared_ptr<CurlRequest> LoggedRequest(const std::string& url, const std::string& name,
                                           const std::shared_ptr<EventLog>& log) {
  auto request = CurlRequest::Create(url);
  request->SetWriteCallback([log, name](std::shared_ptr<CurlRequest>, char*, uint32_t, uint32_t) {
    log->Add(name + ":write");
  });
  request->SetFinishCallback([log, name](CURLcode, int) { log->Add(name + ":finish"); });
  request->SetDoneCallback([log, name](std::shared_ptr<CurlRequest>, CURLcode result, int status) {
    log->Add(name + ":done:" + std::to_string(result) + ":" + std::to_string(status));
  });
  return request;
}

// Times under which a stalled transfer stays stalled for the whole of a test: nothing ends it
// but Stop.
TransferTimes LongStall() {
  TransferTimes times;
  times.stallSeconds = 600;
  return times;
}

class TransferTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_nginx = new NginxServer();
    s_faultRoot = new test::TempDir();
    s_fault = new FaultServer(s_faultRoot->Path());
    if (s_nginx->Ok()) {
      // The engine trusts the test CA through the standard variable, as curl's tools do.
      setenv("CURL_CA_BUNDLE", s_nginx->CaFile().c_str(), 1);
      const std::string root = s_nginx->Root();
      test::WriteFile(root + "/hello.txt", "hello world\n");
      test::WriteFile(root + "/esc/a b.txt", "space");
      test::WriteFile(root + "/esc/%41", "percent");
      test::WriteFile(root + "/esc/a+b#c@d", "marks");
      test::WriteFile(root + "/esc/\xC3\xA9", "accent");
      test::WriteFile(root + "/esc/q", "query");
      test::WriteFile(root + "/big.bin", std::string(1 << 20, 'b'));
    }
  }
  static void TearDownTestSuite() {
    delete s_fault;
    delete s_faultRoot;
    delete s_nginx;
    unsetenv("CURL_CA_BUNDLE");
  }
  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    ASSERT_TRUE(s_fault->Ok()) << "fault server did not start";
  }

  static NginxServer* s_nginx;
  static FaultServer* s_fault;
  static inline test::TempDir* s_faultRoot = nullptr;
};

NginxServer* TransferTest::s_nginx = nullptr;
FaultServer* TransferTest::s_fault = nullptr;

TEST_F(TransferTest, OutcomesOfOneBatchOfRealTransfers) {
  struct Case {
    std::string url;
    CURLcode result;
    int status;
    std::string body;  // expected exactly, or as a prefix when it ends with '*'
  };
  const Case cases[] = {
      {s_nginx->HttpUrl() + "/hello.txt", CURLE_OK, 200, "hello world\n"},
      // An HTTP error status is no transfer failure; its body passes through.
      {s_nginx->HttpUrl() + "/missing.txt", CURLE_OK, 404, "<html>*"},
      {s_nginx->HttpUrl() + "/redirect/hello.txt", CURLE_OK, 200, "hello world\n"},
      {s_nginx->HttpsUrl() + "/hello.txt", CURLE_OK, 200, "hello world\n"},
      {s_nginx->HttpsUrl() + "/redirect/hello.txt", CURLE_OK, 200, "hello world\n"},
      {s_nginx->UntrustedUrl() + "/hello.txt", CURLE_PEER_FAILED_VERIFICATION, 0, ""},
      {"http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/x",
       CURLE_COULDNT_CONNECT, 0, ""},
      // A redirect loop ends after the bound instead of hanging.
      {s_nginx->HttpUrl() + "/loop", CURLE_TOO_MANY_REDIRECTS, 302, "*"},
      // Redirects lead to HTTP and HTTPS only.
      {s_nginx->HttpUrl() + "/to-file", CURLE_UNSUPPORTED_PROTOCOL, 302, "*"},
      // What was asked for over HTTPS is never fetched over plain HTTP; from HTTP it may be.
      {s_nginx->HttpsUrl() + "/to-http/hello.txt", CURLE_UNSUPPORTED_PROTOCOL, 302, "*"},
      {s_nginx->HttpUrl() + "/to-http/hello.txt", CURLE_OK, 200, "hello world\n"},
      {s_fault->Url() + "/reset", CURLE_RECV_ERROR, 200, "xxxxx*"},
      {s_fault->Url() + "/truncated", CURLE_PARTIAL_FILE, 200, std::string(500, 'x')},
      // A chunked body whose last chunk never came is cut, not whole.
      {s_fault->Url() + "/chunkcut", CURLE_PARTIAL_FILE, 200, std::string(2500, 'c')},
  };
  CurlLooper looper;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (const auto& c : cases) {
    outcomes.push_back(std::make_shared<Outcome>());
    looper.AddRequest(MakeRequest(c.url, outcomes.back()));
  }
  ASSERT_TRUE(looper.Start());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Outcome& o = *outcomes[i];
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(o.WaitDone());
    std::lock_guard lock(o.mutex);
    EXPECT_EQ(o.result, c.result) << curl_easy_strerror(o.result);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.doneCalls, 1);
    if (!c.body.empty() && c.body.back() == '*') {
      EXPECT_TRUE(o.body.starts_with(c.body.substr(0, c.body.size() - 1))) << o.body;
    } else {
      EXPECT_EQ(o.body, c.body);
    }
  }
  EXPECT_TRUE(looper.Stop());
}

TEST_F(TransferTest, UrlsReachTheServerEscapedByTheUpdaterRules) {
  const struct {
    std::string path;
    std::string logged;
    std::string body;
  } cases[] = {
      {"/esc/a b.txt", "/esc/a%20b.txt", "space"},
      {"/esc/%41", "/esc/%2541", "percent"},
      {"/esc/a+b#c@d", "/esc/a%2Bb%23c%40d", "marks"},
      {"/esc/\xC3\xA9", "/esc/%C3%A9", "accent"},
      {"/esc/q?x=1&y=2", "/esc/q?x=1&y=2", "query"},
  };
  CurlLooper looper;
  ASSERT_TRUE(looper.Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto outcome = std::make_shared<Outcome>();
    looper.AddRequest(MakeRequest(s_nginx->HttpUrl() + c.path, outcome));
    ASSERT_TRUE(outcome->WaitDone());
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->body, c.body);
    EXPECT_TRUE(s_nginx->WaitForLogged(c.logged)) << test::ReadFile(s_nginx->AccessLog());
  }
}

TEST_F(TransferTest, ProgressReportsAnnouncedAndReceivedBytes) {
  CurlLooper looper;
  ASSERT_TRUE(looper.Start());
  auto outcome = std::make_shared<Outcome>();
  looper.AddRequest(MakeRequest(s_nginx->HttpUrl() + "/big.bin", outcome, true));
  ASSERT_TRUE(outcome->WaitDone());
  std::lock_guard lock(outcome->mutex);
  EXPECT_EQ(outcome->result, CURLE_OK);
  EXPECT_EQ(outcome->body.size(), size_t{1} << 20);
  EXPECT_EQ(outcome->lastTotal, 1 << 20);
  EXPECT_EQ(outcome->lastNow, 1 << 20);
}

TEST_F(TransferTest, CancelledRequestAbortsAtItsFirstDispatch) {
  const struct {
    bool withProgress;
    CURLcode result;
  } cases[] = {{true, CURLE_ABORTED_BY_CALLBACK}, {false, CURLE_WRITE_ERROR}};
  CurlLooper looper;
  ASSERT_TRUE(looper.Start());
  for (const auto& c : cases) {
    auto outcome = std::make_shared<Outcome>();
    auto request = MakeRequest(s_nginx->HttpUrl() + "/big.bin", outcome, c.withProgress);
    request->Cancel();
    looper.AddRequest(request);
    request.reset();
    ASSERT_TRUE(outcome->WaitDone());
    EXPECT_EQ(outcome->result, c.result);
    EXPECT_TRUE(outcome->body.empty());
  }
}

// Whether the server declared where a body ends: a body ended only by the connection's close
// looks the same whole or cut, and must be told apart from one with a declared end.
TEST_F(TransferTest, BodyEndSaysWhetherTheServerDeclaredIt) {
  const struct {
    std::string url;
    CURLcode result;
    bool declared;
    int64_t length;
  } cases[] = {
      {s_nginx->HttpUrl() + "/hello.txt", CURLE_OK, true, 12},
      {s_nginx->HttpsUrl() + "/hello.txt", CURLE_OK, true, 12},
      // The last response counts, not the redirect before it.
      {s_nginx->HttpUrl() + "/redirect/hello.txt", CURLE_OK, true, 12},
      {s_fault->Url() + "/chunked", CURLE_OK, true, -1},
      {s_fault->Url() + "/unframed", CURLE_OK, false, -1},
      {s_fault->Url() + "/truncated", CURLE_PARTIAL_FILE, true, 1000},
  };
  CurlLooper looper;
  ASSERT_TRUE(looper.Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto outcome = std::make_shared<Outcome>();
    auto request = MakeRequest(c.url, outcome);
    // Read once the transfer has finished, as a download reads it before installing.
    auto end = std::make_shared<CurlRequest::BodyEnd>();
    request->SetFinishCallback(
        [end, raw = request.get()](CURLcode, int) { *end = raw->GetBodyEnd(); });
    looper.AddRequest(request);
    request.reset();
    ASSERT_TRUE(outcome->WaitDone());
    EXPECT_EQ(outcome->result, c.result) << curl_easy_strerror(outcome->result);
    EXPECT_EQ(end->declared, c.declared);
    EXPECT_EQ(end->length, c.length);
  }
}

// A write callback that cancels refuses the bytes it was given: the transfer stops there,
// which is what cuts off a body that would never end.
TEST_F(TransferTest, CancelFromTheWriteCallbackStopsAnEndlessBodyAtOnce) {
  CurlLooper looper;
  ASSERT_TRUE(looper.Start());
  auto outcome = std::make_shared<Outcome>();
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto request = MakeRequest(s_fault->Url() + "/endless", outcome);
  request->SetWriteCallback(
      [writes](std::shared_ptr<CurlRequest> self, char*, uint32_t, uint32_t) {
        ++*writes;
        self->Cancel();
      });
  looper.AddRequest(request);
  request.reset();
  ASSERT_TRUE(outcome->WaitDone());
  EXPECT_EQ(outcome->result, CURLE_WRITE_ERROR);
  EXPECT_EQ(writes->load(), 1);
  FaultServer::EndlessReport report;
  ASSERT_TRUE(s_fault->NextEndlessReport(report, kBound));
  EXPECT_EQ(report.path, "/endless");
  EXPECT_TRUE(report.cut) << report.bytes << " bytes sent";
}

TEST_F(TransferTest, SameRequestQueuedTwiceIsTakenOnce) {
  CurlLooper looper;
  looper.SetMaxRunning(1);
  auto outcome = std::make_shared<Outcome>();
  auto request = MakeRequest(s_nginx->HttpUrl() + "/hello.txt", outcome);
  looper.AddRequest(request);
  looper.AddRequest(request);
  request.reset();
  ASSERT_TRUE(looper.Start());
  ASSERT_TRUE(outcome->WaitDone());
  // A request queued after it starts after it (one transfer at a time); once it is done, any
  // second run of the first request would have been reported.
  auto later = std::make_shared<Outcome>();
  looper.AddRequest(MakeRequest(s_nginx->HttpUrl() + "/hello.txt", later));
  ASSERT_TRUE(later->WaitDone());
  std::lock_guard lock(outcome->mutex);
  EXPECT_EQ(outcome->doneCalls, 1);
  EXPECT_EQ(outcome->body, "hello world\n");
}

// Each transfer is handled as libcurl reports it ended: its finish and, right after, its done
// callback come while a sibling queued with it is still stalled, whether it succeeded, failed
// with a status, or failed to connect. A transfer that ends while others still run is reported
// before them (the slow one before the stalled one; the quick ones before the slow one).
TEST_F(TransferTest, EachTransferIsReportedAsSoonAsItEndsWhileASiblingStalls) {
  CurlLooper looper;
  looper.SetTimes(LongStall());
  auto log = std::make_shared<EventLog>();
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/x";
  // Queued before Start, so that one wake-up takes them all in together.
  looper.AddRequests({LoggedRequest(s_fault->Url() + "/stall", "stall", log),
                      LoggedRequest(s_fault->Url() + "/slow", "slow", log),
                      LoggedRequest(s_nginx->HttpUrl() + "/hello.txt", "fast", log),
                      LoggedRequest(s_nginx->HttpUrl() + "/missing.txt", "missing", log),
                      LoggedRequest(dead, "refused", log)});
  ASSERT_TRUE(looper.Start());
  const std::string ends[] = {"fast:done:0:200", "missing:done:0:404",
                              "refused:done:" + std::to_string(CURLE_COULDNT_CONNECT) + ":0",
                              "slow:done:0:200"};
  for (const std::string& end : ends) ASSERT_TRUE(log->WaitFor(end)) << end << ": " << log->Dump();
  ASSERT_TRUE(log->WaitFor("stall:write")) << log->Dump();
  // Every callback runs on the transfer thread, so nothing comes between a finish and its done.
  for (const std::string name : {"fast", "missing", "refused", "slow"}) {
    SCOPED_TRACE(name);
    const int finish = log->Index(name + ":finish");
    ASSERT_GE(finish, 0) << log->Dump();
    EXPECT_EQ(log->Index(name + ":done:", true, true), finish + 1) << log->Dump();
  }
  EXPECT_LT(log->Index("fast:done:0:200"), log->Index("slow:write", false)) << log->Dump();
  EXPECT_EQ(log->Index("stall:finish"), -1) << log->Dump();
  EXPECT_TRUE(looper.Stop());
  EXPECT_EQ(log->Index("stall:done", true, true), -1) << log->Dump();
}

TEST_F(TransferTest, ManyTransfersRunBoundedAndEachIsReportedAsItFinishes) {
  constexpr size_t kRunning = 3;
  constexpr int kRequests = 12;
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> running;
    size_t mostRunning = 0;
    std::vector<int> finished, done;
    // Done callbacks that came before some other transfer had finished.
    size_t doneBeforeAllFinished = 0;
    // Done callbacks that did not follow their own finish callback directly.
    size_t doneApartFromFinish = 0;
  };
  auto record = std::make_shared<Record>();
  CurlLooper looper;
  looper.SetMaxRunning(kRunning);
  ASSERT_TRUE(looper.Start());
  std::vector<std::shared_ptr<CurlRequest>> requests;
  for (int i = 0; i < kRequests; ++i) {
    // A quarter of a second each, so that the transfers overlap.
    auto request = CurlRequest::Create(s_fault->Url() + "/slow");
    request->SetWriteCallback([record, i](std::shared_ptr<CurlRequest>, char*, uint32_t, uint32_t) {
      std::lock_guard lock(record->mutex);
      record->running.insert(i);
      record->mostRunning = std::max(record->mostRunning, record->running.size());
    });
    request->SetFinishCallback([record, i](CURLcode result, int) {
      std::lock_guard lock(record->mutex);
      EXPECT_EQ(result, CURLE_OK);
      record->running.erase(i);
      record->finished.push_back(i);
    });
    request->SetDoneCallback([record, i](std::shared_ptr<CurlRequest>, CURLcode, int status) {
      std::lock_guard lock(record->mutex);
      EXPECT_EQ(status, 200);
      if (record->finished.size() < kRequests) ++record->doneBeforeAllFinished;
      if (record->finished.empty() || record->finished.back() != i) ++record->doneApartFromFinish;
      record->done.push_back(i);
      record->changed.notify_all();
    });
    requests.push_back(std::move(request));
  }
  // Queued together into a running engine: twelve taken in at once.
  looper.AddRequests(std::move(requests));
  std::unique_lock lock(record->mutex);
  ASSERT_TRUE(record->changed.wait_for(lock, kBound, [&] { return record->done.size() == kRequests; }))
      << record->done.size() << " of " << kRequests << " done";
  // Never more than the bound at once, yet truly several at once.
  EXPECT_LE(record->mostRunning, kRunning);
  EXPECT_GE(record->mostRunning, 2u);
  // Each done callback comes right after its own finish, in the order of finishing, without
  // waiting for the others: with three at a time, at least the first nine are reported
  // before the last transfers end.
  EXPECT_EQ(record->doneApartFromFinish, 0u);
  EXPECT_EQ(record->done, record->finished);
  EXPECT_GE(record->doneBeforeAllFinished, static_cast<size_t>(kRequests) - kRunning);
}

// The bound keeps the order of queueing: with one transfer at a time, requests run in the order
// they were queued, whether queued together, one by one, or from a done callback (behind those
// queued before it).
TEST_F(TransferTest, RequestsStartInTheOrderTheyWereQueued) {
  CurlLooper looper;
  looper.SetMaxRunning(1);
  auto log = std::make_shared<EventLog>();
  const std::string url = s_nginx->HttpUrl() + "/hello.txt";
  auto first = LoggedRequest(url, "a", log);
  first->SetDoneCallback([&looper, log, url](std::shared_ptr<CurlRequest>, CURLcode, int) {
    log->Add("a:done");
    looper.AddRequest(LoggedRequest(url, "e", log));
  });
  looper.AddRequests({first, LoggedRequest(url, "b", log)});
  looper.AddRequest(LoggedRequest(url, "c", log));
  looper.AddRequests({LoggedRequest(url, "d", log)});
  ASSERT_TRUE(looper.Start());
  ASSERT_TRUE(log->WaitFor("e:done:0:200")) << log->Dump();
  EXPECT_EQ(log->Dump(),
            "a:write a:finish a:done b:write b:finish b:done:0:200 c:write c:finish c:done:0:200 "
            "d:write d:finish d:done:0:200 e:write e:finish e:done:0:200 ");
  EXPECT_TRUE(looper.Stop());
}

// A request queued while another transfer runs joins it at once, whether queued from that
// transfer's own callback or from another thread: both run to their end while the first one is
// still stalled.
TEST_F(TransferTest, ARequestQueuedWhileAnotherRunsJoinsItAtOnce) {
  CurlLooper looper;
  looper.SetTimes(LongStall());
  auto log = std::make_shared<EventLog>();
  ASSERT_TRUE(looper.Start());
  auto stall = LoggedRequest(s_fault->Url() + "/stall", "stall", log);
  // The first chunk of the stalled transfer queues another request from inside its callback.
  auto queuedFromCallback = std::make_shared<bool>(false);
  const std::string nextUrl = s_nginx->HttpUrl() + "/hello.txt";
  stall->SetWriteCallback([&looper, log, queuedFromCallback, nextUrl](
                              std::shared_ptr<CurlRequest>, char*, uint32_t, uint32_t) {
    log->Add("stall:write");
    if (!*queuedFromCallback) {
      *queuedFromCallback = true;
      looper.AddRequest(LoggedRequest(nextUrl, "fromCallback", log));
    }
  });
  looper.AddRequest(stall);
  stall.reset();
  ASSERT_TRUE(log->WaitFor("stall:write")) << log->Dump();
  looper.AddRequest(LoggedRequest(nextUrl, "fromOtherThread", log));

  ASSERT_TRUE(log->WaitFor("fromCallback:done:0:200")) << log->Dump();
  ASSERT_TRUE(log->WaitFor("fromOtherThread:done:0:200")) << log->Dump();
  EXPECT_GT(log->Index("fromCallback:write"), log->Index("stall:write")) << log->Dump();
  EXPECT_EQ(log->Index("stall:finish"), -1) << log->Dump();
  EXPECT_TRUE(looper.Stop());
  EXPECT_EQ(log->Index("stall:done", true, true), -1) << log->Dump();
}

TEST_F(TransferTest, StopDuringAStalledTransferEndsPromptlyWithoutCallbacks) {
  auto looper = std::make_shared<CurlLooper>();
  // One transfer at a time: the second request queued with it waits behind the stalled one.
  looper->SetMaxRunning(1);
  auto log = std::make_shared<EventLog>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto lateCallbacks = std::make_shared<std::atomic<int>>(0);
  auto stalled = CurlRequest::Create(s_fault->Url() + "/stall");
  stalled->SetWriteCallback(
      [log, stopped, lateCallbacks](std::shared_ptr<CurlRequest>, char*, uint32_t, uint32_t) {
        if (*stopped) ++*lateCallbacks;
        log->Add("stall:write");
      });
  stalled->SetDoneCallback([log, stopped, lateCallbacks](std::shared_ptr<CurlRequest>, CURLcode,
                                                         int) {
    if (*stopped) ++*lateCallbacks;
    log->Add("stall:done");
  });
  stalled->SetFinishCallback([log](CURLcode, int) { log->Add("stall:finish"); });
  auto waiting = LoggedRequest(s_nginx->HttpUrl() + "/hello.txt", "waiting", log);
  ASSERT_TRUE(looper->Start());
  looper->AddRequests({stalled, waiting});
  ASSERT_TRUE(log->WaitFor("stall:write")) << log->Dump();

  // Queued while the stalled transfer runs: it waits for a running place and is cancelled at
  // stop.
  auto pending = LoggedRequest(s_nginx->HttpUrl() + "/hello.txt", "pending", log);
  looper->AddRequest(pending);

  auto stopResult = std::async(std::launch::async, [looper, stopped] {
    const bool result = looper->Stop();
    *stopped = true;
    return result;
  });
  ASSERT_EQ(stopResult.wait_for(kBound), std::future_status::ready) << "Stop did not return";
  EXPECT_TRUE(stopResult.get());
  // Whatever had not finished is cancelled: queued, waiting for a running place, or running.
  EXPECT_TRUE(pending->IsCancelled());
  EXPECT_TRUE(waiting->IsCancelled());
  EXPECT_TRUE(stalled->IsCancelled());
  EXPECT_EQ(log->Index("stall:done"), -1) << log->Dump();
  EXPECT_EQ(log->Index("stall:finish"), -1) << log->Dump();
  EXPECT_EQ(log->Index("pending:write"), -1) << log->Dump();
  EXPECT_EQ(log->Index("waiting:write"), -1) << log->Dump();
  EXPECT_EQ(log->Index("waiting:done:0:200"), -1) << log->Dump();
  EXPECT_EQ(*lateCallbacks, 0);
}

// When the multi handle fails, what finished before keeps its result, and every request still
// running or waiting gets exactly one finish and one done callback with an error, so that
// whoever waits for them is not left waiting. The engine then goes on with what is queued
// next.
TEST_F(TransferTest, AMultiErrorFinishesEveryRequest) {
  const struct {
    const char* call;
    CURLMcode error;
    CURLcode result;
  } cases[] = {
      {"curl_multi_perform", CURLM_OUT_OF_MEMORY, CURLE_OUT_OF_MEMORY},
      {"curl_multi_poll", CURLM_UNRECOVERABLE_POLL, CURLE_RECV_ERROR},
      {"curl_multi_perform", CURLM_INTERNAL_ERROR, CURLE_FAILED_INIT},
  };
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> finishes;
    std::map<std::string, std::vector<std::pair<CURLcode, int>>> dones;
    std::set<std::string> wrote;
    size_t doneCount = 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + curl_multi_strerror(c.error));
    // The next call of that name fails once the first transfer has finished.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    CurlLooper looper([armed, call = std::string(c.call), error = c.error](std::string_view name,
                                                                           CURLMcode result) {
      return name == call && armed->exchange(false) ? error : result;
    });
    looper.SetMaxRunning(2);
    auto record = std::make_shared<Record>();
    const auto request = [&](const std::string& url, const std::string& name) {
      auto r = CurlRequest::Create(url);
      r->SetWriteCallback([record, name](std::shared_ptr<CurlRequest>, char*, uint32_t, uint32_t) {
        std::lock_guard lock(record->mutex);
        record->wrote.insert(name);
      });
      r->SetFinishCallback([record, armed, name](CURLcode, int) {
        std::lock_guard lock(record->mutex);
        ++record->finishes[name];
        if (name == "fast") *armed = true;
      });
      r->SetDoneCallback([record, name](std::shared_ptr<CurlRequest>, CURLcode result, int status) {
        std::lock_guard lock(record->mutex);
        record->dones[name].emplace_back(result, status);
        ++record->doneCount;
        record->changed.notify_all();
      });
      return r;
    };
    // "fast" and stallA run first; when fast ends, stallB starts and stallC waits. The stalled
    // transfers never end on their own.
    const std::vector<std::string> stalls = {"stallA", "stallB", "stallC"};
    std::vector<std::shared_ptr<CurlRequest>> batch = {
        request(s_nginx->HttpUrl() + "/hello.txt", "fast")};
    for (const auto& name : stalls) batch.push_back(request(s_fault->Url() + "/stall", name));
    looper.AddRequests(std::move(batch));
    ASSERT_TRUE(looper.Start());
    {
      std::unique_lock lock(record->mutex);
      ASSERT_TRUE(record->changed.wait_for(lock, kBound, [&] { return record->doneCount >= 4; }))
          << record->doneCount << " of 4 done";
      EXPECT_EQ(record->finishes["fast"], 1);
      EXPECT_EQ(record->dones["fast"], (std::vector<std::pair<CURLcode, int>>{{CURLE_OK, 200}}));
      for (const auto& name : stalls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(record->finishes[name], 1);
        ASSERT_EQ(record->dones[name].size(), 1u);
        EXPECT_EQ(record->dones[name][0].first, c.result)
            << curl_easy_strerror(record->dones[name][0].first);
      }
      // The one that never started: no byte, no response.
      EXPECT_EQ(record->dones["stallC"][0].second, 0);
      EXPECT_EQ(record->wrote.count("stallC"), 0u);
    }
    auto after = std::make_shared<Outcome>();
    looper.AddRequest(MakeRequest(s_nginx->HttpUrl() + "/hello.txt", after));
    ASSERT_TRUE(after->WaitDone());
    EXPECT_EQ(after->result, CURLE_OK);
    EXPECT_EQ(after->body, "hello world\n");
    EXPECT_TRUE(looper.Stop());
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->doneCount, 4u);
  }
}

// A queued request is only its settings: the easy handle exists while the transfer runs and
// is freed when it ends.
TEST_F(TransferTest, AnEasyHandleExistsOnlyWhileTheTransferRuns) {
  CurlLooper looper;
  auto handles = std::make_shared<std::vector<bool>>();
  auto outcome = std::make_shared<Outcome>();
  auto request = MakeRequest(s_nginx->HttpUrl() + "/hello.txt", outcome, true);
  request->SetBufferSize(64 * 1024);
  request->SetFinishCallback([handles, raw = request.get()](CURLcode, int) {
    handles->push_back(raw->GetHandle() != nullptr);
  });
  request->SetWriteCallback([handles](std::shared_ptr<CurlRequest> r, char*, uint32_t, uint32_t) {
    handles->push_back(r->GetHandle() != nullptr);
  });
  looper.AddRequest(request);
  EXPECT_EQ(request->GetHandle(), nullptr);
  ASSERT_TRUE(looper.Start());
  ASSERT_TRUE(outcome->WaitDone());
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(request->GetHandle(), nullptr);
  EXPECT_EQ(*handles, (std::vector<bool>{true, false}));
}

// A request that retries, with the bytes it was given put together as a download would: a
// restart throws away what was kept.
struct Retried {
  std::shared_ptr<CurlRequest> request;
  std::shared_ptr<Outcome> outcome;
  std::shared_ptr<std::atomic<int>> restarts;
  std::shared_ptr<std::atomic<int64_t>> finishedAt;  // steady clock, ms
};

Retried MakeRetried(const std::string& url) {
  Retried r;
  r.outcome = std::make_shared<Outcome>();
  r.restarts = std::make_shared<std::atomic<int>>(0);
  r.finishedAt = std::make_shared<std::atomic<int64_t>>(0);
  r.request = MakeRequest(url, r.outcome, true);
  r.request->EnableRetries([outcome = r.outcome, restarts = r.restarts] {
    std::lock_guard lock(outcome->mutex);
    outcome->body.clear();
    ++*restarts;
  });
  r.request->SetFinishCallback([at = r.finishedAt](CURLcode, int) {
    *at = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
              .count();
  });
  return r;
}

// Times that keep the table fast: a stall is seen after a second, and the waits between
// tries are 10, 30 and 90 ms.
TransferTimes FastTimes() {
  TransferTimes times;
  times.stallSeconds = 1;
  times.retryUnitMs = 10;
  return times;
}

// Every fault a flaky network or server shows, against a transfer that retries: what arrives
// is the file, byte for byte, or the transfer fails after the documented tries with the last
// try's result and status. The server's log says what each try asked for and got.
TEST_F(TransferTest, RetriesResumeOrStartOverAndEndWithTheWholeFileOrTheLastFailure) {
  std::string file;
  for (int i = 0; file.size() < 100000; ++i) file += "byte " + std::to_string(i) + "\n";
  file.resize(100000);
  test::WriteFile(s_faultRoot->Path() + "/site/f.bin", file);
  test::WriteFile(s_nginx->Root() + "/fail-500.bin", file);
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/x";
  const struct {
    std::string name;
    std::string url;
    CURLcode result;
    int status;
    int tries;         // exactly; 0: at least two
    int restarts;      // at least
    long long most;    // the most body bytes the server may have sent in all; 0: no bound
  } cases[] = {
      // Each try continues where the last stopped: the file costs its size, no more.
      {"ResetEvery30000", "/all/resetevery-30000/site/f.bin", CURLE_OK, 200, 4, 0, 100000},
      // A stall of 3 s is a time-out after 1 s; the retry asks for the rest.
      {"StallInTheMiddle", "/all/stallmid-3/site/f.bin", CURLE_OK, 200, 2, 0, 150000},
      {"Status503WithRetryAfter", "/all/retryafter-1/site/f.bin", CURLE_OK, 200, 2, 0, 100000},
      // Servers that cannot or must not continue: the file starts over.
      {"RangeIgnored", "/all/norange/site/f.bin", CURLE_OK, 200, 2, 1, 150000},
      {"WrongContentRange", "/all/badrange/site/f.bin", CURLE_OK, 200, 0, 1, 0},
      {"ETagChanged", "/all/etagchange/site/f.bin", CURLE_OK, 200, 0, 1, 0},
      // No validator: nothing can be continued, and a reset at the same place every time
      // brings no new byte after the first try.
      {"ResetWithoutValidator", "/all/reset/site/f.bin", CURLE_RECV_ERROR, 200, 5, 4, 0},
      {"ShortWithoutValidator", "/all/short/site/f.bin", CURLE_PARTIAL_FILE, 200, 5, 4, 0},
      {"Status500", "nginx:/fail-500.bin", CURLE_OK, 500, 4, 0, 0},
      {"Status404", "nginx:/missing.bin", CURLE_OK, 404, 1, 0, 0},
      {"RedirectLoop", "nginx:/loop", CURLE_TOO_MANY_REDIRECTS, 302, 1, 0, 0},
      {"ConnectionRefused", "dead", CURLE_COULDNT_CONNECT, 0, 4, 0, 0},
      // 10 bytes, then silence: every try times out.
      {"Stalled", "/stall", CURLE_OPERATION_TIMEDOUT, 200, 5, 4, 0},
  };
  CurlLooper looper;
  looper.SetTimes(FastTimes());
  ASSERT_TRUE(looper.Start());
  std::vector<Retried> requests;
  std::vector<std::shared_ptr<CurlRequest>> batch;
  for (const auto& c : cases) {
    std::string url = c.url == "dead" ? dead
                      : c.url.starts_with("nginx:") ? s_nginx->HttpUrl() + c.url.substr(6)
                                                     : s_fault->Url() + c.url;
    requests.push_back(MakeRetried(url));
    batch.push_back(requests.back().request);
  }
  // All queued together: the waits of some hold back none of the others.
  looper.AddRequests(std::move(batch));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Retried& r = requests[i];
    ASSERT_TRUE(r.outcome->WaitDone(60s));
    std::lock_guard lock(r.outcome->mutex);
    EXPECT_EQ(r.outcome->result, c.result) << curl_easy_strerror(r.outcome->result);
    EXPECT_EQ(r.outcome->status, c.status);
    EXPECT_EQ(r.outcome->doneCalls, 1);
    if (c.tries > 0) {
      EXPECT_EQ(r.request->Tries(), c.tries);
    } else {
      EXPECT_GE(r.request->Tries(), 2);
    }
    EXPECT_GE(r.restarts->load(), c.restarts);
    if (c.result == CURLE_OK && c.status == 200) {
      EXPECT_TRUE(r.outcome->body == file) << r.outcome->body.size() << " bytes";
      // The progress counts the whole file, also over a try that continued.
      EXPECT_EQ(r.outcome->lastNow, 100000);
    }
    if (c.most > 0) {
      long long sent = 0;
      for (const auto& served : s_fault->ServedFor(c.url)) sent += served.bytes;
      EXPECT_LE(sent, c.most);
    }
  }
  // The continuing tries asked for exactly the missing bytes.
  std::vector<std::string> ranges;
  for (const auto& served : s_fault->ServedFor("/resetevery-30000/")) ranges.push_back(served.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"-", "bytes=30000-", "bytes=60000-", "bytes=90000-"}));
  EXPECT_TRUE(looper.Stop());
}

// A wait between two tries holds back neither the transfer thread nor the other transfers,
// honours Retry-After in whole seconds, and ends at once when the engine stops.
TEST_F(TransferTest, AWaitBetweenTriesBlocksNothingAndStopEndsIt) {
  test::WriteFile(s_faultRoot->Path() + "/wait/f.bin", std::string(5000, 'w'));
  TransferTimes times;  // the real unit: a second
  times.stallSeconds = 5;
  {
    CurlLooper looper;
    looper.SetTimes(times);
    ASSERT_TRUE(looper.Start());
    Retried waiting = MakeRetried(s_fault->Url() + "/all/retryafter-2/wait/f.bin");
    Retried quick = MakeRetried(s_nginx->HttpUrl() + "/hello.txt");
    looper.AddRequests({waiting.request, quick.request});
    ASSERT_TRUE(waiting.outcome->WaitDone(30s));
    EXPECT_EQ(waiting.outcome->status, 200);
    EXPECT_EQ(waiting.outcome->body, std::string(5000, 'w'));
    // The quick one finished while the other waited.
    EXPECT_LT(*quick.finishedAt, *waiting.finishedAt - 1000);
    const auto served = s_fault->ServedFor("/retryafter-2/wait/");
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0].status, 503);
    EXPECT_GE(served[1].time - served[0].time, 1.9);
  }
  {
    // Retry-After beyond the most honoured: 60 s. Stop during the wait returns long before.
    auto looper = std::make_shared<CurlLooper>();
    looper->SetTimes(times);
    ASSERT_TRUE(looper->Start());
    test::WriteFile(s_faultRoot->Path() + "/stop/f.bin", "x");
    Retried waiting = MakeRetried(s_fault->Url() + "/all/retryafter-600/stop/f.bin");
    looper->AddRequest(waiting.request);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (s_fault->ServedFor("/retryafter-600/stop/").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(s_fault->ServedFor("/retryafter-600/stop/").size(), 1u);
    auto stopped = std::async(std::launch::async, [looper] { return looper->Stop(); });
    ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready) << "Stop sat out the wait";
    EXPECT_TRUE(waiting.request->IsCancelled());
    EXPECT_FALSE(waiting.outcome->done);
  }
}

TEST(CurlLooperLifecycle, StartAndStopAreIdempotentAndStopWinsOverWork) {
  {
    CurlLooper looper;
    EXPECT_TRUE(looper.Start());
    EXPECT_FALSE(looper.Start());
    EXPECT_TRUE(looper.Stop());
    EXPECT_FALSE(looper.Stop());
  }
  {
    // Stop before Start: a later Start gives a thread that ends at once and cancels what
    // was queued instead of running it.
    CurlLooper looper;
    EXPECT_TRUE(looper.Stop());
    auto request = CurlRequest::Create("http://127.0.0.1:9/never");
    bool called = false;
    request->SetDoneCallback([&called](std::shared_ptr<CurlRequest>, CURLcode, int) {
      called = true;
    });
    looper.AddRequest(request);
    EXPECT_TRUE(looper.Start());
    EXPECT_FALSE(looper.Stop());
    EXPECT_TRUE(request->IsCancelled());
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace velquin
