// Events crossing from other threads to the UI thread through the notify center, and the
// message box's nested loop that keeps delivering them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "KitFixture.h"
#include "kit/Messages.h"
#include "kit/SMessageBox.h"
#include "ui/MainWindow.h"

namespace velquin {
namespace {

using namespace kit;
using namespace std::chrono_literals;

// Carries its producer and sequence number, so a receiver can check order per thread. Construction
// and destruction move the optional alive counter up and down, which shows whether each event was
// released. The counter is atomic because events are made on producer threads and may be destroyed
// on another, and it must outlive every event that points to it.
class TestEvent : public TplEventArgs<TestEvent> {
 public:
  static constexpr int EventID = 10000001;
  static const char* GetClassName() { return "on_test"; }
  TestEvent(int producer, int seq, std::atomic<int>* alive = nullptr)
      : TplEventArgs(nullptr), producer(producer), seq(seq), alive(alive) {
    if (alive) ++*alive;
  }
  ~TestEvent() override {
    if (alive) --*alive;
  }
  int producer;
  int seq;
  std::atomic<int>* alive;
};

// The fixture does not register this ID, so its arrival at a recorder would be an error.
class OtherEvent : public TplEventArgs<OtherEvent> {
 public:
  static constexpr int EventID = 10000002;
  static const char* GetClassName() { return "on_other"; }
  OtherEvent() : TplEventArgs(nullptr) {}
};

// Records every delivered event on the UI thread; subscribed for its whole life.
class Recorder : public TAutoEventMapReg<Recorder> {
 public:
  bool HandleEvent(EventArgs* pEvt) override {
    // Once false it stays false, so a single delivery on a wrong thread is still visible at the
    // end.
    onUiThread = onUiThread && std::this_thread::get_id() == uiThread;
    if (auto* t = sobj_cast<TestEvent>(pEvt)) {
      // Recorded before onEvent runs, because that callback may open a message box whose nested
      // loop enters HandleEvent again before this call returns.
      seen[t->producer].push_back(t->seq);
      if (onEvent) onEvent(*t);
    } else {
      ids.push_back(pEvt->GetID());
    }
    return true;
  }
  size_t Count() const {
    size_t n = 0;
    for (const auto& [p, v] : seen) n += v.size();
    return n;
  }
  // Taken at construction, so a Recorder has to be created on the thread that pumps the loop.
  std::thread::id uiThread = std::this_thread::get_id();
  bool onUiThread = true;
  std::map<int, std::vector<int>> seen;
  std::vector<int> ids;
  std::function<void(TestEvent&)> onEvent;
};

// The release comes after the hand-over, so the event cannot lose its last reference before the
// center has it. The UI thread may have delivered and destroyed the event by the time this
// returns, so callers must not touch it again.
void Fire(SNotifyCenter& nc, EventArgs* evt) {
  nc.FireEventAsync(evt);
  evt->Release();  // the producer's reference, as every producer does
}

// env is declared before recorder, so the notify center exists before the recorder subscribes and
// outlives it.
class NotifyCenterTest : public ::testing::Test {
 protected:
  void SetUp() override { env.Notify().addEvent(TestEvent::EventID, "on_test"); }
  test::KitEnv env;
  Recorder recorder;
};

TEST_F(NotifyCenterTest, EventsFromTwoThreadsArriveInEachThreadsOrderOnTheUiThread) {
  constexpr int kPerThread = 400;
  std::atomic<int> alive{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i) Fire(env.Notify(), new TestEvent(p, i, &alive));
    });
  }
  // Pumping starts while the producers are still firing, so posting and delivery overlap. 2 * 400
  // = 800 events are awaited.
  bool all = env.PumpUntil([&] { return recorder.Count() == 2 * kPerThread; }, 10s);
  // Joined before the ASSERT: leaving the test with a joinable std::thread would end the whole
  // process.
  for (auto& t : producers) t.join();
  ASSERT_TRUE(all) << "delivered " << recorder.Count();
  EXPECT_TRUE(recorder.onUiThread);
  std::vector<int> expected(kPerThread);
  for (int i = 0; i < kPerThread; ++i) expected[i] = i;
  // Comparing the whole sequence catches a lost, repeated or swapped event. Nothing is claimed
  // about the order between the two threads.
  EXPECT_EQ(recorder.seen[0], expected);
  EXPECT_EQ(recorder.seen[1], expected);
  EXPECT_EQ(alive.load(), 0) << "the kit releases each event after delivery";
}

TEST_F(NotifyCenterTest, OnlyRegisteredIdsAreDelivered) {
  std::atomic<int> alive{0};
  std::thread producer([&] {
    Fire(env.Notify(), new OtherEvent);  // never registered
    Fire(env.Notify(), new TestEvent(0, 1, &alive));
  });
  EXPECT_TRUE(env.PumpUntil([&] { return recorder.Count() == 1; }));
  producer.join();
  // One more pump, so that an unregistered event arriving late would still be noticed.
  env.Pump();
  EXPECT_TRUE(recorder.ids.empty());

  // An ID removed while its event travels is dropped on arrival, and the event released.
  Fire(env.Notify(), new TestEvent(0, 2, &alive));
  // Nothing is pumped between firing and removal, so the event is still waiting when its ID goes.
  env.Notify().removeEvent(TestEvent::EventID);
  env.Pump();
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(alive.load(), 0);
}

// These events live on the stack, so they go through FireEventSync directly and not through Fire,
// which would release them.
TEST_F(NotifyCenterTest, SyncDeliveryReachesEveryMapBeforeReturning) {
  TestEvent local(7, 1);
  {
    Recorder second;
    env.Notify().FireEventSync(&local);
    EXPECT_EQ(second.seen[7], std::vector<int>{1});
    // One for the fixture's recorder and one for second; after the inner scope the count for the
    // next event is 1.
    EXPECT_EQ(local.handled, 2);
  }
  // The second map's subscription ended with it.
  TestEvent again(7, 2);
  env.Notify().FireEventSync(&again);
  EXPECT_EQ(again.handled, 1);
  EXPECT_EQ(recorder.seen[7], (std::vector<int>{1, 2}));
  EXPECT_TRUE(again.IsClass("on_test"));
  EXPECT_TRUE(again.IsClass("eventargs"));
  EXPECT_FALSE(again.IsClass("on_other"));
}

class MessageBoxTest : public NotifyCenterTest {
 protected:
  void SetUp() override {
    // Registers TestEvent; without it no event would be delivered and the box would never open.
    NotifyCenterTest::SetUp();
    ASSERT_TRUE(dlg.Create(nullptr));
    dlg.CenterWindow();
    dlg.ShowWindow(SW_SHOWNORMAL);
  }
  MainWindow dlg;
};

TEST_F(MessageBoxTest, NestedLoopKeepsDeliveringEvents) {
  constexpr int kEvents = 50;
  std::atomic<SHostWnd*> openBox{nullptr};
  std::atomic<bool> finished{false};
  int deliveredWhileOpen = 0;
  int result = 0;
  std::string boxTitle;
  CRect boxRect;
  // The call for producer 0 stays inside SMessageBox while the events of producer 1 re-enter this
  // callback from the nested loop.
  recorder.onEvent = [&](TestEvent& e) {
    if (e.producer == 0) {
      // The first event opens the box, as an error handler does; it returns when dismissed.
      env.App().GetMsgLoop().Post([&] {
        // Posted before the box opens, this runs in the nested loop, when Current() is the box.
        // Setting openBox lets the producer go on; title and rectangle are copied because the box
        // is gone when they are checked.
        openBox = SMessageBoxWnd::Current();
        boxTitle = SMessageBoxWnd::Current()->GetTitle();
        boxRect = SMessageBoxWnd::Current()->GetScreenRect();
      });
      result = SMessageBox(&dlg, "error", "获取更新信息失败网络错误码(404)", MB_ICONERROR);
      return;
    }
    if (openBox.load() && SMessageBoxWnd::Current()) ++deliveredWhileOpen;
    // The last event, number 49, presses Enter, so the box stays open until all fifty have come.
    if (e.seq == kEvents - 1) env.Backend().PostKey(openBox.load(), kKeyReturn);
  };
  std::thread producer([&] {
    Fire(env.Notify(), new TestEvent(0, 0));
    // Waits up to 500 * 10 ms = 5 s for the box, so the events are not fired before it is open.
    for (int i = 0; i < 500 && !openBox.load(); ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < kEvents; ++i) Fire(env.Notify(), new TestEvent(1, i));
  });
  // Should the nested loop stop delivering, the watchdog closes the box so the test fails
  // instead of hanging.
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !finished.load(); ++i) std::this_thread::sleep_for(10ms);
    if (!finished.load() && openBox.load()) env.Backend().PostCloseRequest(openBox.load());
  });
  // result turns nonzero only when SMessageBox has returned. The watchdog steps in after about 10
  // s, inside this 15 s limit.
  bool done = env.PumpUntil([&] { return result != 0; }, 15s);
  // Set before the joins so the watchdog leaves its wait early; both threads are joined before the
  // ASSERT can return.
  finished = true;
  producer.join();
  watchdog.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(deliveredWhileOpen, kEvents);
  EXPECT_EQ(boxTitle, "获取更新信息失败网络错误码(404)");
  // Centred on its owner.
  CRect owner = dlg.GetScreenRect();
  EXPECT_NEAR((boxRect.left + boxRect.right) / 2, (owner.left + owner.right) / 2, 1);
  EXPECT_NEAR((boxRect.top + boxRect.bottom) / 2, (owner.top + owner.bottom) / 2, 1);
  EXPECT_EQ(SMessageBoxWnd::Current(), nullptr);
}

TEST_F(MessageBoxTest, EnterEscapeCloseAndOkDismissItWhileTheOwnerIgnoresInput) {
  enum How { kEnter, kEscape, kCloseRequest, kOkClick };
  for (How how : {kEnter, kEscape, kCloseRequest, kOkClick}) {
    SCOPED_TRACE(how);
    bool ownerLocked = false;
    std::atomic<SHostWnd*> openBox{nullptr};
    std::atomic<bool> returned{false};
    std::atomic<bool> watchdogFired{false};
    env.App().GetMsgLoop().Post([&] {
      SMessageBoxWnd* box = SMessageBoxWnd::Current();
      ASSERT_NE(box, nullptr);
      openBox = box;
      ownerLocked = dlg.IsModalLocked();
      // A click on the owner's close button while the box is open does nothing.
      CRect r = dlg.FindChildByName("u_btn_close")->GetWindowRect();
      // Posted ahead of the dismissing input, so the owner gets the click while the box is still
      // open.
      env.Backend().PostClick(&dlg, {r.left + 5, r.top + 5});
      switch (how) {
        case kEnter: env.Backend().PostKey(box, kKeyReturn); break;
        case kEscape: env.Backend().PostKey(box, kKeyEscape); break;
        case kCloseRequest: env.Backend().PostCloseRequest(box); break;
        case kOkClick: {
          CRect ok = box->FindChildByName("msgok")->GetWindowRect();
          env.Backend().PostClick(box, {ok.left + 10, ok.top + 10});
          break;
        }
      }
    });
    // Closes a box that the input failed to dismiss, so a fault fails the test in time.
    std::thread watchdog([&] {
      for (int i = 0; i < 500 && !returned.load(); ++i) std::this_thread::sleep_for(10ms);
      if (!returned.load() && openBox.load()) {
        // The result cannot tell the watchdog's close from a working input, since a close request
        // also gives IDOK; this flag can.
        watchdogFired = true;
        env.Backend().PostCloseRequest(openBox.load());
      }
    });
    // Blocks until the box is dismissed; the task posted above runs inside it. All four ways must
    // give IDOK, Escape included.
    EXPECT_EQ(SMessageBox(&dlg, "error", "下载资源失败", MB_ICONERROR), IDOK);
    returned = true;
    watchdog.join();
    EXPECT_FALSE(watchdogFired.load()) << "the input did not dismiss the box";
    EXPECT_TRUE(ownerLocked);
    EXPECT_FALSE(dlg.IsModalLocked());
    EXPECT_TRUE(dlg.IsWindow()) << "the owner's close button was not pressed";
  }
}

}  // namespace
}  // namespace velquin
