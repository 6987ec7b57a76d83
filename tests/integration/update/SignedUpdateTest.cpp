// Signed installations against a real nginx, run as the real velquin-update without a window
// (--apply): what a signed installation accepts, and every attack of a hostile server or
// network on it, each row checking that nothing outside the install directory changed, every
// file is old or new, version.ini is whole, and the run ended as documented. Keys and
// signatures are made by Debian's minisign, the independent judge of the format.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ValueForms.h"
#include "support/Digest.h"
#include "support/Headless.h"
#include "support/Process.h"
#include "support/Servers.h"
#include "support/Tool.h"
#include "support/UpdateInvariant.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;

const std::string kBadSignature = "更新信息签名无效";
const std::string kExpired = "更新信息已过期";
const std::string kDownloadFailed = "下载资源失败";

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  test::WriteFile(path, content);
}

std::string InDays(int days) {
  return FormatUtcTime(static_cast<int64_t>(std::time(nullptr)) + int64_t{days} * 86400);
}

// One file of a release and what its entry says; empty texts are the true values.
struct Entry {
  std::string name;
  std::string bytes;
  std::string sha256{};           // "-": no sha256 attribute
  std::string size{};             // "-": no size attribute
  std::string link{};             // not empty: a link entry to this target (no file, no digests)
  std::string md5{};              // the hash attribute, when not the bytes' own MD5
};

// What a release's manifest says besides its entries.
struct Release {
  std::string version = "2.0";
  std::string expires = InDays(30);  // empty: no Expires element
  std::vector<Entry> entries;
  std::vector<Entry> removed{};       // the Removed list: names with the MD5 of their bytes
  bool atomic = false;                // Setting/Atomic: all or nothing
};

class SignedUpdateTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_nginx = new test::NginxServer();
    s_keys = new test::TempDir();
    for (const char* key : {"a", "b"}) {
      const std::string base = s_keys->Path() + "/" + key;
      const test::ToolRun made =
          test::RunTool({"minisign", "-G", "-W", "-p", base + ".pub", "-s", base + ".sec"});
      ASSERT_EQ(made.exitCode, 0) << made.output;
    }
  }
  static void TearDownTestSuite() {
    delete s_nginx;
    delete s_keys;
    s_nginx = nullptr;
    s_keys = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    NewInstallation();
  }

  // A signed installation at 1.0 holding key a, and a site of its own.
  void NewInstallation() {
    fs::remove_all(m_dir.Path() + "/app");
    m_install = m_dir.Path() + "/app/";
    m_site = "signed" + std::to_string(++s_sites);
    Write(m_install + "version.ini", "[Version]\nversion=1.0\n");
    Write(m_install + "a.txt", "old a");
    Write(m_install + "run.sh", "#!/bin/sh\npwd > started.txt\n");
    fs::permissions(m_install + "run.sh", fs::perms::owner_all);
    fs::copy_file(Key("a.pub"), m_install + "update-key.pub");
  }

  static std::string Key(const std::string& name) { return s_keys->Path() + "/" + name; }
  std::string SiteDir() const { return s_nginx->Root() + "/" + m_site + "/"; }
  std::string SiteUrl() const { return s_nginx->HttpUrl() + "/" + m_site + "/"; }
  std::string ManifestPath() const { return SiteDir() + "version.xml"; }

  // Writes the release's files and its version.xml, unsigned.
  void Publish(const Release& release) const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting><MainVersion>" +
                      release.version + "</MainVersion>";
    if (!release.expires.empty()) xml += "<Expires>" + release.expires + "</Expires>";
    if (release.atomic) xml += "<Atomic>1</Atomic>";
    xml += "</Setting><Log>notes</Log><Files>";
    for (const Entry& e : release.entries) {
      if (!e.link.empty()) {
        xml += "<File name=\"" + e.name + "\" link=\"" + e.link + "\"/>";
        continue;
      }
      Write(SiteDir() + release.version + "/" + e.name, e.bytes);
      xml += "<File name=\"" + e.name + "\" hash=\"" +
             (e.md5.empty() ? test::Md5HexOfBytes(e.bytes) : e.md5) + "\"";
      const std::string sha256 = e.sha256.empty() ? test::Sha256HexOfBytes(e.bytes) : e.sha256;
      if (sha256 != "-") xml += " sha256=\"" + sha256 + "\"";
      const std::string size = e.size.empty() ? std::to_string(e.bytes.size()) : e.size;
      if (size != "-") xml += " size=\"" + size + "\"";
      xml += "/>";
    }
    xml += "</Files>";
    if (!release.removed.empty()) {
      xml += "<Removed>";
      for (const Entry& e : release.removed) {
        xml += "<File name=\"" + e.name + "\" hash=\"" + test::Md5HexOfBytes(e.bytes) + "\"/>";
      }
      xml += "</Removed>";
    }
    Write(ManifestPath(), xml + "</Update>");
  }

  // Signs the file with minisign's secret key (a or b) into file.minisig, or into `into`;
  // legacy signs the file itself instead of its BLAKE2b hash.
  static void Sign(const std::string& file, const std::string& key, bool legacy = false,
                   const std::string& into = "") {
    std::vector<std::string> argv{"minisign", "-S", "-s", Key(key + ".sec"), "-m", file,
                                  "-x", into.empty() ? file + ".minisig" : into};
    if (legacy) argv.push_back("-l");
    const test::ToolRun run = test::RunTool(argv);
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }

  void PublishSigned(const Release& release, const std::string& key = "a") const {
    Publish(release);
    Sign(ManifestPath(), key);
  }

  test::HeadlessRun Apply(bool launch = false) {
    std::vector<std::string> args{"--apply", "--url=" + SiteUrl(), "--path=" + m_install,
                                  "--exe=run.sh", "--tip=Title"};
    if (!launch) args.push_back("--no-launch");
    return test::RunHeadlessUpdater(m_outputs.Path(), args, 60s);
  }

  static inline test::NginxServer* s_nginx = nullptr;
  static inline test::TempDir* s_keys = nullptr;
  static inline int s_sites = 0;
  test::TempDir m_dir;
  test::TempDir m_outputs;
  std::string m_install;
  std::string m_site;
};

const Release kRelease{"2.0", InDays(30), {{"a.txt", "new a"}, {"lib/b.bin", std::string(3000, 'b')}}};

TEST_F(SignedUpdateTest, ASignedReleaseIsInstalledAndStartsTheProgram) {
  // Both of minisign's algorithms, and a signature file with CRLF line ends as minisign
  // accepts it.
  const struct {
    const char* name;
    bool legacy;
    bool crlf;
  } cases[] = {{"prehashed", false, false}, {"legacy", true, false}, {"crlf", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstallation();
    Publish(kRelease);
    Sign(ManifestPath(), "a", c.legacy);
    if (c.crlf) {
      std::string text = ReadFile(ManifestPath() + ".minisig"), crlf;
      for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      Write(ManifestPath() + ".minisig", crlf);
    }
    const test::HeadlessRun run = Apply(/*launch=*/true);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a");
    EXPECT_EQ(ReadFile(m_install + "lib/b.bin"), std::string(3000, 'b'));
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ReadFile(m_install + "started.txt").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(ReadFile(m_install + "started.txt").empty());
  }
  EXPECT_NE(test::HeadlessLog(m_outputs.Path()).find("version.xml is signed by the key of update-key.pub"),
            std::string::npos);
}

TEST_F(SignedUpdateTest, EveryAttackIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // publishes the hostile state of the site and installation
    std::string title;              // the error the run shows; empty: none
    int exitCode;
  };
  const auto replaceOnServer = [&](const std::string& name, const std::string& bytes) {
    Write(SiteDir() + "2.0/" + name, bytes);
  };
  const auto editManifest = [&](const std::string& from, const std::string& to) {
    std::string xml = ReadFile(ManifestPath());
    const size_t at = xml.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    Write(ManifestPath(), xml.replace(at, from.size(), to));
  };
  const std::string evil = "#!/bin/sh\necho owned\n";
  const Case cases[] = {
      {"a file replaced on the server",
       [&] { PublishSigned(kRelease); replaceOnServer("a.txt", "evil!"); }, kDownloadFailed, 3},
      // The MD5 matches, the signed SHA-256 does not (as a file made to collide in MD5 would).
      {"a file whose MD5 matches but not its SHA-256",
       [&] {
         Release r = kRelease;
         r.entries[0].sha256 = test::Sha256HexOfBytes("other bytes");
         PublishSigned(r);
       },
       kDownloadFailed, 3},
      // The same beyond the bytes hashed as they arrive, where the digest threads take over
      // (a.txt listed as installed, so that only the large file would change).
      {"a large file whose MD5 matches but not its SHA-256",
       [&] {
         Release r = kRelease;
         r.entries[0].bytes = "old a";
         r.entries.push_back({"big.bin", std::string(300000, 'g'),
                              test::Sha256HexOfBytes(std::string(300000, 'h'))});
         PublishSigned(r);
       },
       kDownloadFailed, 3},
      {"one byte of the manifest changed after signing",
       [&] { PublishSigned(kRelease); editManifest("<Log>notes", "<Log>notez"); }, kBadSignature, 3},
      {"an entry's hash and sha256 both changed to another file's",
       [&] {
         PublishSigned(kRelease);
         replaceOnServer("a.txt", evil);
         editManifest(test::Md5HexOfBytes("new a"), test::Md5HexOfBytes(evil));
         editManifest(test::Sha256HexOfBytes("new a"), test::Sha256HexOfBytes(evil));
       },
       kBadSignature, 3},
      {"signed with another key", [&] { PublishSigned(kRelease, "b"); }, kBadSignature, 3},
      {"the signature of another valid manifest",
       [&] {
         Release other = kRelease;
         other.version = "1.5";
         PublishSigned(other);
         const std::string signature = ReadFile(ManifestPath() + ".minisig");
         Publish(kRelease);
         Write(ManifestPath() + ".minisig", signature);
       },
       kBadSignature, 3},
      {"no signature file", [&] { Publish(kRelease); }, kBadSignature, 3},
      {"an empty signature file",
       [&] { Publish(kRelease); Write(ManifestPath() + ".minisig", ""); }, kBadSignature, 3},
      {"a truncated signature file",
       [&] {
         PublishSigned(kRelease);
         const std::string signature = ReadFile(ManifestPath() + ".minisig");
         Write(ManifestPath() + ".minisig", signature.substr(0, signature.size() / 2));
       },
       kBadSignature, 3},
      {"a garbage signature file",
       [&] { Publish(kRelease); Write(ManifestPath() + ".minisig", std::string(300, '\x9f')); },
       kBadSignature, 3},
      {"the trusted comment edited",
       [&] {
         PublishSigned(kRelease);
         std::string signature = ReadFile(ManifestPath() + ".minisig");
         // The third line; "untrusted comment: " on the first holds the same words.
         const size_t at = signature.find("\ntrusted comment: ");
         ASSERT_NE(at, std::string::npos);
         Write(ManifestPath() + ".minisig", signature.insert(at + 18, "x"));
       },
       kBadSignature, 3},
      {"rollback to an older signed manifest",
       [&] {
         Release older = kRelease;
         older.version = "0.9";
         PublishSigned(older);
       },
       "", 0},
      {"expired", [&] { Release r = kRelease; r.expires = InDays(-1); PublishSigned(r); }, kExpired, 3},
      {"no Expires", [&] { Release r = kRelease; r.expires = ""; PublishSigned(r); }, kExpired, 3},
      {"an Expires that is no UTC time",
       [&] { Release r = kRelease; r.expires = "next year"; PublishSigned(r); }, kExpired, 3},
      {"an entry without sha256",
       [&] { Release r = kRelease; r.entries[0].sha256 = "-"; PublishSigned(r); }, kBadSignature, 3},
      {"an entry with a short sha256",
       [&] { Release r = kRelease; r.entries[0].sha256 = "abc"; PublishSigned(r); }, kBadSignature, 3},
      {"an entry without size",
       [&] { Release r = kRelease; r.entries[1].size = "-"; PublishSigned(r); }, kBadSignature, 3},
      // The signed size is taken only in the tool's plain form: digits, within 64 bits.
      {"an entry with a size beyond 64 bits",
       [&] { Release r = kRelease; r.entries[1].size = "18446744073709551616"; PublishSigned(r); },
       kBadSignature, 3},
      {"an entry with a size with a sign",
       [&] { Release r = kRelease; r.entries[1].size = "+3"; PublishSigned(r); }, kBadSignature, 3},
      {"a malformed key file",
       [&] { PublishSigned(kRelease); Write(m_install + "update-key.pub", "untrusted comment: x\nAAAA\n"); },
       kBadSignature, 3},
      {"a key file that cannot be read",
       [&] {
         PublishSigned(kRelease);
         fs::remove(m_install + "update-key.pub");
         fs::create_directory(m_install + "update-key.pub");
       },
       kBadSignature, 3},
  };
  for (const Case& c : cases) {
    test::FaultCase fault(c.name);
    NewInstallation();
    c.prepare();
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    const test::HeadlessRun run = Apply();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    for (const std::string& title : {kBadSignature, kExpired, kDownloadFailed}) {
      EXPECT_EQ(run.err.find("velquin-update: " + title) != std::string::npos, title == c.title)
          << title << "\n" << run.err;
    }
    // A refused manifest downloads nothing; a refused file is never installed.
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "old a");
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
    invariant.Allow("lib");
    invariant.Expect("lib/b.bin", std::string(3000, 'b'));
    invariant.Check();
  }
  // Each refusal says exactly what failed in the log.
  const std::string log = test::HeadlessLog(m_outputs.Path());
  for (const char* detail : {"SHA-256 ", "expired at ", "without Expires", "lacks a valid sha256",
                             "lacks a valid size", "is no public key", "no signature: "}) {
    EXPECT_NE(log.find(detail), std::string::npos) << detail << "\n" << log;
  }
}

// A link entry has no bytes to digest: the signature covers its target, so a signed manifest
// lists it without sha256 or size, and a target changed after signing is refused.
TEST_F(SignedUpdateTest, ASignedManifestListsLinksWithoutDigests) {
  Release release = kRelease;
  release.entries.push_back({"lib/b.so", "", "", "", "b.bin"});
  PublishSigned(release);
  test::HeadlessRun run = Apply();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(fs::read_symlink(m_install + "lib/b.so").string(), "b.bin");
  EXPECT_EQ(ReadFile(m_install + "lib/b.so"), std::string(3000, 'b'));
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");

  NewInstallation();
  PublishSigned(release);
  std::string xml = ReadFile(ManifestPath());
  const size_t at = xml.find("link=\"b.bin\"");
  ASSERT_NE(at, std::string::npos);
  Write(ManifestPath(), xml.replace(at, 12, "link=\"../a.txt\""));
  run = Apply();
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_NE(run.err.find(kBadSignature), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_install + "lib/b.so")));
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "old a");
}

// Under a verified signature a download is checked by its signed SHA-256 and size alone: the
// MD5 of its bytes is not computed, so an MD5 the publisher listed wrong beside the right
// SHA-256 does not refuse the file the signature names (docs/security.md). The version is
// recorded, so the next run offers nothing and fetches the file no more. An unsigned
// installation still checks the MD5 (and the SHA-256 when listed), and refuses it.
TEST_F(SignedUpdateTest, ASignedDownloadIsCheckedByItsSha256AndSizeAlone) {
  const std::string big(300000, 'g');  // beyond the bytes hashed as they arrive
  const std::string wrongMd5 = test::Md5HexOfBytes("other bytes");
  const struct {
    const char* name;
    bool signedInstallation;
    std::string title;  // the error the run shows; empty: none
  } cases[] = {
      {"signed", true, ""},
      {"unsigned", false, kDownloadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstallation();
    if (!c.signedInstallation) fs::remove(m_install + "update-key.pub");
    Release r = kRelease;
    r.entries[0].md5 = wrongMd5;
    r.entries.push_back({"big.bin", big, "", "", "", wrongMd5});
    PublishSigned(r);
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    const test::HeadlessRun run = Apply();
    EXPECT_EQ(run.exitCode, c.title.empty() ? 0 : 3) << run.err;
    EXPECT_EQ(run.err.find(kDownloadFailed) != std::string::npos, !c.title.empty()) << run.err;
    invariant.Allow("lib");
    invariant.Expect("lib/b.bin", std::string(3000, 'b'));
    if (!c.signedInstallation) {
      EXPECT_EQ(ReadFile(m_install + "a.txt"), "old a");
      EXPECT_FALSE(fs::exists(m_install + "big.bin"));
      EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
      invariant.Check();
      continue;
    }
    invariant.Expect("a.txt", "new a");
    invariant.Expect("big.bin", big);
    invariant.ExpectVersionIni("[Version]\nversion=2.0\n");
    invariant.Check();
    // sha256sum, the independent judge, agrees with what the manifest signed.
    const test::ToolRun sums = test::RunTool({"sha256sum", m_install + "a.txt", m_install + "big.bin"});
    EXPECT_NE(sums.output.find(test::Sha256HexOfBytes("new a")), std::string::npos) << sums.output;
    EXPECT_NE(sums.output.find(test::Sha256HexOfBytes(big)), std::string::npos) << sums.output;
    // The next run finds the version recorded: nothing is offered, nothing replaced.
    struct stat before {};
    ASSERT_EQ(stat((m_install + "big.bin").c_str(), &before), 0);
    const test::HeadlessRun again = Apply();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    struct stat after {};
    ASSERT_EQ(stat((m_install + "big.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// The proxy variables as curl reads them, through a real proxy: the manifest, its signature
// and every file go through the proxy a variable names; a host in no_proxy is reached
// directly; upper-case HTTP_PROXY is ignored, as curl ignores it on purpose (a CGI program
// would take it from a request's Proxy header).
TEST_F(SignedUpdateTest, TheProxyVariablesAreHonouredAsCurlReadsThem) {
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.Ok()) << "tinyproxy did not start";
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  const std::string ca = "CURL_CA_BUNDLE=" + s_nginx->CaFile();
  const struct {
    std::string name;
    std::string host;
    bool https;
    std::vector<std::string> env;
    bool proxied;
  } cases[] = {
      {"http_proxy", "127.0.0.1", false, {"http_proxy=" + proxy.Url()}, true},
      {"all_proxy", "127.0.0.1", false, {"all_proxy=" + proxy.Url()}, true},
      {"https_proxy", "127.0.0.1", true, {"https_proxy=" + proxy.Url(), ca}, true},
      {"HTTPS_PROXY", "127.0.0.1", true, {"HTTPS_PROXY=" + proxy.Url(), ca}, true},
      {"no_proxy", "localhost", false, {"http_proxy=" + proxy.Url(), "no_proxy=localhost"}, false},
      {"NO_PROXY", "localhost", true,
       {"https_proxy=" + proxy.Url(), "NO_PROXY=localhost", ca}, false},
      {"HTTP_PROXY", "127.0.0.1", false, {"HTTP_PROXY=" + dead}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstallation();
    PublishSigned(kRelease);
    const std::string before = proxy.Log();
    std::string url = (c.https ? s_nginx->HttpsUrl() : s_nginx->HttpUrl()) + "/" + m_site + "/";
    url.replace(url.find("127.0.0.1"), 9, c.host);
    const test::HeadlessRun run = test::RunHeadlessUpdater(
        m_outputs.Path(),
        {"--apply", "--url=" + url, "--path=" + m_install, "--exe=run.sh", "--tip=Title",
         "--no-launch"},
        60s, c.env);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a");
    EXPECT_EQ(ReadFile(m_install + "lib/b.bin"), std::string(3000, 'b'));
    const std::string passed = proxy.Log().substr(before.size());
    const size_t hostAt = url.find("//") + 2;
    const std::string origin = url.substr(hostAt, url.find('/', hostAt) - hostAt);
    if (!c.proxied) {
      EXPECT_EQ(passed.find(m_site), std::string::npos) << passed;
      EXPECT_EQ(passed.find("CONNECT " + origin), std::string::npos) << passed;
    } else if (c.https) {
      // A tunnel: the proxy sees where, not what.
      EXPECT_NE(passed.find("CONNECT " + origin), std::string::npos) << passed;
    } else {
      for (const std::string file : {"version.xml ", "version.xml.minisig ", "2.0/a.txt ",
                                     "2.0/lib/b.bin "}) {
        EXPECT_NE(passed.find("GET " + url + file), std::string::npos) << file << "\n" << passed;
      }
    }
  }
}

TEST_F(SignedUpdateTest, AnUnsignedInstallationUpdatesAsBeforeAndSaysItIsNotVerified) {
  fs::remove(m_install + "update-key.pub");
  Release unsigned_ = kRelease;
  unsigned_.expires = "";
  Publish(unsigned_);
  const test::HeadlessRun run = Apply();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
  EXPECT_NE(test::HeadlessLog(m_outputs.Path())
                .find("version.xml is not verified: the installation has no update-key.pub"),
            std::string::npos);
}

TEST_F(SignedUpdateTest, AKeyIsRotatedByAReleaseSignedWithTheOldKey) {
  // 2.0, signed with a, ships key b as an ordinary file of the release.
  Release two = kRelease;
  two.entries.push_back({"update-key.pub", ReadFile(Key("b.pub"))});
  PublishSigned(two, "a");
  ASSERT_EQ(Apply().exitCode, 0);
  ASSERT_EQ(ReadFile(m_install + "update-key.pub"), ReadFile(Key("b.pub")));
  // From now on a manifest signed with the old key is refused...
  Release three = kRelease;
  three.version = "3.0";
  three.entries = {{"a.txt", "three a"}, {"update-key.pub", ReadFile(Key("b.pub"))}};
  PublishSigned(three, "a");
  test::HeadlessRun run = Apply();
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find(kBadSignature), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a");
  // ... and one signed with the new key is installed.
  Sign(ManifestPath(), "b");
  run = Apply();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "three a");
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=3.0\n");
}

// What editors leave in a file: a byte-order mark, blanks at the ends of lines, blank lines at
// the end. The key still reads as the key (minisign itself takes the byte-order mark).
TEST_F(SignedUpdateTest, TheKeyFileToleratesWhatEditorsLeave) {
  const std::string key = ReadFile(Key("a.pub"));
  const size_t lineEnd = key.find('\n');
  ASSERT_NE(lineEnd, std::string::npos);
  const std::string comment = key.substr(0, lineEnd);
  std::string body = key.substr(lineEnd + 1);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF" + key},
      {"blanks after the key", comment + "\n" + body + "  \t\n"},
      {"blanks after the comment", comment + " \n" + body + "\n"},
      {"blank lines at the end", key + "\n\n  \n"},
      {"all of them with CRLF", "\xEF\xBB\xBF" + comment + "\r\n" + body + " \r\n\r\n\r\n"},
  };
  for (const auto& c : cases) {
    test::FaultCase fault(c.name);
    NewInstallation();
    Write(m_install + "update-key.pub", c.text);
    PublishSigned(kRelease);
    const test::HeadlessRun run = Apply();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "new a");
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
    EXPECT_EQ(ReadFile(m_install + "update-key.pub"), c.text);
  }
}

// update-key.pub is the installation's own, like version.ini: a release can replace it with
// another key (rotation) but never remove it, nor put anything but a key in its place.
TEST_F(SignedUpdateTest, AReleaseNeverRemovesTheKeyNorPutsANonKeyInItsPlace) {
  const std::string keyA = ReadFile(Key("a.pub"));
  const struct Case {
    const char* name;
    Release release;
    int exitCode;
    bool aTxtNew;  // a.txt is "new a" afterwards (otherwise "old a")
  } cases[] = {
      // The release's Removed list names the key with its very MD5: the line is ignored.
      {"Removed lists update-key.pub",
       {"2.0", InDays(30), kRelease.entries, {{"update-key.pub", keyA}}}, 0, true},
      {"Removed lists ./update-key.pub",
       {"2.0", InDays(30), kRelease.entries, {{"./update-key.pub", keyA}}}, 0, true},
      // An entry that would put something else in the key's place fails; the update is
      // incomplete and no version is recorded.
      {"an entry that is no key",
       {"2.0", InDays(30), {{"a.txt", "new a"}, {"update-key.pub", "not a key\n"}}}, 3, true},
      {"an empty key entry",
       {"2.0", InDays(30), {{"a.txt", "new a"}, {"update-key.pub", ""}}}, 3, true},
      {"an entry that is no key, all or nothing",
       {"2.0", InDays(30), {{"a.txt", "new a"}, {"update-key.pub", "untrusted comment: x\nAAAA\n"}}, {}, true},
       3, false},
      {"a link in the key's place",
       {"2.0", InDays(30), {{"a.txt", "new a"}, {"update-key.pub", "", "", "", "a.txt"}}}, 3, true},
  };
  for (const Case& c : cases) {
    test::FaultCase fault(c.name);
    NewInstallation();
    PublishSigned(c.release);
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    const test::HeadlessRun run = Apply();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.err.find("velquin-update: " + kDownloadFailed) != std::string::npos, c.exitCode != 0)
        << run.err;
    EXPECT_EQ(ReadFile(m_install + "update-key.pub"), keyA);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_install + "update-key.pub")));
    EXPECT_EQ(ReadFile(m_install + "a.txt"), c.aTxtNew ? "new a" : "old a");
    if (c.exitCode == 0) invariant.ExpectVersionIni("[Version]\nversion=2.0\n");
    invariant.Expect("a.txt", "new a");
    invariant.Allow("lib");
    invariant.Expect("lib/b.bin", std::string(3000, 'b'));
    invariant.Check();
    // The installation still refuses what its key did not sign.
    Publish(kRelease);
    const test::HeadlessRun unsignedRun = Apply();
    EXPECT_EQ(unsignedRun.exitCode, 3) << unsignedRun.err;
    EXPECT_NE(unsignedRun.err.find(kBadSignature), std::string::npos) << unsignedRun.err;
  }
  const std::string log = test::HeadlessLog(m_outputs.Path());
  EXPECT_NE(log.find("update-key.pub: refused"), std::string::npos) << log;
  EXPECT_NE(log.find("is no public key"), std::string::npos) << log;
}

// A rotating release's key may carry what editors leave, like any key file.
TEST_F(SignedUpdateTest, ARotatedKeyWithAByteOrderMarkIsInstalled) {
  Release two = kRelease;
  const std::string keyB = "\xEF\xBB\xBF" + ReadFile(Key("b.pub")) + "\n";
  two.entries.push_back({"update-key.pub", keyB});
  PublishSigned(two, "a");
  const test::HeadlessRun run = Apply();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(m_install + "update-key.pub"), keyB);
}

TEST_F(SignedUpdateTest, WhatVelquinPublishSignsIsInstalled) {
  // The publisher's own workflow: a key from keygen, a release built and signed with it.
  const std::string keys = m_dir.Path() + "/keys";
  const std::string tool = VELQUIN_BINARY_DIR "/velquin-publish";
  test::ToolRun run = test::RunTool({tool, "keygen", "--out", keys, "--no-password"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  Write(m_dir.Path() + "/release/a.txt", "built a");
  Write(m_dir.Path() + "/release/update-key.pub", ReadFile(keys + "/update-key.pub"));
  run = test::RunTool({tool, "build", "--release", m_dir.Path() + "/release", "--version", "2.0", "--out",
                       SiteDir(), "--key", keys + "/update-key.sec"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  fs::copy_file(keys + "/update-key.pub", m_install + "update-key.pub",
                fs::copy_options::overwrite_existing);
  const test::HeadlessRun applied = Apply();
  EXPECT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "built a");
}

}  // namespace
}  // namespace velquin
