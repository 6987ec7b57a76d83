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
#include "support/Servers.h"
#include "transfer/CurlLooper.h"
#include "ui/CMainDlg.h"
#include "ui/Resources.h"
#include "core/Md5.h"

namespace velquin {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

inline std::string Md5Of(const std::string& bytes) {
  Md5 md5;
  md5.Update(bytes.data(), bytes.size());
  return md5.HexDigest();
}

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One file of a manifest: its name as the manifest writes it, the bytes the server has, and
// what the manifest says of it.
struct ServedFile {
  std::string name;
  std::string bytes;
  std::string hash{};  // empty: the right MD5
  bool onServer = true;
  bool hashListed = true;  // false: the manifest lists no hash for it
};

class SessionFixture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_nginx = new test::NginxServer();
  }
  static void TearDownTestSuite() {
    delete s_nginx;
    s_nginx = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    m_install = m_dir.Path() + "/app dir/";
    m_site = "site" + std::to_string(++s_sites);
    fs::create_directories(m_install);
    // The program the session starts: it records where it ran.
    WriteFile(m_install + "run.sh", "#!/bin/sh\npwd > started.txt\n");
    fs::permissions(m_install + "run.sh", fs::perms::owner_all);
  }

  std::string SiteDir() const { return s_nginx->Root() + "/" + m_site + "/"; }
  std::string SiteUrl() const { return s_nginx->HttpUrl() + "/" + m_site + "/"; }

  // Writes version.xml for version `version` and the files of that version on the server.
  void Publish(const std::string& version, const std::vector<ServedFile>& files,
               const std::string& settings = "") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting>" +
                      (settings.empty() ? "<MainVersion>" + version + "</MainVersion>" : settings) +
                      "</Setting><Log><![CDATA[line one\nline two]]></Log><Files>";
    for (const auto& f : files) {
      std::string served = f.name;
      std::replace(served.begin(), served.end(), '\\', '/');
      if (f.onServer) WriteFile(SiteDir() + version + "/" + served, f.bytes);
      xml += "<File name=\"" + f.name + "\"" +
             (f.hashListed ? " hash=\"" + (f.hash.empty() ? Md5Of(f.bytes) : f.hash) + "\"" : "") +
             " size=\"" + std::to_string(f.bytes.size()) + "\"/>";
    }
    xml += "</Files></Update>";
    WriteFile(SiteDir() + "version.xml", xml);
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

  static inline test::NginxServer* s_nginx = nullptr;
  static inline int s_sites = 0;
  test::TempDir m_dir;
  std::string m_install;
  std::string m_site;
  std::unique_ptr<test::KitEnv> m_env;
  std::unique_ptr<CMainDlg> m_dlg;
  std::vector<std::string> m_boxes;
  std::function<void(kit::SMessageBoxWnd&)> m_onBox;
};

}  // namespace velquin
