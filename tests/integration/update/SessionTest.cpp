// The update session end to end on the offscreen backend (see SessionFixture.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <filesystem>
#include <thread>

#include "kit/SMCListView.h"
#include "kit/SStatic.h"
#include "kit/SMessageBox.h"
#include "kit/SRichEdit.h"
#include "kit/STabCtrl.h"
#include "platform/ArgumentMap.h"
#include "support/Servers.h"
#include "transfer/CurlLooper.h"
#include "ui/MainWindow.h"
#include "ui/SessionEvents.h"
#include "update/UserTexts.h"
#include "SessionFixture.h"
#include "support/Digest.h"
#include "support/Process.h"
#include "support/Tool.h"
#include "support/UpdateInvariant.h"

namespace velquin {
namespace {

class SessionTest : public SessionFixture {};

TEST_F(SessionTest, ManifestFailuresShowOneBoxEachAndOfferNothing) {
  // A public key as minisign makes it; the server has no signature by it.
  const std::string key =
      "untrusted comment: minisign public key 673FD258841D5899\n"
      "RWSZWB2EWNI/Z5FJvNFpx16gM/RG8qI3l5L7VGMnDIeqaTN3MweBtnqf\n";
  const std::string manifest =
      "<Update><Setting><MainVersion>9.0</MainVersion></Setting><Files/></Update>";
  const struct {
    std::string name;
    std::string body;  // served as version.xml; empty: not on the server
    bool unreachable;
    std::string title;
    std::string keyFile{};  // update-key.pub of the installation; empty: none
  } cases[] = {
      {"NotFound", "", false, "获取更新信息失败网络错误码(404)"},
      {"Unreachable", "", true, "获取更新信息失败"},
      {"HtmlPage", "<html><body><p>maintenance<br></body></html>", false, "解析更新信息失败"},
      {"Empty", " ", false, "解析更新信息失败"},
      {"SignedInstallationUnsignedManifest", manifest, false, "更新信息签名无效", key},
      {"BrokenKeyFile", manifest, false, "更新信息签名无效", "untrusted comment: x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_boxes.clear();
    if (!c.body.empty()) WriteFile(SiteDir() + "version.xml", c.body);
    fs::remove(m_install + "update-key.pub");
    if (!c.keyFile.empty()) WriteFile(m_install + "update-key.pub", c.keyFile);
    const std::string url =
        c.unreachable ? "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/"
                      : SiteUrl();
    Start(url);
    ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); })) << "no error box";
    m_env->Pump();
    EXPECT_EQ(m_boxes, std::vector<std::string>{c.title});
    EXPECT_FALSE(Offered());
    EXPECT_EQ(Text(R::id::u_txt_title), "Title");
    m_dlg.reset();
    fs::remove(SiteDir() + "version.xml");
  }
}

// A failure that leaves the installation whole (the check failed, or an all-or-nothing
// update did not commit) offers the run button once its box is closed, so the user is not
// locked out of the program until the server is mended; the button starts it and closes the
// window. A file-by-file update that failed midway may have replaced some files: the close
// button stays.
TEST_F(SessionTest, AFailureThatLeavesTheInstallationWholeOffersTheRunButton) {
  // A key pair as minisign makes it, for the signed installation whose manifest expired.
  const std::string keys = m_dir.Path() + "/keys/";
  fs::create_directories(keys);
  const test::ToolRun made =
      test::RunTool({"minisign", "-G", "-W", "-p", keys + "k.pub", "-s", keys + "k.sec"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  enum class Stage { Check, Update };
  const struct {
    std::string name;
    Stage stage;
    std::string box;
    bool run;  // the run button after the box; otherwise the close button stays
    std::string settings{};  // of a release 2.0 whose b.txt is missing on the server
    bool unreachable = false;
    bool signedInstallation = false;  // update-key.pub is the pair's public key
    bool sign = false;                // version.xml is signed by it
  } cases[] = {
      {"UnreachableServer", Stage::Check, "获取更新信息失败", true, "", true},
      {"RefusedManifest", Stage::Check, "更新信息签名无效", true, "", false, true, false},
      {"ExpiredSignedManifest", Stage::Check, "更新信息已过期", true,
       "<MainVersion>2.0</MainVersion><Expires>2001-01-01T00:00:00Z</Expires>", false, true, true},
      {"AllOrNothingUpdateFailed", Stage::Update, "下载资源失败网络错误码(404)", true,
       "<MainVersion>2.0</MainVersion><Atomic>1</Atomic>"},
      {"FileByFileUpdateFailedMidway", Stage::Update, "下载资源失败网络错误码(404)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_boxes.clear();
    NextSite("whole");
    fs::remove(m_install + "started.txt");
    fs::remove(m_install + "update-key.pub");
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "a.txt", "old a");
    Publish("2.0", {{"a.txt", "new a"}, {"b.txt", "new b", "", false}}, c.settings);
    if (c.signedInstallation) fs::copy_file(keys + "k.pub", m_install + "update-key.pub");
    if (c.sign) {
      const test::ToolRun signed_ = test::RunTool({"minisign", "-S", "-s", keys + "k.sec", "-m",
                                                   SiteDir() + "version.xml"});
      ASSERT_EQ(signed_.exitCode, 0) << signed_.output;
    }
    const std::string url =
        c.unreachable ? "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/"
                      : SiteUrl();
    Start(url);
    if (c.stage == Stage::Update) {
      ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
      Button(R::id::u_btn_start)->Click();
    }
    ASSERT_TRUE(PumpUntil([&] {
      return !m_boxes.empty() && (c.stage == Stage::Check || m_dlg->GetController().IsWorkerDone());
    })) << "no error box";
    if (c.run) {
      ASSERT_TRUE(PumpUntil([&] { return Button(R::id::u_btn_run)->IsVisible(); }));
    }
    // Every report of the session has come: the buttons stay as they are now.
    m_env->Pump();
    std::this_thread::sleep_for(200ms);
    m_env->Pump();
    EXPECT_EQ(m_boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(Button(R::id::u_btn_run)->IsVisible(), c.run);
    EXPECT_EQ(Button(R::id::u_btn_close)->IsVisible(), !c.run);
    EXPECT_FALSE(Offered());
    // Nothing was changed; the file-by-file update replaced a.txt before b.txt failed.
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_EQ(ReadFile(m_install + "a.txt"), c.run ? "old a" : "new a");
    EXPECT_FALSE(fs::exists(m_install + "started.txt"));
    if (c.run) {
      Button(R::id::u_btn_run)->Click();
      ASSERT_TRUE(PumpUntil([&] { return Closed(); }));
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (ReadFile(m_install + "started.txt").empty() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(ReadFile(m_install + "started.txt"),
                fs::path(m_install).parent_path().string() + "\n");
    }
    m_dlg.reset();
  }
}

// A signed manifest that withdraws the installed version: the ordinary offer page, with the
// older version marked and its notes, and "更新" takes the installation back to it. The same
// manifest unsigned offers nothing.
TEST_F(SessionTest, AWithdrawnInstalledVersionIsOfferedBackOnTheOrdinaryPage) {
  const std::string keys = m_dir.Path() + "/keys/";
  fs::create_directories(keys);
  const test::ToolRun made =
      test::RunTool({"minisign", "-G", "-W", "-p", keys + "k.pub", "-s", keys + "k.sec"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  for (const bool signedManifest : {false, true}) {
    SCOPED_TRACE(signedManifest ? "signed" : "unsigned");
    NextSite("withdrawn");
    fs::remove(m_install + "update-key.pub");
    if (signedManifest) fs::copy_file(keys + "k.pub", m_install + "update-key.pub");
    WriteFile(m_install + "version.ini", "[Version]\nversion=2.0\n");
    Publish("1.0", {},
            "<MainVersion>1.0</MainVersion><Withdrawn>2.0</Withdrawn><Expires>2999-01-01T00:00:00Z"
            "</Expires>");
    if (signedManifest) {
      const test::ToolRun signed_ = test::RunTool({"minisign", "-S", "-s", keys + "k.sec", "-m",
                                                   SiteDir() + "version.xml"});
      ASSERT_EQ(signed_.exitCode, 0) << signed_.output;
    }
    Start(SiteUrl());
    if (!signedManifest) {
      ASSERT_TRUE(PumpUntil([&] { return Button(R::id::u_btn_run)->IsVisible(); }));
      EXPECT_EQ(Text(R::id::u_txt_note), "没找到合适的更新资源");
      m_dlg.reset();
      continue;
    }
    ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
    EXPECT_EQ(Text(R::id::u_txt_local), "当前版本:2.0");
    EXPECT_EQ(Text(R::id::u_txt_current), "更新版本:1.0(回退)");
    EXPECT_EQ(Text(R::id::u_re_log), "line one\nline two");
    EXPECT_FALSE(Button(R::id::u_btn_run)->IsVisible());
    Button(R::id::u_btn_start)->Click();
    ASSERT_TRUE(PumpUntil([&] { return Closed(); }));
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_TRUE(m_boxes.empty());
    m_dlg.reset();
  }
}

TEST_F(SessionTest, OfferShowsVersionsAndNotesOrSaysNothingApplies) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0.2.7\nGrayID=42\n");
  Publish("1.0.3.0", {});
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  EXPECT_EQ(Text(R::id::u_txt_local), "当前版本:1.0.2.7");
  EXPECT_EQ(Text(R::id::u_txt_current), "更新版本:1.0.3.0");
  EXPECT_EQ(Text(R::id::u_re_log), "line one\nline two");
  EXPECT_TRUE(Button(R::id::u_btn_start)->IsVisible());
  EXPECT_FALSE(Button(R::id::u_btn_run)->IsVisible());
  EXPECT_EQ(m_dlg->GetController().GetSelectedVersion(), "1.0.3.0");
  m_dlg.reset();

  // Gray release for identifier 42 in (40, 50); the main version is already installed.
  Publish("1.0.2.7", {},
          "<mainversion>1.0.2.7</mainversion><grayversion>1.0.4.0</grayversion>"
          "<graymin>40</graymin><graymax>50</graymax>");
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  EXPECT_EQ(Text(R::id::u_txt_current), "更新版本:1.0.4.0");
  m_dlg.reset();

  // The marker file opts in to the pre-release, even where the gray rule would apply.
  WriteFile(m_install + "preupdate.txt", "");
  Publish("1.0.2.7", {},
          "<MainVersion>1.0.3.0</MainVersion><GrayVersion>1.0.4.0</GrayVersion>"
          "<GrayMin>40</GrayMin><GrayMax>50</GrayMax><PreVersion>1.1.0.0</PreVersion>");
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  EXPECT_EQ(Text(R::id::u_txt_current), "更新版本:1.1.0.0");
  fs::remove(m_install + "preupdate.txt");

  // Nothing newer: the note, the run button in place of the close button, the last page.
  Publish("1.0.2.7", {});
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Button(R::id::u_btn_run)->IsVisible(); }));
  EXPECT_EQ(Text(R::id::u_txt_note), "没找到合适的更新资源");
  EXPECT_FALSE(Button(R::id::u_btn_start)->IsVisible());
  EXPECT_FALSE(Button(R::id::u_btn_close)->IsVisible());
  EXPECT_EQ(m_dlg->FindChildByID2<kit::STabCtrl>(R::id::u_tab_main)->GetCurSel(), 2);
  EXPECT_TRUE(m_boxes.empty());
}

TEST_F(SessionTest, FullUpdateInstallsOnlyWhatDiffersAndStartsTheProgram) {
  WriteFile(m_install + "version.ini", "; keep me\n[Version]\nversion=1.0.2.7\nGrayID=7\nExtra=x\n");
  WriteFile(m_install + "current.txt", "same bytes");
  WriteFile(m_install + "lib/old.bin", "old bytes");
  fs::permissions(m_install + "lib/old.bin", fs::perms(0750));
  // Left by an earlier run that was cut short: marked as the updater marks its temporary files.
  WriteFile(m_install + "lib/old.bin.bak", "left by an earlier run, much longer than the new file");
  ASSERT_EQ(setxattr((m_install + "lib/old.bin.bak").c_str(), "user.velquin-update", "temporary",
                     9, 0),
            0);
  Publish("1.1.0", {
                       {"current.txt", "same bytes",
                        test::UpperCase(test::Md5HexOfBytes("same bytes"))},
                       {"deep/er/new.txt", "brand new"},
                       {"lib\\old.bin", "new bytes"},
                       {"with space.txt", "spaced"},
                       {"mixed/sub\\file.txt", "mixed separators"},
                   });
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  Button(R::id::u_btn_start)->Click();
  ASSERT_TRUE(PumpUntil([&] { return Closed(); })) << "the session did not complete";

  EXPECT_TRUE(m_boxes.empty());
  EXPECT_EQ(ReadFile(m_install + "current.txt"), "same bytes");
  EXPECT_EQ(ReadFile(m_install + "deep/er/new.txt"), "brand new");
  EXPECT_EQ(ReadFile(m_install + "lib/old.bin"), "new bytes");
  // A replaced file keeps its permissions (an executable stays executable).
  EXPECT_EQ(fs::status(m_install + "lib/old.bin").permissions(), fs::perms(0750));
  EXPECT_EQ(ReadFile(m_install + "with space.txt"), "spaced");
  EXPECT_EQ(ReadFile(m_install + "mixed/sub/file.txt"), "mixed separators");
  for (const auto& e : fs::recursive_directory_iterator(m_install)) {
    EXPECT_NE(e.path().extension(), ".bak") << e.path();
  }
  EXPECT_EQ(ReadFile(m_install + "version.ini"),
            "; keep me\n[Version]\nversion=1.1.0\nGrayID=7\nExtra=x\n");
  // The current file was never asked for; the blank went out escaped.
  EXPECT_TRUE(s_nginx->WaitForLogged("/" + m_site + "/1.1.0/with%20space.txt"));
  EXPECT_TRUE(s_nginx->WaitForLogged("/" + m_site + "/1.1.0/lib/old.bin"));
  EXPECT_EQ(ReadFile(s_nginx->AccessLog()).find("/1.1.0/current.txt"), std::string::npos);
  // The program ran in the install directory. The loop has ended with the window, so this
  // waits without it.
  const std::string started = m_install + "started.txt";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(started).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadFile(started), fs::path(m_install).parent_path().string() + "\n");
}

TEST_F(SessionTest, FailedFilesAreReportedAndLeaveTheInstallationAsItWas) {
  struct Case {
    std::string name;
    std::vector<ServedFile> files;
    std::vector<std::string> boxes;
    int remaining;
  };
  const Case cases[] = {
      {"OneOfThreeMissing",
       {{"a.txt", "new a"}, {"b.txt", "new b", "", false}, {"c.txt", "new c"}},
       {"下载资源失败网络错误码(404)"},
       1},
      {"HashMismatch", {{"b.txt", "new b", std::string(32, '0')}}, {"下载资源失败"}, 1},
      {"NameLeavesTheInstallDirectory", {{"../outside.txt", "evil"}}, {"下载资源失败"}, 1},
      {"AbsoluteName", {{"/tmp/velquin-absolute.txt", "evil"}}, {"下载资源失败"}, 1},
      {"BackslashedDotDot", {{"a.txt", "new a"}, {"sub\\..\\..\\outside.txt", "evil"}},
       {"下载资源失败"}, 1},
      {"DotDotInsideAPath", {{"sub/../../outside.txt", "evil"}}, {"下载资源失败"}, 1},
      // Longer than a name may be: refused before anything is created for it.
      {"NameOf300Characters", {{"a.txt", "new a"}, {std::string(300, 'n'), "long"}},
       {"下载资源失败"}, 1},
      {"HashOf40Characters", {{"b.txt", "new b", std::string(40, 'a')}}, {"下载资源失败"}, 1},
  };
  for (const auto& c : cases) {
    test::FaultCase fault(c.name);
    m_boxes.clear();
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    WriteFile(m_install + "b.txt", "old b");
    Publish("2.0", c.files);
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    for (const auto& f : c.files) invariant.Expect(f.name, f.bytes);
    Start(SiteUrl());
    ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
    Button(R::id::u_btn_start)->Click();
    ASSERT_TRUE(PumpUntil([&] {
      return m_boxes.size() == c.boxes.size() &&
             m_dlg->GetController().GetRemainingCount() == c.remaining &&
             m_dlg->GetController().IsWorkerDone();
    })) << "boxes: " << m_boxes.size();
    m_env->Pump();
    EXPECT_EQ(m_boxes, c.boxes);
    EXPECT_EQ(ReadFile(m_install + "b.txt"), "old b");
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    EXPECT_FALSE(fs::exists(m_dir.Path() + "/outside.txt"));
    EXPECT_FALSE(fs::exists("/tmp/velquin-absolute.txt"));
    EXPECT_FALSE(Closed());
    EXPECT_EQ(invariant.Check(), 0);
    m_dlg.reset();
  }
}

// A server that fails every file: one box at a time, the other errors go to the log, and the
// box and then the window close on a close request (it used to stack a box per failed file).
TEST_F(SessionTest, ManyFailedFilesShowOneBoxAtATimeAndTheWindowStillCloses) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  std::vector<ServedFile> files;
  for (int i = 0; i < 200; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "x", "", false});
  Publish("2.0", files);
  std::set<kit::SMessageBoxWnd*> seen;
  m_onBox = [&](kit::SMessageBoxWnd& box) {
    seen.insert(&box);
    // Every error has come while this box stayed open: a close request dismisses it.
    if (m_dlg->GetController().GetErrorCount() == 200) box.SendMessage(kit::WM_CLOSE);
  };
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  Button(R::id::u_btn_start)->Click();
  ASSERT_TRUE(PumpUntil([&] {
    return m_dlg->GetController().GetErrorCount() == 200 && kit::SMessageBoxWnd::Current() == nullptr;
  }, 60s));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(Closed());
  m_dlg->SendMessage(kit::WM_CLOSE);
  EXPECT_TRUE(Closed());
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
}

// Closing the window while the update is being installed (here the commit of an
// all-or-nothing update, whose removals check two large files the release dropped by their
// MD5 first) is answered at once: the window is gone while the install step still runs, its
// journal still there. The install is never left half done: the session's end (the
// controller's, when the window object goes) waits for it, and then 2.0 is whole.
TEST_F(SessionTest, ClosingDuringTheInstallStepIsAnsweredAtOnceAndTheInstallStillEnds) {
  const std::string journal = m_install + ".velquin-update.journal";
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "a.txt", "a of 1.0");
  std::string removed;
  for (const std::string name : {"big1.bin", "big2.bin"}) {
    WriteFile(m_install + name, "");
    fs::resize_file(m_install + name, 512u << 20);
    // md5sum is the independent judge of the listed MD5.
    const std::vector<std::string> md5 = test::OutputLines({"md5sum", m_install + name}, 120s);
    ASSERT_FALSE(md5.empty());
    removed += "<File name=\"" + name + "\" hash=\"" + md5[0].substr(0, 32) + "\"/>";
  }
  Publish("2.0", {{"a.txt", "a of 2.0"}}, "<MainVersion>2.0</MainVersion><Atomic>1</Atomic>");
  std::string manifest = ReadFile(SiteDir() + "version.xml");
  manifest.insert(manifest.rfind("</Update>"), "<Removed>" + removed + "</Removed>");
  WriteFile(SiteDir() + "version.xml", manifest);

  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  Button(R::id::u_btn_start)->Click();
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(journal); }, 60s)) << "the commit never began";
  m_dlg->SendMessage(kit::WM_CLOSE);
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(fs::exists(journal)) << "the close waited for the install step";
  m_dlg.reset();
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 2.0");
  EXPECT_FALSE(fs::exists(m_install + "big1.bin"));
  EXPECT_FALSE(fs::exists(m_install + "big2.bin"));
}

TEST_F(SessionTest, EmptyFileListCompletesAtOnceAndAMissingProgramIsReported) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  Publish("2.0", {});
  Start(SiteUrl(), "missing-program");
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  Button(R::id::u_btn_start)->Click();
  ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); }));
  EXPECT_EQ(m_boxes, std::vector<std::string>{"启动进程失败(2)"});
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
  EXPECT_TRUE(Button(R::id::u_btn_run)->IsVisible());
  EXPECT_FALSE(Button(R::id::u_btn_close)->IsVisible());
  // The run button tries again silently and leaves the window open.
  Button(R::id::u_btn_run)->Click();
  m_env->Pump();
  EXPECT_EQ(m_boxes.size(), 1u);
  EXPECT_FALSE(Closed());
}

TEST_F(SessionTest, ProgressPageShowsARowPerDownloadFillingUp) {
  m_site = "slow-" + m_site;
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "same.txt", "same");
  Publish("2.0", {{"same.txt", "same"}, {"big.bin", std::string(900000, 'b')}, {"small.txt", "s"}});
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  Button(R::id::u_btn_start)->Click();
  auto* list = m_dlg->FindChildByID2<kit::SMCListView>(R::id::u_lv_progress);
  auto* total = m_dlg->FindChildByID2<kit::SStatic>(R::id::u_txt_total);
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(m_dlg->FindChildByID2<kit::STabCtrl>(R::id::u_tab_main)->GetCurSel(), 1);
  // Rows come with the refresh timer; the big file arrives at 200 KB/s, so it is seen midway.
  auto cell = [&](int row, const char* name) {
    kit::SWindow* panel = list->GetItemPanel(row);
    kit::SWindow* text = panel ? panel->FindChildByName(name) : nullptr;
    return text ? text->GetWindowText() : std::string();
  };
  ASSERT_TRUE(PumpUntil([&] {
    const std::string percent = cell(0, "txt_progress");
    return !percent.empty() && percent != "0.00%" && percent != "100.00%";
  })) << cell(0, "txt_progress");
  EXPECT_EQ(cell(0, "txt_file"), "[正在下载]big.bin");
  EXPECT_EQ(cell(1, "txt_file"), "[正在下载]small.txt");  // the current file has no row
  // The line for the whole update: the bytes of both downloads (900,001), and once two
  // refreshes have passed the speed of the limited site (200 KiB/s) and the time left. The
  // update takes 4 s, so the speed is seen before it ends.
  const std::regex line(
      "已下载 [0-9]+\\.[0-9] KB / 900\\.0 KB，[0-9]+\\.[0-9] KB/s，剩余 [0-9]+ 秒");
  ASSERT_TRUE(PumpUntil([&] { return total->GetWindowText().find("/s") != std::string::npos; }))
      << total->GetWindowText();
  EXPECT_TRUE(std::regex_match(total->GetWindowText(), line)) << total->GetWindowText();
  ASSERT_TRUE(PumpUntil([&] { return Closed(); }));
  EXPECT_TRUE(m_boxes.empty());
}

TEST_F(SessionTest, ErrorBoxTitlesAndTheRoutesOfTheDispatchTable) {
  Publish("1.0", {});
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered() || !m_boxes.empty(); }));
  const struct {
    ErrorKind kind;
    int code;
    std::string title;
  } cases[] = {
      {ErrorKind::ParseManifest, 0, "解析更新信息失败"},
      {ErrorKind::Download, 404, "下载资源失败网络错误码(404)"},
      {ErrorKind::FetchManifest, -1, "获取更新信息失败"},
      {ErrorKind::FileLimit, 96, "可同时打开的文件数上限太低(96)"},
      {ErrorKind::Signature, 0, "更新信息签名无效"},
      {ErrorKind::Expired, 0, "更新信息已过期"},
      {ErrorKind::DiskSpace, 0, "磁盘空间不足"},
      {ErrorKind::NotWritable, 0, "无法写入安装目录"},
      {static_cast<ErrorKind>(9), 0, "No error"},
  };
  for (const auto& c : cases) {
    m_boxes.clear();
    ErrorEvent error(m_dlg.get());
    error.errorKind = c.kind;
    error.networkCode = c.code;
    EXPECT_TRUE(m_dlg->GetController().HandleEvent(&error));
    EXPECT_EQ(m_boxes, std::vector<std::string>{c.title});
  }
  m_boxes.clear();
  // A command from a control that is neither button is not the controller's.
  kit::EventCmd fromTab(m_dlg->FindChildByID(R::id::u_tab_main));
  EXPECT_FALSE(m_dlg->GetController().HandleEvent(&fromTab));
  // Nor is an event sent by a window outside this session's window.
  kit::SAutoRefPtr<kit::SWindow> stranger = kit::SAutoRefPtr<kit::SWindow>::Adopt(new kit::SWindow);
  ErrorEvent foreign(stranger.get());
  foreign.errorKind = ErrorKind::Download;
  EXPECT_FALSE(m_dlg->GetController().HandleEvent(&foreign));
  EXPECT_TRUE(m_boxes.empty());
}

// A temporary file is always made new: a link left where it goes is removed, never followed.
// One that cannot be written fails its entry alone.
TEST_F(SessionTest, TemporaryFilesAreMadeNewAndOnesThatCannotBeWrittenFailTheirEntry) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "linked.txt", "old linked");
  WriteFile(m_install + "big.bin", "old big");
  // Someone put a link where the temporary file goes, pointing outside the installation.
  const std::string target = m_dir.Path() + "/target.txt";
  ASSERT_EQ(symlink(target.c_str(), (m_install + "linked.txt.bak").c_str()), 0);
  Publish("2.0", {{"linked.txt", "new linked"}, {"big.bin", std::string(300000, 'b')}});
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));

  // A full disk, as far as this process can tell: writes past 100000 bytes fail.
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 100000;
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  Button(R::id::u_btn_start)->Click();
  const bool reported = PumpUntil([&] {
    return m_dlg->GetController().GetErrorCount() == 1 && m_dlg->GetController().IsWorkerDone() &&
           m_dlg->GetController().GetRemainingCount() == 1;
  });
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(reported) << m_boxes.size();
  m_env->Pump();
  EXPECT_EQ(m_boxes, std::vector<std::string>{"下载资源失败"});
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::is_symlink(m_install + "linked.txt.bak"));
  EXPECT_EQ(ReadFile(m_install + "linked.txt"), "new linked");
  EXPECT_EQ(ReadFile(m_install + "big.bin"), "old big");
  EXPECT_EQ(m_dlg->GetController().GetErrorCount(), 1);
}

TEST(WindowText, ProgressRowPercentWithTwoDecimals) {
  const struct {
    uint64_t downloaded, total;
    const char* text;
  } cases[] = {
      {0, 0, "0.00%"},  // no size known yet
      {425, 1000, "42.50%"},
      {1000, 1000, "100.00%"},
      {3000000000ull, 6000000000ull, "50.00%"},  // beyond 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(window_text::Percent(c.downloaded, c.total), c.text);
}

}  // namespace
}  // namespace velquin
