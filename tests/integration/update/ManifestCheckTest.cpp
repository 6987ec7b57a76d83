// Cheap checks behind a CDN, through the real velquin-update and a real nginx whose second
// access log counts every request's bytes: the pointer version.xml.sha256, the kept manifest,
// the patch and compressed objects of a new manifest, and every way back to today's fetch of
// version.xml. The update directories are written here with the tools that judge the format
// (sha256sum, zstd, minisign), not with our publisher. Each row that installs checks the
// reliability invariant; each row reads nginx's log for what went over the wire.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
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

const std::string kExpired = "更新信息已过期";
const std::string kFetchFailed = "获取更新信息失败";

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  test::WriteFile(path, content);
}

std::string InSeconds(int64_t seconds) {
  return FormatUtcTime(static_cast<int64_t>(std::time(nullptr)) + seconds);
}

void Tool(const std::vector<std::string>& argv) {
  const test::ToolRun run = test::RunTool(argv);
  ASSERT_EQ(run.exitCode, 0) << argv[0] << ": " << run.output;
}

// One request as nginx logged it.
struct Logged {
  std::string uri;
  int status = 0;
  long long requestBytes = 0;
  long long responseBytes = 0;
  std::string agent;
};

class ManifestCheckTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_nginx = new test::NginxServer();
    s_keys = new test::TempDir();
    for (const char* key : {"a", "b"}) {
      const std::string base = s_keys->Path() + "/" + key;
      Tool({"minisign", "-G", "-W", "-p", base + ".pub", "-s", base + ".sec"});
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
    NewInstallation(true);
  }

  // An installation at 1.0 (signed with key a, or unsigned), a fresh state directory, and a
  // site of its own.
  void NewInstallation(bool signedInstall) {
    fs::remove_all(m_dir.Path() + "/app");
    m_outputs = std::make_unique<test::TempDir>();
    m_install = m_dir.Path() + "/app/";
    m_site = "cdn" + std::to_string(++s_sites);
    m_signed = signedInstall;
    m_previous.clear();
    m_published = std::time(nullptr) - 3600;
    Write(m_install + "version.ini", "[Version]\nversion=1.0\n");
    Write(m_install + "a.txt", "old a");
    Write(m_install + "run.sh", "#!/bin/sh\npwd > started.txt\n");
    fs::permissions(m_install + "run.sh", fs::perms::owner_all);
    if (signedInstall) fs::copy_file(Key("a.pub"), m_install + "update-key.pub");
  }

  static std::string Key(const std::string& name) { return s_keys->Path() + "/" + name; }
  std::string SiteDir() const { return s_nginx->Root() + "/" + m_site + "/"; }
  std::string SiteUrl() const { return s_nginx->HttpUrl() + "/" + m_site + "/"; }
  std::string Uri(const std::string& name) const { return "/" + m_site + "/" + name; }

  // The manifest of a release: its a.txt, and notes long enough that fetching the manifest
  // again costs far more than asking whether it changed.
  static std::string Manifest(const std::string& version, const std::string& expires) {
    // Lines of hexadecimal that do not compress to nothing, made once (a digest tool started
    // per line cost a minute per manifest).
    static const std::string notes = [] {
      std::string text;
      uint64_t state = 0x9e3779b97f4a7c15u;
      for (int line = 0; line < 3000; ++line) {
        for (int i = 0; i < 4; ++i) {
          state = state * 6364136223846793005u + 1442695040888963407u;
          char hex[17];
          std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(state));
          text += hex;
        }
        text += "\n";
      }
      return text;
    }();
    const std::string bytes = "a of " + version;
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting><MainVersion>" + version +
           "</MainVersion><Expires>" + expires + "</Expires></Setting><Log>" + notes +
           "</Log><Files><File name=\"a.txt\" hash=\"" + test::Md5HexOfBytes(bytes) +
           "\" sha256=\"" + test::Sha256HexOfBytes(bytes) + "\" size=\"" +
           std::to_string(bytes.size()) + "\"/></Files></Update>";
  }

  // Publishes a release as the contract says: its file, version.xml and its signature, the
  // content-addressed objects (the compressed manifest, the signature by SHA-256, the patch
  // from the manifest published before), the pointer last.
  std::string Publish(const std::string& version, const std::string& expires = InSeconds(86400),
                      const std::string& key = "a") {
    const std::string site = SiteDir();
    Write(site + version + "/a.txt", "a of " + version);
    const std::string xml = Manifest(version, expires);
    Write(site + "version.xml", xml);
    const std::string sha = test::Sha256HexOfBytes(xml);
    fs::create_directories(site + "manifests");
    fs::create_directories(site + "signatures");
    Tool({"zstd", "-q", "-f", "-19", site + "version.xml", "-o",
          site + "manifests/" + sha + ".xml.zst"});
    if (m_signed) {
      Tool({"minisign", "-S", "-s", Key(key + ".sec"), "-m", site + "version.xml", "-x",
            site + "version.xml.minisig"});
      fs::copy_file(site + "version.xml.minisig", site + "signatures/" + sha + ".minisig",
                    fs::copy_options::overwrite_existing);
    }
    if (!m_previous.empty()) {
      const std::string old = m_outputs->Path() + "/older.xml";
      Write(old, m_previous);
      Tool({"zstd", "-q", "-f", "-19", "--patch-from=" + old, site + "version.xml", "-o",
            site + "manifests/" + test::Sha256HexOfBytes(m_previous) + "-" + sha + ".zpatch"});
    }
    m_previous = xml;
    const test::ToolRun pointer =
        test::RunTool({"sh", "-c", "cd '" + site + "' && sha256sum version.xml > version.xml.sha256"});
    EXPECT_EQ(pointer.exitCode, 0) << pointer.output;
    // Each publish a second of its own, well in the past, as a real one is by the time an
    // updater asks: the server's validators then tell every publish apart, and are kept.
    m_published += 10;
    for (const char* name : {"version.xml", "version.xml.minisig", "version.xml.sha256"}) {
      if (fs::exists(site + name)) SetModified(site + name, m_published);
    }
    return sha;
  }

  static void SetModified(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  test::HeadlessRun Run(const std::string& mode) {
    std::vector<std::string> args{mode, "--url=" + SiteUrl(), "--path=" + m_install,
                                  "--exe=run.sh", "--tip=Title"};
    if (mode == "--apply") args.push_back("--no-launch");
    return test::RunHeadlessUpdater(m_outputs->Path(), args, 60s);
  }

  // Every request of this site logged since the last call (nginx writes its line when the
  // response is sent, before the updater can have ended).
  std::vector<Logged> Requests() {
    std::istringstream log(ReadFile(s_nginx->BytesLog()));
    std::vector<Logged> found;
    size_t index = 0;
    for (std::string line; std::getline(log, line); ++index) {
      if (index < m_logRead) continue;
      std::istringstream words(line);
      Logged entry;
      words >> entry.uri >> entry.status >> entry.requestBytes >> entry.responseBytes;
      std::getline(words, entry.agent);
      if (entry.uri.starts_with("/" + m_site + "/")) found.push_back(entry);
    }
    m_logRead = index;
    return found;
  }
  // The statuses a name was answered with, in order.
  std::vector<int> Statuses(const std::vector<Logged>& requests, const std::string& name) const {
    std::vector<int> statuses;
    for (const Logged& r : requests) {
      if (r.uri == Uri(name)) statuses.push_back(r.status);
    }
    return statuses;
  }
  static long long BytesSent(const std::vector<Logged>& requests) {
    long long sum = 0;
    for (const Logged& r : requests) sum += r.responseBytes;
    return sum;
  }
  std::string KeptDir() const { return m_outputs->Path() + "/state/velquin-update/manifests"; }
  std::vector<std::string> KeptFiles() const {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(KeptDir(), error)) {
      files.push_back(entry.path().string());
    }
    return files;
  }
  std::string Log() const { return test::HeadlessLog(m_outputs->Path()); }

  static inline test::NginxServer* s_nginx = nullptr;
  static inline test::TempDir* s_keys = nullptr;
  static inline int s_sites = 0;
  test::TempDir m_dir;
  std::unique_ptr<test::TempDir> m_outputs;
  std::string m_install;
  std::string m_site;
  std::string m_previous;  // the manifest published before the current one
  time_t m_published = 0;  // the modification time of the last publish
  bool m_signed = true;
  size_t m_logRead = 0;
};

// Nothing changed on the server: the second check asks only for the pointer and offers the
// same update, from the kept manifest, verified again. Signed and unsigned installations alike.
TEST_F(ManifestCheckTest, TheSecondCheckOfAnUnchangedServerFetchesOnlyThePointer) {
  const struct {
    const char* name;
    bool signedInstall;
    bool rewritePointer;  // the pointer written again with the same line: 200, same SHA-256
  } cases[] = {{"signed, 304", true, false},
               {"unsigned, 304", false, false},
               {"signed, the same SHA-256 in a new pointer", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstallation(c.signedInstall);
    Publish("2.0");
    Requests();
    const test::HeadlessRun first = Run("--check");
    ASSERT_EQ(first.exitCode, 10) << first.err;
    const std::vector<Logged> full = Requests();
    // The first check has no kept manifest: the pointer, then the compressed manifest.
    EXPECT_EQ(Statuses(full, "version.xml.sha256"), std::vector<int>{200});
    ASSERT_EQ(KeptFiles().size(), 1u);
    EXPECT_EQ(fs::status(KeptFiles()[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(KeptDir()).permissions() & fs::perms::all, fs::perms::owner_all);
    if (c.rewritePointer) {
      std::this_thread::sleep_for(1100ms);  // a new Last-Modified, so a new ETag
      Write(SiteDir() + "version.xml.sha256", ReadFile(SiteDir() + "version.xml.sha256"));
    }
    const test::HeadlessRun second = Run("--check");
    EXPECT_EQ(second.exitCode, 10) << second.err;
    EXPECT_EQ(second.out, first.out);
    const std::vector<Logged> cheap = Requests();
    ASSERT_EQ(cheap.size(), 1u);
    EXPECT_EQ(cheap[0].uri, Uri("version.xml.sha256"));
    EXPECT_EQ(cheap[0].status, c.rewritePointer ? 200 : 304);
    // Only the pointer's bytes went over the wire: less than the manifest alone.
    EXPECT_LT(BytesSent(cheap), static_cast<long long>(m_previous.size()) / 20);
    EXPECT_LT(BytesSent(cheap), BytesSent(full) / 10);
    EXPECT_NE(Log().find("the kept manifest"), std::string::npos) << Log();
  }
}

// A new manifest comes the cheapest way the server offers, always with the pointer's SHA-256
// and (signed) signatures/<N>.minisig; whatever fails falls back one step, and objects
// holding other bytes than the pointer names are never installed.
TEST_F(ManifestCheckTest, ANewManifestComesTheCheapestWayTheServerOffers) {
  struct Case {
    const char* name;
    std::function<void(const std::string& oldSha, const std::string& newSha)> spoil;
    std::vector<std::string> fetched;  // what the manifest came as, in order
    std::vector<std::string> notFetched;
    std::string logged;  // what the log says of the way the manifest came
  };
  const auto patchName = [](const std::string& o, const std::string& n) {
    return "manifests/" + o + "-" + n + ".zpatch";
  };
  const Case cases[] = {
      {"by the patch against the kept manifest", [](auto&, auto&) {},
       {"patch"}, {"copy", "version.xml", "version.xml.minisig"},
       "rebuilt from the kept manifest"},
      {"by the compressed manifest when the patch is missing",
       [&](const std::string& o, const std::string& n) { fs::remove(SiteDir() + patchName(o, n)); },
       {"patch", "copy"}, {"version.xml", "version.xml.minisig"}, "decompressed from manifests/"},
      {"by version.xml when both are missing",
       [&](const std::string& o, const std::string& n) {
         fs::remove(SiteDir() + patchName(o, n));
         fs::remove(SiteDir() + "manifests/" + n + ".xml.zst");
       },
       {"patch", "copy", "version.xml"}, {"version.xml.minisig"},
       "fetched whole as named by the pointer"},
      {"objects holding another manifest's bytes",
       [&](const std::string& o, const std::string& n) {
         // A release 6.6 signed with the right key, under the names of 3.0's SHA-256.
         const std::string evil = m_outputs->Path() + "/evil.xml";
         Write(evil, Manifest("6.6", InSeconds(86400)));
         Tool({"zstd", "-q", "-f", "-19", evil, "-o", SiteDir() + "manifests/" + n + ".xml.zst"});
         Tool({"zstd", "-q", "-f", "-19", evil, "-o", SiteDir() + patchName(o, n)});
       },
       {"patch", "copy", "version.xml"}, {"version.xml.minisig"}, "its SHA-256 is "},
  };
  for (const Case& c : cases) {
    test::FaultCase fault(c.name);
    NewInstallation(true);
    const std::string oldSha = Publish("2.0");
    ASSERT_EQ(Run("--check").exitCode, 10);
    const std::string newSha = Publish("3.0");
    c.spoil(oldSha, newSha);
    Requests();
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    invariant.Expect("a.txt", "a of 3.0");
    invariant.ExpectVersionIni("[Version]\nversion=3.0\n");
    const test::HeadlessRun run = Run("--apply");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=3.0\n");
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 3.0");
    invariant.Check();
    const std::vector<Logged> requests = Requests();
    const auto nameOf = [&](const std::string& what) {
      return what == "patch" ? patchName(oldSha, newSha)
             : what == "copy" ? "manifests/" + newSha + ".xml.zst"
                              : what;
    };
    for (const std::string& what : c.fetched) {
      EXPECT_EQ(Statuses(requests, nameOf(what)).size(), 1u) << what;
    }
    for (const std::string& what : c.notFetched) {
      EXPECT_TRUE(Statuses(requests, nameOf(what)).empty()) << what;
    }
    EXPECT_EQ(Statuses(requests, "signatures/" + newSha + ".minisig"), std::vector<int>{200});
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    // And the manifest accepted is kept: the next check asks only for the pointer.
    Requests();
    EXPECT_EQ(Run("--check").exitCode, 0);
    EXPECT_EQ(Requests().size(), 1u);
  }
}

// A kept manifest that cannot be trusted any more is never used as it is: a damaged record
// is dropped and the manifest fetched again; one whose signature no longer verifies (the
// installation's key changed) is dropped and fetched whole; an expired one is refused
// exactly as a fresh expired manifest.
TEST_F(ManifestCheckTest, AKeptManifestIsVerifiedAgainEveryTime) {
  struct Case {
    const char* name;
    std::function<void()> spoil;  // after the first check kept 2.0
    int exitCode;
    std::string title;  // the error shown; empty: none
    std::string logged;
  };
  const Case cases[] = {
      {"a record with one byte changed",
       [&] {
         std::string record = ReadFile(KeptFiles().at(0));
         record[record.size() / 2] ^= 1;
         Write(KeptFiles()[0], record);
       },
       0, "", "its checksum does not match"},
      {"a record cut short",
       [&] {
         const std::string record = ReadFile(KeptFiles().at(0));
         Write(KeptFiles()[0], record.substr(0, record.size() - 10));
       },
       0, "", "not a whole record"},
      {"a record that is no record", [&] { Write(KeptFiles().at(0), "hello"); }, 0, "",
       "not a whole record"},
      {"the installation's key changed",
       [&] {
         fs::copy_file(Key("b.pub"), m_install + "update-key.pub",
                       fs::copy_options::overwrite_existing);
         // The same manifest, signed by the new key: only the signature differs.
         Tool({"minisign", "-S", "-s", Key("b.sec"), "-m", SiteDir() + "version.xml", "-x",
               SiteDir() + "version.xml.minisig"});
       },
       0, "", "its signature does not verify"},
      {"the kept manifest expired",
       [&] {
         // The record as the updater writes it, holding a manifest signed with the right key
         // that expired an hour ago, and the pointer's validators it kept: the server's 304
         // then points at an expired manifest.
         const std::string kept = ReadFile(KeptFiles().at(0));
         const std::string head = kept.substr(0, kept.find("sha256 "));
         const std::string xml = Manifest("2.0", InSeconds(-3600));
         const std::string file = m_outputs->Path() + "/expired.xml";
         Write(file, xml);
         Tool({"minisign", "-S", "-s", Key("a.sec"), "-m", file, "-x", file + ".minisig"});
         const std::string signature = ReadFile(file + ".minisig");
         std::string record = head + "sha256 " + test::Sha256HexOfBytes(xml) + "\nmanifest " +
                              std::to_string(xml.size()) + "\n" + xml + "\nsignature " +
                              std::to_string(signature.size()) + "\n" + signature + "\n";
         record += "check " + test::Sha256HexOfBytes(record) + "\n";
         Write(KeptFiles()[0], record);
       },
       3, kExpired, "expired at "},
  };
  for (const Case& c : cases) {
    test::FaultCase fault(c.name);
    NewInstallation(true);
    const bool expiring = c.title == kExpired;
    Publish("2.0");
    const test::HeadlessRun first = Run("--check");
    ASSERT_EQ(first.exitCode, 10) << first.err;
    ASSERT_EQ(KeptFiles().size(), 1u);
    c.spoil();
    Requests();
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    invariant.Expect("a.txt", "a of 2.0");
    invariant.ExpectVersionIni("[Version]\nversion=2.0\n");
    const test::HeadlessRun run = Run("--apply");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.err.find("velquin-update: " + kExpired) != std::string::npos,
              c.title == kExpired)
        << run.err;
    EXPECT_EQ(ReadFile(m_install + "a.txt"), c.exitCode == 0 ? "a of 2.0" : "old a");
    invariant.Check();
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    const std::vector<Logged> requests = Requests();
    if (expiring) {
      // Refused from the kept copy, without fetching it again.
      EXPECT_TRUE(Statuses(requests, "version.xml").empty());
    } else {
      // Fetched again, and kept again: the next check asks only for the pointer.
      EXPECT_EQ(requests.size() > 1, true);
      ASSERT_EQ(KeptFiles().size(), 1u);
      EXPECT_EQ(Run("--check").exitCode, 0);
      EXPECT_EQ(Requests().size(), 1u);
    }
  }
}

// A server written by an older tool has no pointer: version.xml is fetched as today, and
// asked for conditionally the next time; a 304 takes the kept manifest, verified again.
TEST_F(ManifestCheckTest, AServerWithoutThePointerIsAskedConditionally) {
  for (const bool signedInstall : {true, false}) {
    SCOPED_TRACE(signedInstall ? "signed" : "unsigned");
    NewInstallation(signedInstall);
    Publish("2.0");
    fs::remove(SiteDir() + "version.xml.sha256");
    fs::remove_all(SiteDir() + "manifests");
    fs::remove_all(SiteDir() + "signatures");
    Requests();
    const test::HeadlessRun first = Run("--check");
    ASSERT_EQ(first.exitCode, 10) << first.err;
    const std::vector<Logged> full = Requests();
    EXPECT_EQ(Statuses(full, "version.xml.sha256"), std::vector<int>{404});
    EXPECT_EQ(Statuses(full, "version.xml"), std::vector<int>{200});
    const test::HeadlessRun second = Run("--check");
    EXPECT_EQ(second.exitCode, 10) << second.err;
    EXPECT_EQ(second.out, first.out);
    const std::vector<Logged> cheap = Requests();
    EXPECT_EQ(Statuses(cheap, "version.xml"), std::vector<int>{304});
    EXPECT_LT(BytesSent(cheap), BytesSent(full) / 10);
    // And an update from the kept manifest installs as one from a fresh one.
    test::UpdateInvariant invariant(m_install, m_dir.Path());
    invariant.Expect("a.txt", "a of 2.0");
    invariant.ExpectVersionIni("[Version]\nversion=2.0\n");
    EXPECT_EQ(Run("--apply").exitCode, 0);
    EXPECT_EQ(Statuses(Requests(), "version.xml"), std::vector<int>{304});
    EXPECT_EQ(ReadFile(m_install + "a.txt"), "a of 2.0");
    invariant.Check();
  }
}

// A file served within the second it last changed (its Last-Modified not before the answer's
// Date) may change again within that second with the same size, and a server that makes its
// validators from the time in seconds and the size gives the same ones: such validators are
// not kept, and the next check asks in full, so the new manifest is seen. Both paths: the
// pointer (always of one size) and a server without it (version.xml of the same size).
TEST_F(ManifestCheckTest, AFileChangedWithinItsSecondIsNeverTakenForUnchanged) {
  for (const bool pointer : {true, false}) {
    SCOPED_TRACE(pointer ? "the pointer" : "no pointer");
    NewInstallation(true);
    // A time ahead of the server's clock stands for "this very second", however loaded the
    // machine is.
    const time_t ahead = std::time(nullptr) + 600;
    const auto publish = [&](const std::string& version) {
      Publish(version);
      if (!pointer) fs::remove(SiteDir() + "version.xml.sha256");
      for (const char* name : {"version.xml", "version.xml.minisig", "version.xml.sha256"}) {
        if (fs::exists(SiteDir() + name)) SetModified(SiteDir() + name, ahead);
      }
    };
    publish("2.0");
    const test::HeadlessRun first = Run("--check");
    ASSERT_EQ(first.exitCode, 10) << first.err;
    EXPECT_NE(first.out.find("\"offered\":\"2.0\""), std::string::npos) << first.out;
    publish("2.1");  // the same length as 2.0's manifest, the same time
    Requests();
    const test::HeadlessRun second = Run("--check");
    ASSERT_EQ(second.exitCode, 10) << second.err;
    EXPECT_NE(second.out.find("\"offered\":\"2.1\""), std::string::npos) << second.out;
    for (const Logged& request : Requests()) EXPECT_NE(request.status, 304) << request.uri;
  }
}

// version.xml is asked for in a content coding; what it decodes to counts against the
// manifest's limit, so a small gzip body that decodes beyond it is refused as today.
TEST_F(ManifestCheckTest, ACompressionBombIsRefusedAsToday) {
  test::FaultCase fault("a gzip bomb as version.xml");
  NewInstallation(false);
  Publish("2.0");
  fs::remove(SiteDir() + "version.xml.sha256");
  const test::ToolRun bomb = test::RunTool(
      {"sh", "-c", "head -c 70000000 /dev/zero | gzip -9 > '" + SiteDir() + "version.xml.gz'"});
  ASSERT_EQ(bomb.exitCode, 0) << bomb.output;
  ASSERT_LT(fs::file_size(SiteDir() + "version.xml.gz"), 1u << 20);
  Requests();
  test::UpdateInvariant invariant(m_install, m_dir.Path());
  const test::HeadlessRun run = Run("--apply");
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_NE(run.err.find("velquin-update: " + kFetchFailed), std::string::npos) << run.err;
  EXPECT_NE(Log().find("more than 67108864 bytes"), std::string::npos) << Log();
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "old a");
  invariant.Check();
  // Sent gzip-coded: the bomb, not the plain manifest, was what arrived.
  const std::vector<Logged> requests = Requests();
  ASSERT_EQ(Statuses(requests, "version.xml"), std::vector<int>{200});
  EXPECT_TRUE(KeptFiles().empty());
}

// Every request names the updater's version and the installed one, for a publisher who
// counts the versions in use from a CDN's logs.
TEST_F(ManifestCheckTest, EveryRequestCarriesTheUserAgent) {
  const test::ToolRun version = test::RunTool({VELQUIN_BINARY_DIR "/velquin-update", "--version"});
  ASSERT_EQ(version.exitCode, 0);
  ASSERT_TRUE(version.output.starts_with("velquin-update "));
  const std::string updater = version.output.substr(15, version.output.find('\n') - 15);
  const struct {
    const char* name;
    std::string ini;
    std::string agent;
  } cases[] = {
      {"with the installed version", "[Version]\nversion=1.0\n",
       "velquin-update/" + updater + " app/1.0"},
      {"version.ini naming none", "[Version]\n", "velquin-update/" + updater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstallation(true);
    Write(m_install + "version.ini", c.ini);
    Publish("2.0");
    Requests();
    EXPECT_EQ(Run("--apply").exitCode, 0);
    const std::vector<Logged> requests = Requests();
    ASSERT_FALSE(requests.empty());
    bool sawFile = false;
    for (const Logged& r : requests) {
      EXPECT_EQ(r.agent, " \"" + c.agent + "\"") << r.uri;
      sawFile = sawFile || r.uri == Uri("2.0/a.txt");
    }
    EXPECT_TRUE(sawFile);
  }
}

}  // namespace
}  // namespace velquin
