// The update session on the offscreen backend with a real nginx, shared by the session and
// fault tests: the real main window and controller, the real transfer engine, and a real
// program started at the end. Error boxes are recorded and dismissed as a user would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/kit/KitFixture.h"
#include "kit/SButton.h"
#include "kit/SMessageBox.h"
#include "platform/ArgumentMap.h"
#include "support/Release.h"
#include "support/Servers.h"
#include "support/SiteFixture.h"
#include "transfer/CurlLooper.h"
#include "ui/MainWindow.h"
#include "ui/Resources.h"

namespace velquin {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;
using test::ServedFile;
using test::WriteFile;

class SessionFixture : public test::SiteFixture {
 protected:
  static void SetUpTestSuite() {
    // The waits between the tries of a broken transfer are 10, 30 and 90 ms instead of
    // seconds, so that every broken transfer of the suites does not cost 13 s. Set before
    // any transfer thread runs.
    setenv("VELQUIN_RETRY_UNIT_MS", "10", 0);
    SiteFixture::SetUpTestSuite();
  }

  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    m_install = m_dir.Path() + "/app dir/";
    NextSite("site");
    // The program the session starts: it records where it ran.
    WriteProgram();
  }

  // Writes version.xml for version `version` and the files of that version on the server.
  void Publish(const std::string& version, const std::vector<ServedFile>& files,
               const std::string& settings = "") {
    test::PublishRelease(SiteDir(), version, files, settings);
  }

  // Builds the window and starts the session with the usual switches.
  void Start(const std::string& url, const std::string& exe = "run.sh") {
    // One application object at a time: the old window and kit go before the new ones come.
    m_dlg.reset();
    m_env.reset();
    m_env = std::make_unique<test::KitEnv>();
    const std::string line = "app --url=" + url + " \"--path=" + m_install + "\" --exe=" + exe +
                             " --tip=Title";
    ArgumentMap arguments;
    arguments.Parse(std::string_view(line));
    m_dlg = m_env->Runtime().OpenMainWindow(arguments);
    ASSERT_TRUE(m_dlg);
    WatchForBoxes();
  }

  // Error boxes are modal: record each title and press OK, from inside the loop; or, when a
  // test set m_onBox, leave the open box to it.
  void WatchForBoxes() {
    m_env->App().GetMsgLoop().Post([this] {
      if (auto* box = kit::SMessageBoxWnd::Current(); box && !box->IsDone()) {
        if (m_onBox) {
          m_onBox(*box);
        } else {
          m_boxes.push_back(box->GetTitle());
          box->EndDialog(kit::IDOK);
        }
      }
      std::this_thread::sleep_for(2ms);
      if (m_dlg) WatchForBoxes();
    });
  }

  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return m_env->PumpUntil(done, limit);
  }
  kit::SButton* Button(int id) { return m_dlg->FindChildByID2<kit::SButton>(id); }
  std::string Text(int id) { return m_dlg->FindChildByID(id)->GetWindowText(); }
  bool Offered() { return !Button(R::id::u_btn_start)->IsDisabled(); }
  bool Closed() { return !m_dlg->IsWindow(); }

  void TearDown() override {
    // Every transfer of the test has ended by now (each test waits for its outcome), so no
    // callback can reach the controller after it goes.
    m_dlg.reset();
    m_env.reset();
  }

  std::unique_ptr<test::KitEnv> m_env;
  std::unique_ptr<MainWindow> m_dlg;
  std::vector<std::string> m_boxes;
  std::function<void(kit::SMessageBoxWnd&)> m_onBox;
};

}  // namespace velquin
