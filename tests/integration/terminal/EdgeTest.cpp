// Signed installations checking through a CDN edge while releases are published: a real
// varnish in front of nginx keeps each file of the update directory for its own lifetime, so
// that it can hold the manifest of one release and the signature of another. The real
// velquin-publish (an encrypted key, its password from the environment) publishes 1.0, 2.0,
// 3.0 one after another; installations run the real velquin-update --check through the edge
// before, during and after each publish. No check may report a bad signature, each must offer
// a version whose publishing had begun, and the checks that repeat one installation's check
// must be answered 304 by the edge (the installation asks conditionally for what it kept).
#include "support/Process.h"
#include "support/Headless.h"
#include "support/Servers.h"
#include "support/Tool.h"
#include "update/ErrorKind.h"
#include "update/UserTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velquin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string kPassword = "VELQUIN_KEY_PASSWORD=edge test words";
constexpr int kInstallations = 3;

// How long the edge keeps each kind of file. "Short" passes between two checks; "long"
// outlasts the test.
struct Lifetimes {
  const char* name;
  const char* manifest;   // version.xml
  const char* signature;  // version.xml.minisig
};

// The VCL's lifetimes for one case: the manifest and its signature as the case says; the
// pointer version.xml.sha256 short (a release becomes visible through the edge soon); the
// content-addressed manifests/ and signatures/ and the version folders long (their bytes never
// change under a name). No grace: nothing is served past its lifetime.
std::string EdgeVcl(const Lifetimes& lifetimes) {
  return std::string(
             "sub vcl_backend_response {\n"
             "  set beresp.grace = 0s;\n"
             "  if (bereq.url ~ \"/version\\.xml$\") { set beresp.ttl = ") +
         lifetimes.manifest +
         "; }\n"
         "  elsif (bereq.url ~ \"/version\\.xml\\.minisig$\") { set beresp.ttl = " +
         lifetimes.signature +
         "; }\n"
         "  elsif (bereq.url ~ \"/version\\.xml\\.sha256$\") { set beresp.ttl = 1s; }\n"
         "  else { set beresp.ttl = 1h; }\n"
         "}\n";
}

// The edge's 304s for the pointer, and every request of it that was conditional.
struct PointerAnswers {
  int conditional = 0;
  int notModified = 0;
};

PointerAnswers CountPointerAnswers(const std::vector<test::VarnishEdge::Served>& log,
                                   const std::string& site) {
  PointerAnswers answers;
  for (const auto& one : log) {
    if (one.uri != "/" + site + "/version.xml.sha256") continue;
    if (!one.ifNoneMatch.empty()) ++answers.conditional;
    if (one.status == 304) ++answers.notModified;
  }
  return answers;
}

class EdgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_nginx = new test::NginxServer();
    s_keys = new test::TempDir();
    s_keyMade = test::RunPublish({"keygen", "--out", s_keys->Path()}, seconds(300), {kPassword});
  }
  static void TearDownTestSuite() {
    delete s_nginx;
    s_nginx = nullptr;
    delete s_keys;
    s_keys = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    ASSERT_EQ(s_keyMade.exitCode, 0) << s_keyMade.output;
  }

  // Publishes the three releases one after another while the installations check through
  // the edge, and checks every answer.
  void Run(const Lifetimes& lifetimes) {
    const std::string site = std::string("edge-") + lifetimes.name;
    const std::string server = s_nginx->Root() + "/" + site;
    fs::create_directories(server);
    test::VarnishEdge edge(s_nginx->HttpPort(), EdgeVcl(lifetimes));
    ASSERT_TRUE(edge.Ok()) << edge.Error();
    const std::string url = "--url=" + edge.Url() + "/" + site + "/";

    // Installations of 0.1 that trust the key: every check offers the current main version.
    std::vector<std::string> installs;
    for (int i = 0; i < kInstallations; ++i) {
      const std::string install = m_dir.Path() + "/install" + std::to_string(i) + "/";
      fs::create_directories(install + "work");
      test::WriteFile(install + "version.ini", "[Version]\nversion=0.1\n");
      fs::copy_file(s_keys->Path() + "/update-key.pub", install + "update-key.pub");
      installs.push_back(install);
    }
    std::set<std::string> begun;
    int checks = 0;
    const std::string badSignature = ErrorTitle(ErrorKind::Signature);
    auto check = [&](const std::string& install) {
      ++checks;
      const test::HeadlessRun run = test::RunHeadlessUpdater(
          install + "work", {"--check", url, "--path=" + install}, seconds(120));
      SCOPED_TRACE("check " + std::to_string(checks) + " of " + install);
      EXPECT_EQ(run.err.find(badSignature), std::string::npos) << run.err;
      EXPECT_EQ(run.exitCode, 10) << run.out << run.err;
      const std::string key = "\"offered\":\"";
      const size_t at = run.out.find(key);
      ASSERT_NE(at, std::string::npos) << run.out << run.err;
      const std::string offered = run.out.substr(at + key.size(), run.out.find('"', at + key.size()) - at - key.size());
      EXPECT_EQ(begun.count(offered), 1u) << "offered " << offered << ", not published";
    };

    for (const std::string version : {"1.0", "2.0", "3.0"}) {
      SCOPED_TRACE("publishing " + version);
      const std::string release = m_dir.Path() + "/release-" + version;
      fs::create_directories(release + "/lib");
      test::WriteFile(release + "/app.txt", "release " + version + "\n");
      test::WriteFile(release + "/lib/data.bin", std::string(20000, version[0]));
      test::WriteFile(release + "/same.txt", "the same in every release\n");
      const std::string output = m_dir.Path() + "/publish-" + version + ".log";
      begun.insert(version);
      test::Process publish(
          {"sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", output,
           test::PublishTool(), "build", "--release", release, "--version", version, "--out",
           server, "--key", s_keys->Path() + "/update-key.sec"},
          false, {kPassword});
      ASSERT_TRUE(publish.Started());
      // Checks while it publishes (at least one, as many as fit), then its outcome.
      const auto deadline = steady_clock::now() + seconds(300);
      int during = 0;
      int exitCode = -1;
      while (exitCode == -1 && steady_clock::now() < deadline) {
        // Nothing is offered before the first release is complete.
        if (version != "1.0") check(installs[during % kInstallations]);
        ++during;
        // The first wrong check says it all; the publish is stopped by its PID on return.
        if (HasFailure()) return;
        exitCode = publish.ExitCode(milliseconds(200));
      }
      ASSERT_EQ(exitCode, 0) << test::ReadFile(output);
      // The short lifetime passes: the edge now holds copies of two releases. Each
      // installation checks twice; the second asks for what the first kept.
      std::this_thread::sleep_for(milliseconds(1500));
      for (const std::string& install : installs) {
        check(install);
        check(install);
        if (HasFailure()) return;
      }
    }

    ASSERT_TRUE(edge.Flush());
    const PointerAnswers answers = CountPointerAnswers(edge.Log(), site);
    std::cout << checks << " checks; the pointer asked conditionally " << answers.conditional
              << " times, answered 304 " << answers.notModified << " times\n";
    EXPECT_GT(answers.conditional, 0) << "no check asked for the pointer conditionally";
    EXPECT_GT(answers.notModified, 0) << "the edge answered no check with 304";
  }

  static test::NginxServer* s_nginx;
  static test::TempDir* s_keys;
  static test::ToolRun s_keyMade;
  test::TempDir m_dir;
};

test::NginxServer* EdgeTest::s_nginx = nullptr;
test::TempDir* EdgeTest::s_keys = nullptr;
test::ToolRun EdgeTest::s_keyMade;

TEST_F(EdgeTest, ManifestKeptLongSignatureShort) { Run({"manifest-long", "1h", "1s"}); }

TEST_F(EdgeTest, SignatureKeptLongManifestShort) { Run({"signature-long", "1s", "1h"}); }

}  // namespace
}  // namespace velquin
