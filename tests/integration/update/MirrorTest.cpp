// Files from mirrors: a signed manifest's Setting/Mirror list the places a file, its compressed
// copy or its patch also comes from when the base URL fails it. Run as the real velquin-update
// without a window against a real nginx (the base and each mirror a directory of their own on
// it), the fault server for what nginx cannot do (a base that resets every file, a transfer
// cut at a byte for good), and minisign for the keys and signatures. Every row checks the
// update's invariant: each installed file old or new, nothing outside the installation
// changed, version.ini whole.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ValueForms.h"
#include "support/Digest.h"
#include "support/Process.h"
#include "support/Servers.h"
#include "support/SiteFixture.h"
#include "support/Tool.h"
#include "support/UpdateInvariant.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;

const std::string kDownloadFailed = "下载资源失败";
// Nothing listens on port 1 of the loopback: every try is refused.
const std::string kDownMirror = "http://127.0.0.1:1/down/";

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  test::WriteFile(path, content);
}

// 1 MiB and a bit in numbered lines: a byte out of place shows in the digest.
std::string BigBytes() {
  std::string big;
  for (int i = 0; big.size() < 1100000; ++i) big += "mirror line " + std::to_string(i) + "\n";
  big.resize(1100000);
  return big;
}

struct File {
  std::string name;
  std::string bytes;
};

// Public: the tables' steps reach the fixture through a reference.
class MirrorTest : public test::SiteFixture {
 public:
  static void SetUpTestSuite() {
    // Tries 10, 30 and 90 ms apart, so that a source failed for good gives up at once.
    setenv("VELQUIN_RETRY_UNIT_MS", "10", 0);
    SiteFixture::SetUpTestSuite();
    s_faults = new test::FaultServer(s_nginx->Root());
    s_keys = new test::TempDir();
    const test::ToolRun made = test::RunTool(
        {"minisign", "-G", "-W", "-p", s_keys->Path() + "/a.pub", "-s", s_keys->Path() + "/a.sec"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }
  static void TearDownTestSuite() {
    delete s_faults;
    delete s_keys;
    s_faults = nullptr;
    s_keys = nullptr;
    SiteFixture::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    ASSERT_TRUE(s_faults->Ok()) << "the fault server did not start";
    NewInstallation(true);
  }

  // An installation at 1.0, signed (holding the key) or not, and a site of its own.
  void NewInstallation(bool signedInstall) {
    NextSite("mirror");
    FreshOutputs();
    m_install = m_dir.Path() + "/" + m_site + "/app/";
    WriteVersionIni("1.0");
    WriteProgram("#!/bin/sh\n", /*executable=*/false);
    Write(m_install + "bad-a.txt", "old a");
    if (signedInstall) fs::copy_file(s_keys->Path() + "/a.pub", m_install + "update-key.pub");
  }

  // The base's version.xml (signed when `sign`) listing the files with every digest and size,
  // and the mirrors in order; `extra` goes into each File element (a compressed copy's).
  void PublishManifest(const std::vector<File>& files, const std::vector<std::string>& mirrors,
                       bool sign, const std::string& extra = "") const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting>"
                      "<MainVersion>2.0</MainVersion><Expires>" +
                      FormatUtcTime(static_cast<int64_t>(std::time(nullptr)) + 30 * 86400) +
                      "</Expires>";
    for (const std::string& mirror : mirrors) xml += "<Mirror>" + mirror + "</Mirror>";
    xml += "</Setting><Log>notes</Log><Files>";
    for (const File& f : files) {
      xml += "<File name=\"" + f.name + "\" hash=\"" + test::Md5HexOfBytes(f.bytes) +
             "\" sha256=\"" + test::Sha256HexOfBytes(f.bytes) + "\" size=\"" +
             std::to_string(f.bytes.size()) + "\"" + extra + "/>";
    }
    Write(SiteDir() + "version.xml", xml + "</Files></Update>");
    if (!sign) return;
    const test::ToolRun run =
        test::RunTool({"minisign", "-S", "-s", s_keys->Path() + "/a.sec", "-m",
                       SiteDir() + "version.xml", "-x", SiteDir() + "version.xml.minisig"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }
  // The files of version 2.0 under `dir` of the site ("" the base, "m1/" a mirror).
  void PutFiles(const std::string& dir, const std::vector<File>& files) const {
    for (const File& f : files) Write(SiteDir() + dir + "2.0/" + f.name, f.bytes);
  }
  std::string MirrorUrl(const std::string& dir) const { return SiteUrl() + dir; }
  // Whether nginx was asked for `path` under the site.
  bool Asked(const std::string& path) const {
    return ReadFile(s_nginx->AccessLog()).find("/" + m_site + "/" + path + "\n") !=
           std::string::npos;
  }
  // The site seen through the fault server, every file behind `fault` (version.xml too, whole
  // unless the fault reaches it).
  std::string FaultUrl(const std::string& scope, const std::string& fault) const {
    return s_faults->Url() + "/" + scope + "/" + fault + "/" + m_site + "/";
  }

  static inline test::FaultServer* s_faults = nullptr;
  static inline test::TempDir* s_keys = nullptr;
};

const std::vector<File> kFiles{{"bad-a.txt", "new a"}, {"bad-b.bin", std::string(3000, 'b')}};

TEST_F(MirrorTest, EachSourceIsTriedInTurnAndOnlyRightBytesAreInstalled) {
  struct Case {
    const char* name;
    bool signedInstall;
    // Puts the files where the case wants them, and gives the base URL and the mirrors.
    std::function<void(MirrorTest&, std::string& base, std::vector<std::string>& mirrors)> site;
    bool installed;                     // the new files are in place, version 2.0 recorded
    std::vector<std::string> asked;     // what nginx must have been asked for, under the site
    std::vector<std::string> notAsked;  // and what never
    std::vector<std::string> logged;    // lines of the log
  };
  const std::vector<File> wrong{{"bad-a.txt", "evil!"}, {"bad-b.bin", std::string(3000, 'e')}};
  const Case cases[] = {
      {"the base has no files, the first mirror has them", true,
       [](MirrorTest& t, std::string&, std::vector<std::string>& mirrors) {
         t.PutFiles("m1/", kFiles);
         mirrors = {t.MirrorUrl("m1/")};
       },
       true, {"2.0/bad-a.txt", "m1/2.0/bad-a.txt", "m1/2.0/bad-b.bin"}, {},
       {"the source failed: bad-a.txt: "}},
      {"the base resets every file, the first mirror has them", true,
       [](MirrorTest& t, std::string& base, std::vector<std::string>& mirrors) {
         t.PutFiles("", kFiles);
         t.PutFiles("m1/", kFiles);
         base = t.FaultUrl("bad", "reset");
         mirrors = {t.MirrorUrl("m1/")};
       },
       true, {"m1/2.0/bad-a.txt", "m1/2.0/bad-b.bin"}, {}, {}},
      {"a mirror that is down: the next one", true,
       [](MirrorTest& t, std::string&, std::vector<std::string>& mirrors) {
         t.PutFiles("m2/", kFiles);
         mirrors = {kDownMirror, t.MirrorUrl("m2/")};
       },
       true, {"m2/2.0/bad-a.txt", "m2/2.0/bad-b.bin"}, {},
       {"the source failed: bad-a.txt: " + kDownMirror + "2.0/bad-a.txt"}},
      {"a mirror with wrong bytes is refused: the next one", true,
       [&wrong](MirrorTest& t, std::string&, std::vector<std::string>& mirrors) {
         t.PutFiles("m1/", wrong);
         t.PutFiles("m2/", kFiles);
         mirrors = {t.MirrorUrl("m1/"), t.MirrorUrl("m2/")};
       },
       true, {"m1/2.0/bad-a.txt", "m2/2.0/bad-a.txt", "m2/2.0/bad-b.bin"}, {},
       {"the source failed: bad-a.txt: SHA-256 " + test::Sha256HexOfBytes("evil!")}},
      {"every source fails: the entry fails as without mirrors", true,
       [&wrong](MirrorTest& t, std::string&, std::vector<std::string>& mirrors) {
         t.PutFiles("m2/", wrong);
         mirrors = {t.MirrorUrl("m1/"), kDownMirror, t.MirrorUrl("m2/")};
       },
       false, {"2.0/bad-a.txt", "m1/2.0/bad-a.txt", "m2/2.0/bad-a.txt"}, {},
       {"every source failed; tried before: ", "m1/2.0/bad-a.txt: bad-a.txt: ",
        kDownMirror + "2.0/bad-a.txt: "}},
      {"an unsigned installation ignores the mirrors", false,
       [](MirrorTest& t, std::string&, std::vector<std::string>& mirrors) {
         t.PutFiles("m1/", kFiles);
         mirrors = {t.MirrorUrl("m1/")};
       },
       false, {"2.0/bad-a.txt"}, {"m1/2.0/bad-a.txt", "m1/2.0/bad-b.bin"},
       {"version.xml lists 1 mirror(s); an unsigned installation uses none"}},
  };
  for (const Case& c : cases) {
    test::FaultCase fault(c.name);
    NewInstallation(c.signedInstall);
    std::string base = SiteUrl();
    std::vector<std::string> mirrors;
    c.site(*this, base, mirrors);
    PublishManifest(kFiles, mirrors, c.signedInstall);
    test::UpdateInvariant invariant(m_install, m_dir.Path() + "/" + m_site);
    for (const File& f : kFiles) invariant.Expect(f.name, f.bytes);
    invariant.ExpectVersionIni("[Version]\nversion=2.0\n");

    const test::HeadlessRun run = Run("--apply", base);
    EXPECT_EQ(run.exitCode, c.installed ? 0 : 3) << run.err;
    EXPECT_EQ(run.err.find(kDownloadFailed) != std::string::npos, !c.installed) << run.err;
    EXPECT_EQ(ReadFile(m_install + "version.ini"),
              c.installed ? "[Version]\nversion=2.0\n" : "[Version]\nversion=1.0\n");
    EXPECT_EQ(ReadFile(m_install + "bad-a.txt"), c.installed ? "new a" : "old a");
    if (c.installed) {
      EXPECT_EQ(ReadFile(m_install + "bad-b.bin"), std::string(3000, 'b'));
    }
    EXPECT_EQ(invariant.Check(), 0);
    for (const std::string& path : c.asked) EXPECT_TRUE(Asked(path)) << path;
    for (const std::string& path : c.notAsked) EXPECT_FALSE(Asked(path)) << path;
    const std::string log = Log();
    for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Each form from every source before the next form: a compressed copy that the base lacks
// comes from the mirror, and the plain file is never asked for.
TEST_F(MirrorTest, TheCompressedCopyComesFromAMirrorBeforeThePlainFile) {
  const std::string plain(20000, 'z');
  Write(m_dir.Path() + "/zin", plain);
  const test::ToolRun zstd = test::RunTool(
      {"zstd", "-19", "-q", "-f", m_dir.Path() + "/zin", "-o", m_dir.Path() + "/zin.zst"});
  ASSERT_EQ(zstd.exitCode, 0) << zstd.output;
  const std::string copy = ReadFile(m_dir.Path() + "/zin.zst");
  const std::vector<File> files{{"bad-z.bin", plain}};
  Write(SiteDir() + "m1/2.0/bad-z.bin.zst", copy);
  Write(SiteDir() + "m1/2.0/bad-z.bin", plain);
  PublishManifest(files, {MirrorUrl("m1/")}, true,
                  " zsize=\"" + std::to_string(copy.size()) + "\" zsha256=\"" +
                      test::Sha256HexOfBytes(copy) + "\"");
  test::UpdateInvariant invariant(m_install, m_dir.Path() + "/" + m_site);
  invariant.Expect("bad-z.bin", plain);
  invariant.ExpectVersionIni("[Version]\nversion=2.0\n");
  const test::HeadlessRun run = Run("--apply");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(m_install + "bad-z.bin"), plain);
  EXPECT_EQ(invariant.Check(), 0);
  EXPECT_TRUE(Asked("2.0/bad-z.bin.zst"));
  EXPECT_TRUE(Asked("m1/2.0/bad-z.bin.zst"));
  EXPECT_FALSE(Asked("2.0/bad-z.bin"));
  EXPECT_FALSE(Asked("m1/2.0/bad-z.bin"));
}

// A download the base cut for good continues on the mirror from where it stopped: the mirror
// answers the Range with 206 for the same validator (If-Range), and the file is whole. The
// mirror is the fault server's plain path over the very same files, so that its validator is
// the base's, as the copies of one release on two servers of the same kind have.
TEST_F(MirrorTest, APartialDownloadContinuesOnTheMirror) {
  test::FaultCase fault("a download cut on the base continued on a mirror");
  const std::string big = BigBytes();
  const std::vector<File> files{{"bad-big.bin", big}};
  PutFiles("", files);
  const std::string mirror = FaultUrl("all", "ranges");
  PublishManifest(files, {mirror}, true);
  test::UpdateInvariant invariant(m_install, m_dir.Path() + "/" + m_site);
  invariant.Expect("bad-big.bin", big);
  invariant.ExpectVersionIni("[Version]\nversion=2.0\n");

  const test::HeadlessRun run = Run("--apply", FaultUrl("all", "cutat-600000"));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(m_install + "bad-big.bin"), big);
  EXPECT_EQ(invariant.Check(), 0);
  const std::vector<test::FaultServer::Served> served =
      s_faults->ServedFor("/all/ranges/" + m_site + "/2.0/bad-big.bin");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].range, "bytes=600000-");
  EXPECT_EQ(served[0].status, 206);
  EXPECT_EQ(served[0].bytes, static_cast<long long>(big.size() - 600000));
  EXPECT_NE(Log().find("fetching " + mirror + "2.0/bad-big.bin from byte 600000"),
            std::string::npos)
      << Log();
}

// --check names the mirrors an update would use: a signed manifest's, in order; none for an
// unsigned installation.
TEST_F(MirrorTest, CheckListsTheMirrorsItWouldUse) {
  const struct {
    const char* name;
    bool signedInstall;
    std::vector<std::string> mirrors;
    std::string listed;
  } cases[] = {
      {"signed, two", true, {"https://a.example/u/", "http://b.example/"},
       R"(["https://a.example/u/","http://b.example/"])"},
      {"signed, none", true, {}, "[]"},
      {"unsigned, two", false, {"https://a.example/u/", "http://b.example/"}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstallation(c.signedInstall);
    PutFiles("", kFiles);
    PublishManifest(kFiles, c.mirrors, c.signedInstall);
    const test::HeadlessRun check = Run("--check");
    EXPECT_EQ(check.exitCode, 10) << check.err;
    EXPECT_NE(check.out.find(",\"download_bytes\":3005,\"mirrors\":" + c.listed),
              std::string::npos)
        << check.out;
  }
}

}  // namespace
}  // namespace velquin
