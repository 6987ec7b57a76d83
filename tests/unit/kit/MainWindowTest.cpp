// The main window built from its layout on the offscreen backend: rectangles, named controls,
// the named-ID table, what it shows, and how it closes and minimises.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <string>
#include <vector>

#include "KitFixture.h"
#include "kit/KitLog.h"
#include "kit/Messages.h"
#include "kit/SButton.h"
#include "kit/SImageButton.h"
#include "kit/SMCListView.h"
#include "kit/SNamedID.h"
#include "kit/SResProvider.h"
#include "kit/SRichEdit.h"
#include "kit/SStatic.h"
#include "kit/STabCtrl.h"
#include "ui/MainWindow.h"

namespace velquin {
namespace {

using namespace kit;

// Records what the window hands to the controller.
class RecordingHandler : public IMainWindowHandler {
 public:
  // Counts the calls and keeps both arguments as received. The count stays at 0 through SetUp: the
  // test that sends WM_INITDIALOG itself expects exactly one.
  void Init(MainWindow* host, intptr_t arguments) override {
    ++inits;
    this->host = host;
    this->arguments = arguments;
  }
  void UnInit() override { ++uninits; }
  void OnTimer(uint32_t id) override { ticks.push_back(id); }
  // Returns true whatever arrives, so each event counts as handled, and stores it as the pair of
  // event ID and control ID. A click on the start button becomes {EventCmd::EventID,
  // R::id::u_btn_start}.
  bool HandleEvent(EventArgs* pEvt) override {
    events.emplace_back(pEvt->GetID(), pEvt->idFrom);
    return true;
  }
  int inits = 0;
  int uninits = 0;
  MainWindow* host = nullptr;
  intptr_t arguments = 0;
  std::vector<uint32_t> ticks;
  // In order of arrival, so tests can check both how many events came and which came last.
  std::vector<std::pair<int, int>> events;
};

// Every test gets a fresh window wired to a recording handler. The member order matters: `env` is
// constructed first and destroyed last, and `dlg` is destroyed before the `handler` whose address
// it was given.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlg.SetHandler(&handler);
    // A fatal failure here makes gtest skip the test body, so the tests can use the window without
    // checking that it was created.
    ASSERT_TRUE(dlg.Create(nullptr));
    // Gives the tests a laid-out window and a first frame. The rendering test reads pixels before
    // it renders anything itself.
    dlg.Render();
  }
  // Looks at direct children only, in child order, and returns null when none has the class. The
  // pointer stays owned by the parent. A control deeper down needs a call on its own parent, as
  // with the icon inside the caption.
  SWindow* FirstOfClass(const SWindow* parent, const char* cls) {
    for (const auto& c : parent->GetChildren()) {
      if (c->IsClass(cls)) return c.get();
    }
    return nullptr;
  }
  // Integer midpoint in the window's coordinates, used as the point to click: u_btn_start at
  // 290,294,370,326 gives 330,310. `w` is dereferenced at once, so it must not be null.
  CPoint Centre(const SWindow* w) {
    const CRect& r = w->GetWindowRect();
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }

  test::KitEnv env;
  RecordingHandler handler;
  MainWindow dlg;
};

TEST_F(MainWindowTest, WindowAttributesComeFromTheLayout) {
  EXPECT_EQ(dlg.GetTitle(), kMainWindowTitle);
  EXPECT_EQ(dlg.GetWndType(), "appMain");
  EXPECT_EQ(dlg.GetScreenRect().Width(), 460);
  EXPECT_EQ(dlg.GetScreenRect().Height(), 332);
  EXPECT_FALSE(dlg.IsShown());  // created hidden; start-up shows it
}

TEST_F(MainWindowTest, LaidOutRectanglesMatchTheLayout) {
  SWindow* caption = FirstOfClass(&dlg, "caption");
  ASSERT_NE(caption, nullptr);
  // The four lines carry no name here and are told apart by child order alone: top, bottom, left,
  // right. Moving them in the layout moves which expected rectangle each is compared with.
  std::vector<SWindow*> rules;
  for (const auto& c : dlg.GetChildren()) {
    if (c->IsClass("hr")) rules.push_back(c.get());
  }
  // Fatal, because the table below indexes entries 0 to 3.
  ASSERT_EQ(rules.size(), 4u);
  // Rectangles are left, top, right, bottom, with right and bottom exclusive: the bottom border
  // 0,331,460,332 is one pixel high and ends at the window's height of 332. u_btn_run and
  // u_btn_close have the same rectangle on purpose of the layout, so only one of them can be
  // usefully visible at a time.
  struct {
    const char* what;
    const SWindow* window;
    CRect expected;
  } cases[] = {
      {"top border", rules[0], {0, 0, 460, 1}},
      {"bottom border", rules[1], {0, 331, 460, 332}},
      {"left border", rules[2], {0, 0, 1, 332}},
      {"right border", rules[3], {459, 0, 460, 332}},
      {"caption", caption, {0, 0, 460, 30}},
      {"caption icon", FirstOfClass(caption, "icon"), {10, 8, 26, 24}},
      {"u_sysbtn_close", dlg.FindChildByName("u_sysbtn_close"), {415, 0, 453, 25}},
      {"u_sysbtn_min", dlg.FindChildByName("u_sysbtn_min"), {377, 0, 413, 25}},
      {"side picture", FirstOfClass(&dlg, "img"), {5, 35, 127, 279}},
      {"u_tab_main", dlg.FindChildByName("u_tab_main"), {132, 35, 455, 279}},
      {"u_btn_start", dlg.FindChildByName("u_btn_start"), {290, 294, 370, 326}},
      {"u_btn_run", dlg.FindChildByName("u_btn_run"), {375, 294, 455, 326}},
      {"u_btn_close", dlg.FindChildByName("u_btn_close"), {375, 294, 455, 326}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.window, nullptr);
    EXPECT_EQ(c.window->GetWindowRect(), c.expected);
  }
  // The title text starts at 29,9 and, sized by its text, stays inside the caption.
  auto* title = dlg.FindChildByName2<SStatic>("u_txt_title");
  ASSERT_NE(title, nullptr);
  // The title is empty in the layout, so it needs a text, and another render, before its width
  // means anything.
  title->SetWindowText("Velquin 更新程序");
  dlg.Render();
  EXPECT_EQ(title->GetWindowRect().left, 29);
  EXPECT_EQ(title->GetWindowRect().top, 9);
  EXPECT_GT(title->GetWindowRect().Width(), 50);
  // 30 is the caption's bottom edge from the table above.
  EXPECT_LE(title->GetWindowRect().bottom, 30);
  // The note is centred on its page.
  auto* tab = dlg.FindChildByName2<STabCtrl>("u_tab_main");
  // The page holding the note is selected and rendered before its rectangle is read. The page's
  // centre is taken from the tab control as a whole, and one pixel of tolerance absorbs the halves
  // that integer division drops.
  tab->SetCurSel(2);
  dlg.Render();
  CPoint note = Centre(dlg.FindChildByName("u_txt_note"));
  CPoint page = Centre(tab);
  EXPECT_NEAR(note.x, page.x, 1);
  EXPECT_NEAR(note.y, page.y, 1);
}

TEST_F(MainWindowTest, EveryNamedControlIsFoundByIdAndClass) {
  // Each control must be reachable by number and by name, and both ways must give the same object.
  // A control renamed in the layout has to change here, in the ID table and in its expected values
  // together.
  struct {
    const char* name;
    int id;
    const char* cls;
  } cases[] = {
      {"u_txt_title", R::id::u_txt_title, SStatic::GetClassName()},
      {"u_sysbtn_close", R::id::u_sysbtn_close, SImageButton::GetClassName()},
      {"u_sysbtn_min", R::id::u_sysbtn_min, SImageButton::GetClassName()},
      {"u_tab_main", R::id::u_tab_main, STabCtrl::GetClassName()},
      {"u_txt_local", R::id::u_txt_local, SStatic::GetClassName()},
      {"u_txt_current", R::id::u_txt_current, SStatic::GetClassName()},
      {"u_re_log", R::id::u_re_log, SRichEdit::GetClassName()},
      {"u_lv_progress", R::id::u_lv_progress, SMCListView::GetClassName()},
      {"u_txt_note", R::id::u_txt_note, SStatic::GetClassName()},
      {"u_btn_start", R::id::u_btn_start, SButton::GetClassName()},
      {"u_btn_run", R::id::u_btn_run, SButton::GetClassName()},
      {"u_btn_close", R::id::u_btn_close, SButton::GetClassName()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a depth of -1 the search reaches nested controls such as u_txt_note, which a depth of 1
    // does not.
    SWindow* byId = dlg.FindChildByIDAndClass(c.id, c.cls, -1);
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(byId->GetName(), c.name);
    EXPECT_STREQ(byId->GetObjectClass(), c.cls);
    EXPECT_EQ(dlg.FindChildByNameAndClass(c.name, c.cls, -1), byId);
  }
  // The typed lookups the update logic uses.
  EXPECT_NE(dlg.FindChildByID2<SButton>(R::id::u_btn_start), nullptr);
  EXPECT_NE(dlg.FindChildByID2<SMCListView>(R::id::u_lv_progress), nullptr);
  EXPECT_NE(dlg.FindChildByID2<SRichEdit>(R::id::u_re_log), nullptr);
  EXPECT_NE(dlg.FindChildByID2<STabCtrl>(R::id::u_tab_main), nullptr);
  EXPECT_NE(dlg.FindChildByName2<SStatic>("u_txt_title"), nullptr);
}

TEST_F(MainWindowTest, MissedLookupsWriteTheDiagnosticLine) {
  std::vector<std::string> lines;
  // The sink refers to the local `lines`, so it is removed again before the test ends; left in
  // place it would write to a vector that no longer exists.
  SetKitLogSink([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(dlg.FindChildByID2<SButton>(R::id::u_txt_title), nullptr);  // wrong class
  EXPECT_EQ(dlg.FindChildByName2<SStatic>("no_such_text"), nullptr);
  EXPECT_EQ(dlg.FindChildByID2<SStatic>(R::id::u_txt_note, 1), nullptr);  // too deep for 1 level
  SetKitLogSink(nullptr);
  // Compares the whole list, so an extra line or a different order fails too. 65536 is
  // u_txt_title, which exists but is a text and not a button; 65549 is u_txt_note, which exists
  // but lies deeper than one level.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "FindChildByID2 Failed, no window of class [button] with id of [65536] was found within [-1] levels",
                       "FindChildByName2 Failed, no window of class [text] with name of [no_such_text] was found within [-1] levels",
                       "FindChildByID2 Failed, no window of class [text] with id of [65549] was found within [1] levels",
                   }));
}

TEST(NamedIdTable, IsSortedCompleteAndSearchable) {
  // The numbers do not follow the name order: `_name_start` is 65535 and the next name, `col1`, is
  // 65544. The map sorts by UTF-16 unit, the order the table itself must keep, in which '_' comes
  // before the lower-case letters.
  const std::map<std::u16string, int> expected = {
      {u"_name_start", 65535}, {u"col1", 65544}, {u"col2", 65546}, {u"txt_file", 65545},
      {u"txt_progress", 65547}, {u"u_btn_close", 65552}, {u"u_btn_run", 65551},
      {u"u_btn_start", 65550}, {u"u_lv_progress", 65543}, {u"u_re_log", 65542},
      {u"u_sysbtn_close", 65537}, {u"u_sysbtn_min", 65538}, {u"u_tab_main", 65539},
      {u"u_txt_current", 65541}, {u"u_txt_local", 65540}, {u"u_txt_note", 65549},
      {u"u_txt_title", 65536}, {u"u_txt_total", 65548}};
  ASSERT_EQ(kNamedIdCount, 18);
  std::map<std::u16string, int> actual;
  std::u16string previous;
  for (int i = 0; i < kNamedIdCount; ++i) {
    const kit::SNamedIdEntry& e = kNamedIds[i];
    // Checked before the name is turned into a string, because that conversion reads up to the
    // first terminator and would run past the field without one. Fatal for the same reason.
    ASSERT_EQ(e.strName[51], u'\0');  // ended inside its 52-unit field
    std::u16string name(e.strName);
    if (i > 0) {
      // Strictly less, so a duplicate name fails as well as one out of order.
      EXPECT_LT(previous, name) << "entry " << i << " out of order";
    }
    previous = name;
    actual[name] = e.nValue;
  }
  EXPECT_EQ(actual, expected);

  // Every name in the layout has its number, and the binary search finds each entry.
  size_t count = 0;
  const ResEntry* res = GetEmbeddedResources(&count);
  SResProvider provider;
  provider.Init(res, count);
  std::string_view layout = provider.GetRawBuffer("LAYOUT", "XML_MAINWND");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(layout.data(), layout.size()));
  SNamedID table;
  table.Init(kNamedIds, kNamedIdCount, true);
  int named = 0;
  // Selects every element with a name attribute, at any depth.
  for (pugi::xpath_node n : doc.select_nodes("//*[@name]")) {
    std::string name = n.node().attribute("name").value();
    // The window's own name has no entry in the table, so it is neither looked up nor counted.
    if (name == "mainWindow") continue;
    ++named;
    EXPECT_NE(table.NameToValue(name), 0) << name;
  }
  // One fewer than the 18 table entries: `_name_start`, at 65535, sits just below the first
  // control's 65536.
  EXPECT_EQ(named, 17);
  EXPECT_EQ(table.NameToValue("_name_start"), 65535);
  // An unknown name gives 0, a number no entry has. This one is a real name short of its last
  // letter, so a lookup satisfied with a prefix would show up here.
  EXPECT_EQ(table.NameToValue("u_txt_titl"), 0);
}

// 0xAARRGGBB of a pixel of the last frame.
uint32_t Pixel(const MainWindow& dlg, int x, int y) { return dlg.GetFrame()->PixelAt(x, y) | 0xFF000000u; }

// Counts the pixels that differ at all from `background`, so the soft edges of text count as ink.
// Right and bottom are exclusive: the area 29,9,300,30 covers 271 by 21 pixels. `background` needs
// an alpha of FF, since Pixel forces that on what it reads.
int InkPixels(const MainWindow& dlg, const CRect& rc, uint32_t background) {
  int ink = 0;
  for (int y = rc.top; y < rc.bottom; ++y)
    for (int x = rc.left; x < rc.right; ++x) ink += Pixel(dlg, x, y) != background;
  return ink;
}

TEST_F(MainWindowTest, RendersWhatAPersonShouldSee) {
  const uint32_t white = 0xFFFFFFFF, border = 0xFFD7D7D7;
  auto* title = dlg.FindChildByName2<SStatic>("u_txt_title");
  // From the title's top left corner down to the caption's bottom edge, ending well left of the
  // minimise button at 377, so that only the title can leave ink in it.
  CRect titleArea{29, 9, 300, 30};
  EXPECT_EQ(InkPixels(dlg, titleArea, white), 0) << "the title is empty in the layout";
  title->SetWindowText("Velquin 更新程序");
  dlg.Render();
  ASSERT_NE(dlg.GetFrame(), nullptr);
  std::string png = std::string(VELQUIN_BINARY_DIR) + "/main-window-offscreen.png";
  // For a person to look at; no check reads the file back.
  dlg.GetFrame()->WritePng(png);
  // The points lie between the rectangles of the layout test: x 372 is in the gap from 370 to 375
  // between the buttons, and y 290 is between the picture's end at 279 and the buttons' start at
  // 294.
  struct {
    const char* what;
    int x, y;
    uint32_t expected;
  } pixels[] = {
      {"top border", 200, 0, border},     {"bottom border", 200, 331, border},
      {"left border", 0, 200, border},    {"right border", 459, 200, border},
      {"background under the picture", 60, 290, white},
      {"background left of the buttons", 280, 310, white},
      {"gap between the buttons", 372, 310, white},
  };
  for (const auto& p : pixels) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(Pixel(dlg, p.x, p.y), p.expected);
  }
  // The picture covers its rectangle and nothing beyond it.
  EXPECT_NE(Pixel(dlg, 60, 150), white);
  EXPECT_EQ(Pixel(dlg, 60, 281), white);
  // Buttons: a frame on their edges, white just outside.
  for (const char* name : {"u_btn_start", "u_btn_close"}) {
    SCOPED_TRACE(name);
    CRect r = dlg.FindChildByName(name)->GetWindowRect();
    int midY = (r.top + r.bottom) / 2, midX = (r.left + r.right) / 2;
    // As right and bottom are exclusive, right - 1 is the last column inside the button, while
    // left - 1 and bottom are already outside it.
    EXPECT_NE(Pixel(dlg, r.left, midY), white);
    EXPECT_NE(Pixel(dlg, r.right - 1, midY), white);
    EXPECT_NE(Pixel(dlg, midX, r.top), white);
    EXPECT_EQ(Pixel(dlg, r.left - 1, midY), white);
    EXPECT_EQ(Pixel(dlg, midX, r.bottom), white);
    // The button's own face colour, sampled four pixels in from the left edge, serves as
    // background, and the deflated area keeps the frame out of the count. For u_btn_start the
    // sample is at 294,310 and the area 300,300,360,320.
    EXPECT_GT(InkPixels(dlg, r.Deflated(10, 6, 10, 6), Pixel(dlg, r.left + 4, midY)), 20) << "label drawn";
  }
  EXPECT_GT(InkPixels(dlg, titleArea, white), 40) << "title text present";
  // The caption's close button shows its normal state (a grey cross on white).
  CRect close = dlg.FindChildByName("u_sysbtn_close")->GetWindowRect();
  EXPECT_EQ(Pixel(dlg, close.left + 2, close.top + 2), white);
  EXPECT_GT(InkPixels(dlg, close, white), 10);
}

TEST_F(MainWindowTest, FontsHaveEveryGlyphAndFitTheirRows) {
  FontDesc base = env.App().GetUiDef().DefaultFont();
  EXPECT_EQ(base.face, "宋体");
  EXPECT_EQ(base.size, 15);
  // "宋体" itself is not installed here: the modern Song face that setup-deps installs.
  EXPECT_EQ(ResolvedFamily(base), "Noto Serif CJK SC");
  // `adding` is added to the base size of 15, so -3 gives 12 and -2 gives 13. `room` matches the
  // layout where the text stands: 32 is a button's height, 244 the tab control's (279 - 35), and
  // 21 the space from the title's top at 9 to the caption's end at 30.
  struct {
    const char* text;
    int adding;
    int room;  // height the text has in the layout
  } cases[] = {
      {"更新", 0, 32},          {"关闭", 0, 32},        {"启动", 0, 32},
      {"更新内容", -3, 20},     {"文件", -3, 20},       {"进度", -3, 20},
      {"当前版本:1.0.2.7", -3, 20},  {"更新版本:1.0.3.0", -3, 20},
      {"[正在下载]bin/app.dll", -2, 20}, {"42.50%", -2, 20},
      {"更新成功", 0, 244},     {"没找到合适的更新资源", 0, 244},
      {"获取更新信息失败网络错误码(404)", 0, 30}, {"Velquin 更新程序", 0, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FontDesc f = base;
    f.size += c.adding;
    EXPECT_EQ(CountUnknownGlyphs(c.text, f), 0);
    // Only the height is checked; a text too wide for its place would pass.
    EXPECT_LE(MeasureText(c.text, f).cy, c.room);
  }
}

TEST_F(MainWindowTest, ClosesOnEitherCloseButtonAndOnACloseRequest) {
  enum How { kCaptionButton, kCloseButton, kCloseRequest, kMessage };
  for (How how : {kCaptionButton, kCloseButton, kCloseRequest, kMessage}) {
    SCOPED_TRACE(how);
    // Every round ends with the window closed, so each one after the first creates it anew; the
    // first uses the window from SetUp.
    if (!dlg.IsWindow()) {
      // Without this the loop would still be quitting from the round before, and the wait below
      // would be satisfied before the new window had closed.
      env.App().GetMsgLoop().ResetQuit();
      // Assigned in place, so the pointer the window was given stays valid, while the counters
      // start from zero and `uninits` can be expected to be 1 in each round.
      handler = RecordingHandler{};
      ASSERT_TRUE(dlg.Create(nullptr));
      dlg.ShowWindow(SW_SHOWNORMAL);
    }
    switch (how) {
      case kCaptionButton: env.Backend().PostClick(&dlg, Centre(dlg.FindChildByName("u_sysbtn_close"))); break;
      case kCloseButton: env.Backend().PostClick(&dlg, Centre(dlg.FindChildByName("u_btn_close"))); break;
      case kCloseRequest: env.Backend().PostCloseRequest(&dlg); break;
      case kMessage: dlg.PostMessage(WM_CLOSE); break;
    }
    EXPECT_TRUE(env.PumpUntil([&] { return env.App().GetMsgLoop().IsQuitting(); }));
    EXPECT_FALSE(dlg.IsWindow());
    EXPECT_EQ(env.App().GetMsgLoop().QuitCode(), 1);
    EXPECT_EQ(handler.uninits, 1);
    EXPECT_TRUE(handler.events.empty()) << "the close buttons never reach the controller";
  }
}

TEST_F(MainWindowTest, MinimiseButtonMinimisesAndNothingElse) {
  dlg.ShowWindow(SW_SHOWNORMAL);
  env.Backend().PostClick(&dlg, Centre(dlg.FindChildByName("u_sysbtn_min")));
  EXPECT_TRUE(env.PumpUntil([&] { return dlg.IsMinimized(); }));
  EXPECT_TRUE(dlg.IsWindow());
  EXPECT_EQ(handler.uninits, 0);
  EXPECT_TRUE(handler.events.empty());
  EXPECT_FALSE(env.App().GetMsgLoop().IsQuitting());
}

TEST_F(MainWindowTest, HandsOverArgumentsForwardsTicksAndOtherCommands) {
  int arguments = 42;
  // The argument travels as an integer and must come out unchanged; the handler's record is
  // checked right after the call, with no pumping between.
  dlg.SendMessage(WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&arguments));
  EXPECT_EQ(handler.inits, 1);
  EXPECT_EQ(handler.host, &dlg);
  EXPECT_EQ(handler.arguments, reinterpret_cast<intptr_t>(&arguments));

  ASSERT_TRUE(dlg.SetTimer(10086, 10));
  ASSERT_TRUE(dlg.SetTimer(7, 10));
  auto count = [&](uint32_t id) { return std::count(handler.ticks.begin(), handler.ticks.end(), id); };
  // Asking for two ticks of one timer shows that it repeats, and asking for one of the other shows
  // that two timers run side by side under their own IDs.
  EXPECT_TRUE(env.PumpUntil([&] { return count(10086) >= 2 && count(7) >= 1; }));
  dlg.KillTimer(10086);
  dlg.KillTimer(7);

  dlg.ShowWindow(SW_SHOWNORMAL);
  env.Backend().PostClick(&dlg, Centre(dlg.FindChildByName("u_btn_start")));
  EXPECT_TRUE(env.PumpUntil([&] { return !handler.events.empty(); }));
  ASSERT_EQ(handler.events.size(), 1u);
  EXPECT_EQ(handler.events[0], std::make_pair(EventCmd::EventID, R::id::u_btn_start));
  // A disabled button fires nothing.
  dlg.FindChildByName("u_btn_start")->EnableWindow(false, true);
  env.Backend().PostClick(&dlg, Centre(dlg.FindChildByName("u_btn_start")));
  // Nothing is expected to arrive, so there is no condition to wait for: the queue is pumped once
  // and the count must still be 1.
  env.Pump();
  EXPECT_EQ(handler.events.size(), 1u);
}

}  // namespace
// Without a mouse: Tab and Shift+Tab walk the controls that take the focus in reading order,
// skipping what is hidden or disabled, with a ring drawn around the focused one from the first
// key until a mouse press; Enter presses the default button, Space the focused one, Escape
// closes as 关闭 does; the arrows scroll the control that has the focus.
TEST_F(MainWindowTest, TheKeyboardAloneDrivesTheWindow) {
  dlg.ShowWindow(SW_SHOWNORMAL);
  SWindow* notes = dlg.FindChildByName("u_re_log");
  SWindow* start = dlg.FindChildByName("u_btn_start");
  SWindow* close = dlg.FindChildByName("u_btn_close");
  SWindow* run = dlg.FindChildByName("u_btn_run");
  ASSERT_TRUE(notes && start && close && run);
  // Pumps after posting, so the effect of the key can be checked on the next line.
  const auto press = [&](int key, unsigned mods = 0) {
    env.Backend().PostKey(&dlg, key, mods);
    env.Pump();
  };
  // Packed as 0xAARRGGBB to compare with what Pixel returns.
  const uint32_t ring = 0xFF000000u | uint32_t{kFocusRingColor.r} << 16 | uint32_t{kFocusRingColor.g} << 8 |
                        kFocusRingColor.b;
  // Renders afresh, then samples two sides: one pixel in from the left edge at mid-height, and the
  // last row but one at mid-width. For u_btn_start these are 291,310 and 330,324. Both must have
  // the ring's colour, so a line on one side alone is not taken for a ring.
  const auto ringAround = [&](SWindow* w) {
    dlg.Render();
    const CRect& r = w->GetWindowRect();
    return Pixel(dlg, r.left + 1, (r.top + r.bottom) / 2) == ring &&
           Pixel(dlg, (r.left + r.right) / 2, r.bottom - 2) == ring;
  };
  EXPECT_FALSE(ringAround(start)) << "no ring before a key";

  // The focus starts on the default button (更新): the first Tab goes on from there.
  press(kKeyTab);
  // The order is notes, start, close, then notes again; `run` does not take part until it is made
  // visible further down.
  EXPECT_EQ(dlg.GetFocus(), close);
  EXPECT_TRUE(ringAround(close));
  EXPECT_FALSE(ringAround(start));
  press(kKeyTab);
  EXPECT_EQ(dlg.GetFocus(), notes) << "past the last control the order starts again";
  press(kKeyTab, kModShift);
  EXPECT_EQ(dlg.GetFocus(), close);
  press(kKeyTab, kModShift);
  EXPECT_EQ(dlg.GetFocus(), start);
  // A disabled button is passed over; Space presses the focused button, Enter the default one.
  start->EnableWindow(false, true);
  press(kKeyTab);
  EXPECT_EQ(dlg.GetFocus(), close) << "the focus leaves a control that can no longer take it";
  press(kKeyTab);
  EXPECT_EQ(dlg.GetFocus(), notes);
  press(kKeyTab);
  EXPECT_EQ(dlg.GetFocus(), close);
  // The focus stays on `close`, so the Enter that follows tells the two rules apart: were it to
  // press the focused button, the window would close and no event would arrive.
  start->EnableWindow(true, true);
  press(kKeyReturn);
  ASSERT_EQ(handler.events.size(), 1u);
  EXPECT_EQ(handler.events[0], std::make_pair(EventCmd::EventID, R::id::u_btn_start)) << "Enter: 更新";
  // The page that offers 启动 in place of 更新 and 关闭: it is the default button.
  start->SetVisible(false, true);
  // `close` has the focus at this moment, so hiding it forces the focus to go elsewhere; the Space
  // below shows where it went.
  close->SetVisible(false, true);
  run->SetVisible(true, true);
  press(kKeyReturn);
  ASSERT_EQ(handler.events.size(), 2u);
  EXPECT_EQ(handler.events[1], std::make_pair(EventCmd::EventID, R::id::u_btn_run));
  press(kKeySpace);
  ASSERT_EQ(handler.events.size(), 3u) << "the focus went to 启动 when 关闭 went";
  EXPECT_EQ(handler.events[2], std::make_pair(EventCmd::EventID, R::id::u_btn_run));

  // A mouse press takes the ring away; the next key brings it back.
  env.Backend().PostClick(&dlg, {100, 200});
  // The click at 100,200 falls inside the side picture (5,35,127,279) and on no button, so the
  // ring goes but the event count stays at 3.
  env.Pump();
  EXPECT_FALSE(ringAround(run));
  EXPECT_TRUE(handler.events.size() == 3u);

  // Escape does what 关闭 does.
  press(kKeyEscape);
  // 关闭 is hidden by now, so Escape has to close the window without that button being on show.
  EXPECT_TRUE(env.PumpUntil([&] { return env.App().GetMsgLoop().IsQuitting(); }));
  EXPECT_FALSE(dlg.IsWindow());
  EXPECT_EQ(handler.uninits, 1);
}

}  // namespace velquin
