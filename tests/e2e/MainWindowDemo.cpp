// Shows the main window in a real window (SDL2), as start-up will, for the tests under Xvfb
// and for screenshots. Prints "ready <window id>" once the window shows; exits with the
// message loop's code.
// With --rows, then prints each progress row's file text as drawn: "row <n> <text>".
//   velquin-main-window-demo [--tip TEXT] [--fill] [--page N] [--error TITLE]
//                            [--offscreen PNG] [--rows]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "desktop/UpdaterWindow.h"
#include "kit/Messages.h"
#include "kit/SApplication.h"
#include "kit/SButton.h"
#include "kit/SMCListView.h"
#include "kit/SMessageBox.h"
#include "kit/SNotifyCenter.h"
#include "kit/SRichEdit.h"
#include "kit/SStatic.h"
#include "kit/STabCtrl.h"
#include "kit/backend/offscreen/OffscreenBackend.h"
#include "ui/MainWindow.h"
#include "ui/Resources.h"
#include "update/UserTexts.h"

using namespace velquin;
using namespace velquin::kit;

namespace {

// Rows for the progress page, so a screenshot shows what a download looks like.
class SampleRows : public SMcAdapterBase {
 public:
  int getCount() override { return 4; }
  void getView(int position, SWindow* pItem, pugi::xml_node xmlTemplate) override {
    // Names of a Linux release, the last too long for its column.
    static const char* kNames[] = {"bin/demo-app", "data/assets.pak", "share/doc/README.txt",
                                   "lib/plugins/render/opengl/libdemo-gl.so"};
    static const char* kDone[] = {"100.00%", "42.50%", "7.13%", "0.00%"};
    if (pItem->GetChildrenCount() == 0) pItem->InitFromXml(xmlTemplate);
    pItem->FindChildByName2<SStatic>("txt_file")->SetWindowText(std::string("[正在下载]") + kNames[position]);
    pItem->FindChildByName2<SStatic>("txt_progress")->SetWindowText(kDone[position]);
  }
  std::string GetColumnName(int iCol) const override { return "col" + std::to_string(iCol + 1); }
};

// Fills the controls as a session that offers an update would.
void Fill(MainWindow& dlg, int page) {
  dlg.FindChildByID2<SStatic>(R::id::u_txt_local)->SetWindowText("当前版本:1.0.2.7");
  dlg.FindChildByID2<SStatic>(R::id::u_txt_current)->SetWindowText("更新版本:1.0.3.0");
  dlg.FindChildByID2<SRichEdit>(R::id::u_re_log)
      ->SetWindowText("1. 下载更稳定，断线后给出提示\n2. 修复了进度显示不刷新的问题\n3. 启动速度提升\n4. 界面细节调整");
  auto* list = dlg.FindChildByID2<SMCListView>(R::id::u_lv_progress);
  auto* rows = new SampleRows;
  list->SetAdapter(rows);
  rows->Release();
  dlg.FindChildByID2<STabCtrl>(R::id::u_tab_main)->SetCurSel(page);
  // During an update "更新" is disabled, and the line under the list tells the whole update.
  if (page == 1) {
    dlg.FindChildByID2<SButton>(R::id::u_btn_start)->EnableWindow(false);
    dlg.FindChildByID2<SStatic>(R::id::u_txt_total)
        ->SetWindowText(window_text::WholeUpdateLine(45200000, 120000000, 3100000, 24));
  }
  if (page == 2) {
    dlg.FindChildByID2<STabCtrl>(R::id::u_tab_main)->SetCurSel(2);
    dlg.FindChildByID2<SStatic>(R::id::u_txt_note)->SetWindowText("没找到合适的更新资源");
    dlg.FindChildByID2<SButton>(R::id::u_btn_start)->SetVisible(false);
    dlg.FindChildByID2<SButton>(R::id::u_btn_close)->SetVisible(false);
    dlg.FindChildByID2<SButton>(R::id::u_btn_run)->SetVisible(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string tip = "Velquin 更新程序";
  std::string error;
  std::string offscreen;
  bool fill = false;
  bool rows = false;
  int page = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--tip") tip = next();
    else if (a == "--fill") fill = true;
    else if (a == "--page") page = std::atoi(next().c_str());
    else if (a == "--error") error = next();
    else if (a == "--offscreen") offscreen = next();
    else if (a == "--rows") rows = true;
  }
  std::unique_ptr<IBackend> backend =
      offscreen.empty() ? CreateSdlBackend() : std::make_unique<OffscreenBackend>();
  int code = 0;
  {
    SApplication app(std::move(backend), kHostClassName);
    InstallProgramResources(app);
    SNotifyCenter notify;
    MainWindow dlg;
    if (!dlg.Create(nullptr)) {
      std::fprintf(stderr, "the main window could not be created\n");
      return 2;
    }
    dlg.SendMessage(WM_INITDIALOG, 0, 0);
    dlg.FindChildByID2<SStatic>(R::id::u_txt_title)->SetWindowText(tip);
    if (fill) Fill(dlg, page);
    dlg.CenterWindow();
    dlg.ShowWindow(SW_SHOWNORMAL);
    if (!offscreen.empty()) {
      dlg.Render();
      return dlg.GetFrame()->WritePng(offscreen) ? 0 : 2;
    }
    std::printf("ready %llu\n", static_cast<unsigned long long>(dlg.GetNative()->SystemId()));
    std::fflush(stdout);
    if (rows) {
      app.GetMsgLoop().Post([&] {
        dlg.Render();  // lays the rows out as the screen shows them
        auto* list = dlg.FindChildByID2<SMCListView>(R::id::u_lv_progress);
        for (int i = 0; list != nullptr && i < list->GetAdapter()->getCount(); ++i) {
          SWindow* panel = list->GetItemPanel(i);
          auto* file = panel ? panel->FindChildByName2<SStatic>("txt_file") : nullptr;
          std::printf("row %d %s\n", i, file ? file->GetShownText().c_str() : "(hidden)");
        }
        std::fflush(stdout);
      });
    }
    if (!error.empty()) {
      // As the error display does: the message is the title, "error" the body.
      app.GetMsgLoop().Post([&] {
        SMessageBox(&dlg, "error", error, MB_ICONERROR);
        std::printf("dismissed\n");
        std::fflush(stdout);
      });
    }
    code = app.Run(&dlg);
  }
  return code;
}
