// The controls of the main window as a user drives them: list view rows from an adapter, the
// rich edit's scrolling, selection and copy, tab pages, visibility.
#include <gtest/gtest.h>

#include <string>

#include "KitFixture.h"
#include "kit/LayoutTextBound.h"
#include "kit/Messages.h"
#include "kit/SButton.h"
#include "kit/SMCListView.h"
#include "kit/SRichEdit.h"
#include "kit/SStatic.h"
#include "kit/STabCtrl.h"
#include "ui/MainWindow.h"

namespace velquin {
namespace {

using namespace kit;

// Rows "file<i>" with a percentage, the way the progress list fills its rows.
class RowsAdapter : public SMcAdapterBase {
 public:
  RowsAdapter(int rows, bool* destroyed) : rows(rows), destroyed(destroyed) {}
  ~RowsAdapter() override { *destroyed = true; }
  int getCount() override { return rows; }
  void getView(int position, SWindow* pItem, pugi::xml_node xmlTemplate) override {
    if (pItem->GetChildrenCount() == 0) {
      pItem->InitFromXml(xmlTemplate);
      ++built;
    }
    pItem->FindChildByName2<SStatic>("txt_file")->SetWindowText("[正在下载]file" + std::to_string(position));
    pItem->FindChildByName2<SStatic>("txt_progress")->SetWindowText("42.50%");
    ++views;
  }
  std::string GetColumnName(int iCol) const override { return "col" + std::to_string(iCol + 1); }
  int rows;
  bool* destroyed;
  int built = 0;
  int views = 0;
};

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dlg.Create(nullptr));
    dlg.ShowWindow(SW_SHOWNORMAL);
  }
  test::KitEnv env;
  MainWindow dlg;
};

TEST_F(ControlsTest, ListViewDrawsRowsFromItsAdapterInReusedRowWindows) {
  auto* tab = dlg.FindChildByID2<STabCtrl>(R::id::u_tab_main);
  auto* list = dlg.FindChildByID2<SMCListView>(R::id::u_lv_progress);
  ASSERT_TRUE(tab && list);
  ASSERT_TRUE(tab->SetCurSel(1));
  bool destroyed = false;
  auto* adapter = new RowsAdapter(100, &destroyed);
  list->SetAdapter(adapter);
  EXPECT_EQ(adapter->GetRefCount(), 2);
  adapter->Release();  // the list view owns it now
  dlg.Render();

  // Columns follow the header: 220 and 60 pixels; row 0 has the template's named parts.
  SWindow* row = list->GetItemPanel(0);
  ASSERT_NE(row, nullptr);
  struct {
    const char* name;
    int id;
    const char* cls;
  } parts[] = {{"col1", R::id::col1, "window"}, {"txt_file", R::id::txt_file, "text"},
               {"col2", R::id::col2, "window"}, {"txt_progress", R::id::txt_progress, "text"}};
  for (const auto& p : parts) {
    SCOPED_TRACE(p.name);
    SWindow* w = row->FindChildByIDAndClass(p.id, p.cls, -1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->GetName(), p.name);
  }
  const CRect& listRc = list->GetWindowRect();
  CRect col1 = row->FindChildByName("col1")->GetWindowRect();
  CRect col2 = row->FindChildByName("col2")->GetWindowRect();
  // Each cell keeps kCellPadding clear on either side of its column.
  const int pad = SMCListView::kCellPadding;
  EXPECT_EQ(col1, (CRect{listRc.left + pad, listRc.top + 20, listRc.left + 220 - pad, listRc.top + 40}));
  EXPECT_EQ(col2, (CRect{listRc.left + 220 + pad, listRc.top + 20, listRc.left + 280 - pad, listRc.top + 40}));
  EXPECT_EQ(row->FindChildByName("txt_file")->GetWindowRect().left, col1.left);
  CRect progress = row->FindChildByName("txt_progress")->GetWindowRect();
  EXPECT_NEAR((progress.left + progress.right) / 2, (col2.left + col2.right) / 2, 1);
  EXPECT_EQ(row->FindChildByName("txt_file")->GetWindowText(), "[正在下载]file0");

  // Only the visible rows are built, once; scrolling and refreshes reuse them.
  int visible = (listRc.Height() - 20 + 19) / 20;
  EXPECT_EQ(adapter->built, visible);
  for (int i = 0; i < 5; ++i) {
    env.Backend().PostWheel(&dlg, {listRc.left + 50, listRc.top + 60}, -1);
    env.Pump();
    adapter->notifyDataSetChanged();
    dlg.Render();
  }
  EXPECT_GT(list->GetScrollPos(), 0);
  EXPECT_EQ(adapter->built, visible);
  EXPECT_EQ(list->GetItemPanel(0), nullptr) << "row 0 scrolled away";

  // A click selects the row under the pointer.
  env.Backend().PostClick(&dlg, {listRc.left + 50, listRc.top + 25});
  env.Pump();
  EXPECT_EQ(list->GetSel(), list->GetScrollPos() / 20);

  // The click gave the list the focus: the keys scroll it, a row, a page, to either end.
  const int pageStep = (listRc.Height() - 20) - 20;
  const struct {
    int key;
    int position;  // the scroll position after it, -1: the last
  } keys[] = {{kKeyEnd, -1}, {kKeyHome, 0}, {kKeyDown, 20}, {kKeyPageDown, 20 + pageStep},
              {kKeyUp, pageStep}, {kKeyPageUp, 0}, {kKeyUp, 0}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    env.Backend().PostKey(&dlg, k.key);
    env.Pump();
    EXPECT_EQ(list->GetScrollPos(), k.position < 0 ? 100 * 20 - (listRc.Height() - 20) : k.position);
  }

  // Fewer rows: the view asks again and clamps its scroll position.
  adapter->rows = 2;
  adapter->notifyDataSetChanged();
  dlg.Render();
  EXPECT_EQ(list->GetScrollPos(), 0);
  EXPECT_NE(list->GetItemPanel(1), nullptr);
  EXPECT_EQ(list->GetItemPanel(2), nullptr);

  dlg.DestroyWindow();
  EXPECT_TRUE(destroyed) << "the list view releases its adapter with the window";
}

TEST_F(ControlsTest, RichEditScrollsSelectsAndCopies) {
  auto* edit = dlg.FindChildByID2<SRichEdit>(R::id::u_re_log);
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->IsReadOnly());
  std::string notes;
  for (int i = 1; i <= 40; ++i) notes += "第" + std::to_string(i) + "条: 修复了下载进度显示的问题\r\n";
  edit->SetWindowText(notes);
  dlg.Render();
  ASSERT_GT(edit->GetMaxScrollPos(), 0) << "long notes scroll";
  const CRect& rc = edit->GetWindowRect();
  CPoint inside{rc.left + 20, rc.top + 20};

  env.Backend().PostWheel(&dlg, inside, -1);
  env.Pump();
  EXPECT_GT(edit->GetScrollPos(), 0);
  env.Backend().PostKey(&dlg, kKeyEnd);  // keys go to the focused window: none yet
  env.Pump();
  EXPECT_LT(edit->GetScrollPos(), edit->GetMaxScrollPos());

  // A drag selects text; Ctrl+C copies it.
  env.Backend().PostMouseMove(&dlg, inside);
  env.Backend().PostMouseButton(&dlg, true, inside);
  env.Backend().PostMouseMove(&dlg, {rc.left + 120, rc.top + 40});
  env.Backend().PostMouseButton(&dlg, false, {rc.left + 120, rc.top + 40});
  env.Backend().PostKey(&dlg, 'c', kModCtrl);
  env.Pump();
  std::string selected = edit->GetSelectedText();
  EXPECT_FALSE(selected.empty());
  EXPECT_NE(notes.find(selected), std::string::npos);
  EXPECT_EQ(env.Backend().ClipboardText(), selected);

  env.Backend().PostKey(&dlg, 'a', kModCtrl);
  env.Backend().PostKey(&dlg, 'c', kModCtrl);
  env.Backend().PostKey(&dlg, kKeyEnd);
  env.Pump();
  EXPECT_EQ(env.Backend().ClipboardText(), notes);
  EXPECT_EQ(edit->GetScrollPos(), edit->GetMaxScrollPos());

  // Dragging the scroll bar's thumb to the top scrolls back to the start.
  env.Backend().PostMouseMove(&dlg, {rc.right - 5, rc.bottom - 10});
  env.Backend().PostMouseButton(&dlg, true, {rc.right - 5, rc.bottom - 10});
  env.Backend().PostMouseMove(&dlg, {rc.right - 5, rc.top - 200});
  env.Backend().PostMouseButton(&dlg, false, {rc.right - 5, rc.top - 200});
  env.Pump();
  EXPECT_EQ(edit->GetScrollPos(), 0);
}

TEST_F(ControlsTest, RichEditLaysOutNotesThatWouldHoldTheWindow) {
  // One letter with 100,000 combining marks kept the UI thread shaping text for over a
  // minute; each of these now lays out what the bound leaves of it.
  auto* edit = dlg.FindChildByID2<SRichEdit>(R::id::u_re_log);
  ASSERT_NE(edit, nullptr);
  const std::string acute = "\xCC\x81";  // U+0301, a combining mark
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct {
    const char* name;
    std::string notes;
    std::string shown;  // empty: only bounded in size
  } cases[] = {
      {"one letter, 100,000 marks", "a" + times(acute, 100000), "a" + times(acute, kLayoutMaxMarkRun)},
      {"letters with 100 marks each, 2 MB", times("e" + times(acute, 100), 10000), ""},
      {"a megabyte of lines", times("修复了下载进度显示的问题\n", 30000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit->SetWindowText(c.notes);
    dlg.Render();
    ASSERT_NE(dlg.GetFrame(), nullptr);
    const std::string& shown = edit->GetWindowText();
    EXPECT_LE(shown.size(), kLayoutTextMaxBytes + kLayoutTextCutMark.size());
    if (!c.shown.empty()) {
      EXPECT_TRUE(shown == c.shown);
    } else {
      EXPECT_TRUE(shown.ends_with(kLayoutTextCutMark)) << "cut, and the reader sees it";
      EXPECT_GT(edit->GetMaxScrollPos(), 0) << "laid out over many lines";
    }
  }
}

TEST_F(ControlsTest, RichEditLaysOutAgainOnlyForItsOwnChanges) {
  // The notes keep their layout while other windows change; their own text and font do not.
  auto* edit = dlg.FindChildByID2<SRichEdit>(R::id::u_re_log);
  ASSERT_NE(edit, nullptr);
  std::string notes;
  for (int i = 1; i <= 40; ++i) notes += "第" + std::to_string(i) + "条: 修复了下载进度显示的问题\n";
  edit->SetWindowText(notes);
  dlg.Render();
  int lines = edit->GetMaxScrollPos();
  ASSERT_GT(lines, 0);
  edit->ScrollTo(lines / 2);
  dlg.FindChildByID2<SStatic>(R::id::u_txt_local)->SetWindowText("当前版本:1.0.2.8");
  dlg.Render();
  EXPECT_EQ(edit->GetMaxScrollPos(), lines);
  EXPECT_EQ(edit->GetScrollPos(), lines / 2);

  edit->SetAttribute("font", "adding:8");
  edit->RequestRelayout();
  dlg.Render();
  EXPECT_GT(edit->GetMaxScrollPos(), lines) << "a larger font makes the notes taller";
  edit->SetWindowText("1. 一行");
  dlg.Render();
  EXPECT_EQ(edit->GetMaxScrollPos(), 0);
}

TEST_F(ControlsTest, TabPagesAndVisibilityFollowTheProgram) {
  auto* tab = dlg.FindChildByID2<STabCtrl>(R::id::u_tab_main);
  ASSERT_EQ(tab->GetItemCount(), 3u);
  EXPECT_EQ(tab->GetCurSel(), 0);
  for (int page : {2, 1, 0}) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(tab->SetCurSel(page));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tab->GetItem(i)->IsVisible(), i == page);
  }
  EXPECT_FALSE(tab->SetCurSel(3));
  EXPECT_EQ(tab->GetCurSel(), 0);

  // The run button takes the close button's place when the program swaps them.
  auto* run = dlg.FindChildByID2<SButton>(R::id::u_btn_run);
  auto* close = dlg.FindChildByID2<SButton>(R::id::u_btn_close);
  EXPECT_FALSE(run->IsVisible());
  close->SetVisible(false, true);
  run->SetVisible(true, true);
  const SImage* frame = dlg.GetFrame();
  EXPECT_TRUE(run->IsVisible(true));
  EXPECT_FALSE(close->IsVisible());
  EXPECT_NE(frame, nullptr);
  int hits = 0;
  struct Handler : IMainWindowHandler {
    int* hits;
    void Init(MainWindow*, intptr_t) override {}
    void UnInit() override {}
    void OnTimer(uint32_t) override {}
    bool HandleEvent(EventArgs* e) override {
      if (e->idFrom == R::id::u_btn_run) ++*hits;
      return true;
    }
  } handler;
  handler.hits = &hits;
  dlg.SetHandler(&handler);
  const CRect& r = run->GetWindowRect();
  env.Backend().PostClick(&dlg, {r.left + 10, r.top + 10});
  env.Pump();
  EXPECT_EQ(hits, 1);
  EXPECT_TRUE(dlg.IsWindow()) << "the hidden close button took no click";
  dlg.SetHandler(nullptr);
}

}  // namespace
}  // namespace velquin
