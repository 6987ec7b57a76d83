// velquin-publish withdraw run as a real process on a server of several releases: the
// channels it moves and the Withdrawn list, read back by the updater's own reader, with
// minisign as the independent judge of the signature it writes again. Test thread only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "PublishSuite.h"
#include "core/Manifest.h"
#include "support/Digest.h"
#include "support/Process.h"
#include "support/Tool.h"

namespace velquin {
namespace {

using namespace publish_suite;

test::ToolRun Publish(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return test::RunPublish(args, std::chrono::seconds(180), env);
}

struct Offer {
  std::string main, gray, pre;
  std::vector<std::string> withdrawn;
  std::string mainApp;  // the MD5 the main version's list gives bin/app
  bool operator==(const Offer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Offer& offer) {
  out << "main " << offer.main << ", gray " << offer.gray << ", pre " << offer.pre << ", withdrawn";
  for (const std::string& version : offer.withdrawn) out << " " << version;
  return out << ", bin/app " << offer.mainApp;
}

// A server with 1.0 and 1.1 built as main versions, 1.2 as a gray release and 1.3 as a
// pre-release, each with its own bin/app ("app 1.0", ...), signed with a key from keygen.
class Withdraw : public ::testing::Test {
 protected:
  void SetUp() override {
    const test::ToolRun made = Publish({"keygen", "--out", Keys(), "--no-password"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    for (const auto& [version, channel] : std::vector<std::pair<std::string, std::string>>{
             {"1.0", "main"}, {"1.1", "main"}, {"1.2", "gray"}, {"1.3", "pre"}}) {
      ASSERT_NO_FATAL_FAILURE(Build(version, {"--channel", channel, "--gray-max", "100"}));
    }
  }
  std::string Dir(const std::string& name) const { return m_temp.Path() + "/" + name; }
  std::string Server() const { return Dir("server"); }
  std::string Keys() const { return Dir("keys"); }
  std::string Pub() const { return Keys() + "/update-key.pub"; }
  std::string Sec() const { return Keys() + "/update-key.sec"; }
  std::vector<std::string> KeyEnv() const { return {"VELQUIN_SIGNING_KEY=" + Sec()}; }

  void Build(const std::string& version, std::vector<std::string> more, bool sign = true) const {
    const std::string release = Dir("release-" + version);
    test::WriteFile(release + "/bin/app", "app " + version);
    test::WriteFile(release + "/data/same.txt", "same in every release");
    std::vector<std::string> args{"build", "--release", release, "--version", version, "--out", Server()};
    args.insert(args.end(), more.begin(), more.end());
    const test::ToolRun run = Publish(args, sign ? KeyEnv() : std::vector<std::string>{});
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }

  Offer Read() const {
    pugi::xml_document doc;
    EXPECT_TRUE(LoadManifest(ReadFile(Server() + "/version.xml"), doc));
    const ManifestSettings settings = ReadSettings(doc);
    Offer offer{settings.mainVersion, settings.grayVersion, settings.preVersion, settings.withdrawn, {}};
    for (const auto& entry : LoadManifestEntries(FindFilesElement(doc))) {
      if (entry->name == "bin/app") offer.mainApp = entry->hash;
    }
    return offer;
  }

  // minisign accepts the signature, and check (with the public key) every piece for a CDN:
  // the objects, the pointer and the lists of the versions the channels now offer.
  void ExpectSignedAndWhole() const {
    const test::ToolRun minisign =
        test::RunTool({"minisign", "-V", "-p", Pub(), "-m", Server() + "/version.xml"});
    EXPECT_EQ(minisign.exitCode, 0) << minisign.output;
    const test::ToolRun check = Publish({"check", Server(), "--pub", Pub()});
    EXPECT_EQ(check.exitCode, 0) << check.output;
  }

 private:
  TempDir m_temp;
};

std::string AppOf(const std::string& version) { return test::Md5HexOfBytes("app " + version); }

// Each channel that offers the version falls back to the newest published version before it
// that is not withdrawn; a gray or pre-release that would then offer nothing newer than the
// main version is switched off; the version is listed once, and the manifest stays signed.
TEST_F(Withdraw, ChannelsFallBackAndTheVersionIsListedOnceSigned) {
  ASSERT_EQ(Read(), (Offer{"1.1", "1.2", "1.3", {}, AppOf("1.1")}));
  const struct {
    const char* what;
    std::string version;
    Offer after;
    std::string said;
  } steps[] = {
      {"the main version goes back to the one before it", "1.1", {"1.0", "1.2", "1.3", {"1.1"}, AppOf("1.0")},
       "MainVersion: 1.1 -> 1.0\n"},
      {"the pre-release falls back past the withdrawn 1.1 to the gray release", "1.3",
       {"1.0", "1.2", "1.2", {"1.1", "1.3"}, AppOf("1.0")}, "PreVersion: 1.3 -> 1.2\n"},
      {"gray and pre both offered 1.2: both are switched off, 1.0 being the main version", "1.2",
       {"1.0", "", "", {"1.1", "1.3", "1.2"}, AppOf("1.0")},
       "GrayVersion: 1.2 -> none (1.0 is no newer than MainVersion 1.0)\n"},
      {"withdrawing again lists it once", "1.1", {"1.0", "", "", {"1.1", "1.3", "1.2"}, AppOf("1.0")},
       "1.1 is already withdrawn"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const test::ToolRun run = Publish({"withdraw", Server(), step.version}, KeyEnv());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(step.said), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
    EXPECT_EQ(Read(), step.after);
    ExpectSignedAndWhole();
  }

  // A later release is built and offered as ever; the Withdrawn list stays with it.
  ASSERT_NO_FATAL_FAILURE(Build("2.0", {}));
  EXPECT_EQ(Read(), (Offer{"2.0", "", "", {"1.1", "1.3", "1.2"}, AppOf("2.0")}));
  ExpectSignedAndWhole();
  // A published version no channel offers any more is listed, and nothing moves.
  const test::ToolRun older = Publish({"withdraw", Server(), "1.0"}, KeyEnv());
  EXPECT_EQ(older.exitCode, 0) << older.output;
  EXPECT_EQ(Read(), (Offer{"2.0", "", "", {"1.1", "1.3", "1.2", "1.0"}, AppOf("2.0")}));
  ExpectSignedAndWhole();
}

// What withdraw refuses, with its exit code and words, leaving every byte of the server's
// manifest and its signature as it was.
TEST_F(Withdraw, RefusalsChangeNothing) {
  // 1.0 is the only version before 1.1: once it is withdrawn, 1.1 has nothing to fall back to.
  ASSERT_EQ(Publish({"withdraw", Server(), "1.0"}, KeyEnv()).exitCode, 0);
  const std::string manifest = ReadFile(Server() + "/version.xml");
  const std::string signature = ReadFile(Server() + "/version.xml.minisig");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"withdraw", Server(), "3.0"}, KeyEnv(), 1,
       "version 3.0 is not published in " + Server() + ": no channel offers it and there is no " + Server() +
           "/3.0/; nothing changed"},
      // Versions are compared as the folders name them.
      {{"withdraw", Server(), "1.1.0"}, KeyEnv(), 1, "version 1.1.0 is not published"},
      {{"withdraw", Server(), "1.1"}, KeyEnv(), 1,
       "MainVersion 1.1 has no published version before it that is not withdrawn"},
      {{"withdraw", Server(), "1.1"}, {}, 1, Server() + " is signed (" + Server() + "/version.xml.minisig)"},
      {{"withdraw", Server(), "x.1"}, KeyEnv(), 2, "withdraw: \"x.1\" is not a version"},
      {{"withdraw", Server()}, KeyEnv(), 2, "withdraw needs SERVERDIR and VERSION"},
      {{"withdraw", Server(), "1.2", "--colour", "red"}, KeyEnv(), 2, "unknown option --colour"},
      {{"withdraw", Dir("nowhere"), "1.2"}, KeyEnv(), 1, "no manifest at " + Dir("nowhere") + "/version.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const test::ToolRun run = Publish(c.args, c.env);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find("velquin-publish: " + c.message), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(Server() + "/version.xml"), manifest);
    EXPECT_EQ(ReadFile(Server() + "/version.xml.minisig"), signature);
  }
  ExpectSignedAndWhole();
}

// An unsigned manifest gets its Withdrawn too, but installations ignore it there: said on a
// line of its own. The CDN's objects follow the new manifest (check verifies them).
TEST(WithdrawUnsigned, IsWrittenWithALineSayingInstallationsIgnoreIt) {
  TempDir temp;
  const std::string server = temp.Path() + "/server";
  for (const std::string version : {"1.0", "1.1"}) {
    test::WriteFile(temp.Path() + "/r" + version + "/bin/app", "app " + version);
    const test::ToolRun built = Publish({"build", "--release", temp.Path() + "/r" + version, "--version", version,
                                         "--out", server});
    ASSERT_EQ(built.exitCode, 0) << built.output;
  }
  const test::ToolRun run = Publish({"withdraw", server, "1.1"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("velquin-publish: warning: installations ignore Withdrawn unless the manifest is "
                            "signed"),
            std::string::npos)
      << run.output;
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(ReadFile(server + "/version.xml"), doc));
  const ManifestSettings settings = ReadSettings(doc);
  EXPECT_EQ(settings.mainVersion, "1.0");
  EXPECT_EQ(settings.withdrawn, std::vector<std::string>{"1.1"});
  EXPECT_TRUE(settings.atomic);
  const test::ToolRun check = Publish({"check", server});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_FALSE(fs::exists(server + "/version.xml.minisig"));
}

}  // namespace
}  // namespace velquin
