// velquin-publish's signing commands run as real processes, with minisign as the independent
// judge of the keys and signatures it writes. Test thread only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PublishSuite.h"
#include "core/Manifest.h"
#include "publish/PublishText.h"
#include "support/Digest.h"
#include "support/Process.h"
#include "support/Tool.h"
#include "core/ValueForms.h"
#include "trust/Minisign.h"
#include "trust/Sha256.h"

namespace velquin {
namespace {

using namespace publish_suite;

using RunResult = test::ToolRun;

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  return test::RunTool(argv, env);
}

// Takes the tool's arguments without the program name. Entries of env are NAME=value strings; the
// cases use them to hand over VELQUIN_SIGNING_KEY, which holds the path of a key file, and
// VELQUIN_KEY_PASSWORD.
RunResult Publish(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return test::RunPublish(args, std::chrono::seconds(180), env);
}

// Name and content of each release file, in the order the manifest must list them, because the
// digest test compares entry i with element i. In app.bin the literal is split after \x7f, or the
// E of ELF would be read as another hex digit. The length is given because the content holds a
// zero byte, which would end a plain C string after 4 bytes; 15 counts the 14 characters written
// and the literal's closing zero. The empty file covers size 0, and the last one is 70003 bytes
// long.
const std::vector<std::pair<std::string, std::string>> kRelease = {
    {"app.bin", std::string("\x7f" "ELF\0\1\2 binary", 15)},
    {"empty.dat", ""},
    {"lib/deep/core.so", std::string(70000, 'x') + "end"},
};

// Writes kRelease below root and returns the directory to pass as --release. Tests may add files
// there afterwards, as the link and update-key.pub cases do, but before the build that should pick
// them up.
std::string MakeRelease(const std::string& root) {
  for (const auto& [name, content] : kRelease) test::WriteFile(root + "/release/" + name, content);
  return root + "/release";
}

// The hex text is compared directly with the manifest's sha256 attribute, so both have to use the
// same letter case.
std::string Sha256Of(const std::string& content) {
  trust::Sha256 sha;
  sha.Update(content.data(), content.size());
  return sha.HexDigest();
}

// minisign looks for the signature beside the manifest, in version.xml.minisig. Exit code 0 means
// accepted and 1 refused; any other code fails the test, so that a caller expecting false is not
// satisfied by a run that ended in some other way.
bool MinisignVerifies(const std::string& publicKey, const std::string& server) {
  const RunResult run = RunProgram({"minisign", "-V", "-p", publicKey, "-m", server + "/version.xml"});
  EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.output;
  return run.exitCode == 0;
}

// Reads Expires back through the updater's own manifest reader, as seconds that can be compared
// with std::time. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value; after a failure the test goes on with whatever expires holds.
int64_t ExpiresOf(const std::string& server) {
  pugi::xml_document doc;
  EXPECT_TRUE(LoadManifest(ReadFile(server + "/version.xml"), doc));
  int64_t expires = 0;
  const std::string text = ReadSettings(doc).expires;
  EXPECT_TRUE(ParseUtcTime(text, expires)) << text;
  return expires;
}

// An unencrypted key pair made by keygen, and a release, shared by the cases that need no
// password.
class Signing : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so each test has its own directory and key
  // pair. If keygen fails, the fatal ASSERT keeps gtest from running the test body.
  void SetUp() override {
    release = MakeRelease(temp.Path());
    const RunResult made = Publish({"keygen", "--out", keys(), "--no-password"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }
  // The directory given to keygen as --out; keygen chooses the two file names in it, which pub()
  // and sec() repeat.
  std::string keys() const { return temp.Path() + "/keys"; }
  std::string pub() const { return keys() + "/update-key.pub"; }
  std::string sec() const { return keys() + "/update-key.sec"; }

  TempDir temp;
  std::string release;
};

TEST_F(Signing, SignedBuildListsDigestsAndExpiresAndMinisignAcceptsIt) {
  // The struct keyword is required here, because the function stat hides the type of the same
  // name.
  struct stat st {};
  ASSERT_EQ(stat(sec().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions: 0600 lets the owner
  // read and write the secret key and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string server = temp.Path() + "/server";
  // Taken before the build starts, as the lower bound for the expiry time the build writes.
  const auto before = std::time(nullptr);
  const RunResult run = Publish({"build", "--release", release, "--version", "1.0", "--out", server,
                                 "--key", sec(), "--expires-in", "10"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(MinisignVerifies(pub(), server));

  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(ReadFile(server + "/version.xml"), doc));
  const auto items = LoadManifestEntries(FindFilesElement(doc));
  // Fatal, because the loop below indexes items and kRelease with the same i and would run past
  // the end of the shorter one.
  ASSERT_EQ(items.size(), kRelease.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(kRelease[i].first);
    EXPECT_EQ(items[i]->sha256, Sha256Of(kRelease[i].second));
    EXPECT_EQ(items[i]->size, kRelease[i].second.size());
  }
  const int64_t expires = ExpiresOf(server);
  // The build reads the clock at some moment between before and now, so Expires must lie between
  // both plus ten days. If the build starts at second 1000 and the test gets here at 1003, the
  // values 865000 to 865003 are accepted.
  EXPECT_GE(expires, before + 10 * 86400);
  EXPECT_LE(expires, std::time(nullptr) + 10 * 86400);

  const RunResult check = Publish({"check", server, "--pub", pub()});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(check.output.find("signature: good"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("ok: 3 files in 1.0"), std::string::npos) << check.output;
}

// A link entry has no bytes to hash: the signature covers its target as written. A gray
// release's own list is signed with the rest.
TEST_F(Signing, LinkEntriesAndPerVersionListsAreSignedAndMinisignAcceptsThem) {
  // The target is relative to the link's own directory, so it names the core.so beside it. The
  // link is added before the build and becomes the fourth entry of 1.0.
  fs::create_symlink("core.so", release + "/lib/deep/core.so.1");
  const std::string server = temp.Path() + "/server";
  RunResult run = Publish({"build", "--release", release, "--version", "1.0", "--out", server, "--key", sec()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(MinisignVerifies(pub(), server));
  const std::string body = ReadFile(server + "/version.xml");
  EXPECT_NE(body.find("<File name=\"lib/deep/core.so.1\" link=\"core.so\" />"), std::string::npos) << body;
  run = Publish({"check", server, "--pub", pub()});
  EXPECT_EQ(run.exitCode, 0) << run.output;

  test::WriteFile(temp.Path() + "/gray/app.bin", "gray app");
  fs::create_symlink("app.bin", temp.Path() + "/gray/app");
  // Builds into the same server directory, so version.xml now holds the lists of 1.0 and 1.1 and
  // is signed again as a whole; the signature checked above no longer applies.
  run = Publish({"build", "--release", temp.Path() + "/gray", "--version", "1.1", "--out", server,
                 "--channel", "gray", "--gray-max", "10", "--key", sec()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(MinisignVerifies(pub(), server));
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(ReadFile(server + "/version.xml"), doc));
  const pugi::xml_node gray = doc.child("Update").find_child_by_attribute("Files", "version", "1.1");
  ASSERT_TRUE(gray);
  // pugixml returns an empty node or attribute when a lookup fails, and its value is an empty
  // string. A missing entry or digest therefore shows up as a failed comparison here, not as a
  // crash.
  EXPECT_STREQ(gray.find_child_by_attribute("name", "app.bin").attribute("sha256").value(),
               Sha256Of("gray app").c_str());
  // An absent attribute converts to false, which is how a link entry is expected to look.
  EXPECT_FALSE(gray.find_child_by_attribute("name", "app").attribute("sha256"));
  run = Publish({"check", server, "--pub", pub()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Four files are the three of kRelease and the link; two are app.bin and its link.
  EXPECT_NE(run.output.find("ok: 4 files in 1.0; 2 files in 1.1"), std::string::npos) << run.output;

  // Pointing a link elsewhere after signing breaks the signature.
  std::string edited = ReadFile(server + "/version.xml");
  // 14 is the length of link="core.so" with its quotes. The gray list's link points to app.bin, so
  // the text found belongs to 1.0. The build above has to have kept that entry, since replace
  // throws when find returns npos.
  edited.replace(edited.find("link=\"core.so\""), 14, "link=\"../../x\"");
  test::WriteFile(server + "/version.xml", edited);
  EXPECT_FALSE(MinisignVerifies(pub(), server));
  run = Publish({"check", server, "--pub", pub()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("version.xml.minisig: signature does not verify"), std::string::npos) << run.output;
}

// Compares the bytes of both files before and after a second keygen, so a key that was rewritten
// in spite of the error message would be noticed.
TEST_F(Signing, KeygenNeverOverwritesAKeyFile) {
  const std::string pubBefore = ReadFile(pub());
  const std::string secBefore = ReadFile(sec());
  const RunResult again = Publish({"keygen", "--out", keys(), "--no-password"});
  EXPECT_EQ(again.exitCode, 1) << again.output;
  EXPECT_NE(again.output.find("never overwritten"), std::string::npos) << again.output;
  EXPECT_EQ(ReadFile(pub()), pubBefore);
  EXPECT_EQ(ReadFile(sec()), secBefore);

  // Only one of the two there: still refused, and the other is not made.
  const std::string other = temp.Path() + "/other";
  test::WriteFile(other + "/update-key.pub", "mine");
  // keygen has to look for both files before it writes either: with only the public one present, a
  // check made file by file could leave a new secret key beside a public key it does not belong
  // to.
  EXPECT_EQ(Publish({"keygen", "--out", other, "--no-password"}).exitCode, 1);
  EXPECT_EQ(ReadFile(other + "/update-key.pub"), "mine");
  EXPECT_FALSE(fs::exists(other + "/update-key.sec"));
}

// Builds one good server, then damages a fresh copy of it for each row of a table and looks for
// the matching message from check. Damage comes in two kinds: edit leaves the old signature in
// place, so the signature or a digest must catch it, while resign makes a valid signature over bad
// content, so the check of that content must.
TEST_F(Signing, CheckWithPublicKeyCatchesEveryBrokenPiece) {
  const std::string model = temp.Path() + "/model";
  ASSERT_EQ(Publish({"build", "--release", release, "--version", "1.0", "--out", model, "--key", sec()}).exitCode, 0);
  // A second, equally valid key pair, which has signed nothing here; the row for another key
  // passes its public half to check.
  ASSERT_EQ(Publish({"keygen", "--out", temp.Path() + "/stranger", "--no-password"}).exitCode, 0);
  std::string why;
  const auto key = trust::ParseSecretKey(ReadFile(sec()), nullptr, &why);
  // Fatal, because resign dereferences key. Signing inside the test lets it produce signed
  // manifests that the tool's own build would not write.
  ASSERT_TRUE(key.has_value()) << why;

  // Edits version.xml and signs the result properly, as a publisher with the key could.
  auto resign = [&](const std::string& server, const std::string& from, const std::string& to) {
    std::string body = ReadFile(server + "/version.xml");
    const size_t at = body.find(from);
    // A text that is not found would leave the manifest undamaged, and the row would then fail for
    // a misleading reason. ASSERT in a lambda leaves only the lambda; the test still goes on to
    // run check.
    ASSERT_NE(at, std::string::npos) << from;
    body.replace(at, from.size(), to);
    test::WriteFile(server + "/version.xml", body);
    test::WriteFile(server + "/version.xml.minisig", trust::Sign(*key, body, "test", "test"));
  };
  // Replaces the first match only and does not sign. On a release file it breaks the digest, on
  // version.xml the signature, and on the .minisig file the global signature, which in minisign
  // covers the trusted comment.
  auto edit = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string text = ReadFile(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    test::WriteFile(path, text);
  };

  // damage receives the directory of the copied server. The lambdas capture resign, edit and other
  // locals by reference, so the table has to stay within this test.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::string publicKey;
    const char* expected;  // empty: passes
  };
  // Rows that resign change the first match only, so a single entry is enough to make check fail.
  // Turning sha256= into sha255= takes the attribute away from one entry while the XML stays well
  // formed, and the added x makes a digest of 64 hex digits into 65 characters with one that is no
  // hex digit.
  const std::vector<Case> cases = {
      {"as built", [](const std::string&) {}, pub(), ""},
      {"a release file changed, same size",
       [&](const std::string& s) { edit(s + "/1.0/app.bin", "binary", "BINARY"); }, pub(),
       "1.0/app.bin: SHA-256"},
      {"manifest edited after signing",
       [&](const std::string& s) { edit(s + "/version.xml", "1.0</MainVersion>", "1.00</MainVersion>"); },
       pub(), "version.xml.minisig: signature does not verify"},
      {"trusted comment edited",
       [&](const std::string& s) { edit(s + "/version.xml.minisig", "timestamp:", "timestamp:1"); },
       pub(), "global signature"},
      {"signature missing", [](const std::string& s) { fs::remove(s + "/version.xml.minisig"); },
       pub(), "version.xml.minisig: missing"},
      {"another key", [](const std::string&) {}, temp.Path() + "/stranger/update-key.pub",
       "key id mismatch"},
      {"expired",
       [&](const std::string& s) {
         const std::string text = ReadFile(s + "/version.xml");
         // 9 is the length of the opening tag, so at points to the time itself. Its form, as in
         // 2020-01-31T00:00:00Z, is 20 characters long, and exactly those are exchanged for a time
         // in the past.
         const size_t at = text.find("<Expires>") + 9;
         resign(s, text.substr(at, 20), "2020-01-31T00:00:00Z");
       },
       pub(), "Expires: 2020-01-31T00:00:00Z has passed"},
      {"Expires missing",
       [&](const std::string& s) {
         const std::string text = ReadFile(s + "/version.xml");
         // Here at stays on the opening tag, and the length reaches past the closing tag, which
         // has 10 characters. With the tag at 100, the time starts at 109 and the closing tag at
         // 129, so 129 + 10 - 100 = 39 characters are removed.
         const size_t at = text.find("<Expires>");
         resign(s, text.substr(at, text.find("</Expires>") + 10 - at), "");
       },
       pub(),
       "Expires: missing"},
      {"Expires not a time",
       [&](const std::string& s) { resign(s, "<Expires>", "<Expires>soon "); }, pub(),
       "is not a UTC time"},
      {"an entry without sha256",
       [&](const std::string& s) { resign(s, "sha256=", "sha255="); }, pub(), ": no sha256"},
      {"a sha256 that is not one",
       [&](const std::string& s) { resign(s, "sha256=\"", "sha256=\"x"); }, pub(),
       "is not a SHA-256 digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server = temp.Path() + "/case";
    // Clears what the previous row damaged. Without it, fs::copy would also report an error for
    // files that already exist, since no overwrite option is given.
    fs::remove_all(server);
    fs::copy(model, server, fs::copy_options::recursive);
    c.damage(server);
    const RunResult check = Publish({"check", server, "--pub", c.publicKey});
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(check.exitCode, 0) << check.output;
    } else {
      EXPECT_EQ(check.exitCode, 1) << check.output;
      EXPECT_NE(check.output.find(c.expected), std::string::npos) << check.output;
    }
  }
}

TEST_F(Signing, SignExtendsExpiresWithoutTouchingTheRelease) {
  const std::string server = temp.Path() + "/server";
  ASSERT_EQ(Publish({"build", "--release", release, "--version", "1.0", "--out", server, "--key",
                     sec(), "--expires-in", "2"})
                .exitCode,
            0);
  const int64_t first = ExpiresOf(server);
  // Remembered to show that sign rewrites the manifest and its signature but leaves the published
  // files alone.
  const auto releaseTime = fs::last_write_time(server + "/1.0/lib/deep/core.so");
  // The key comes from the environment here instead of --key, so this run covers that way of
  // naming it too.
  const RunResult run = Publish({"sign", server, "--expires-in", "60"}, {"VELQUIN_SIGNING_KEY=" + sec()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The first expiry is two days after the build and the new one 60 days after the later sign, so
  // they lie at least 58 days apart; 57 leaves a day of slack.
  EXPECT_GE(ExpiresOf(server), first + 57 * 86400);
  EXPECT_EQ(fs::last_write_time(server + "/1.0/lib/deep/core.so"), releaseTime);
  EXPECT_TRUE(MinisignVerifies(pub(), server));
  EXPECT_EQ(Publish({"check", server, "--pub", pub()}).exitCode, 0);
}

TEST_F(Signing, SignAndSetCompleteAnUnsignedManifest) {
  const std::string server = temp.Path() + "/server";
  ASSERT_EQ(Publish({"build", "--release", release, "--version", "1.0", "--out", server}).exitCode, 0);
  const std::string unsignedBody = ReadFile(server + "/version.xml");
  // Today's unsigned manifest: no signature, no sha256, no Expires.
  EXPECT_FALSE(fs::exists(server + "/version.xml.minisig"));
  EXPECT_EQ(unsignedBody.find("sha256"), std::string::npos);
  EXPECT_EQ(unsignedBody.find("Expires"), std::string::npos);
  // The same manifest passes without --pub and fails with it: a signature is demanded only when a
  // public key is given.
  EXPECT_EQ(Publish({"check", server}).exitCode, 0);
  const RunResult notSigned = Publish({"check", server, "--pub", pub()});
  EXPECT_EQ(notSigned.exitCode, 1);
  EXPECT_NE(notSigned.output.find("version.xml.minisig: missing"), std::string::npos);

  // set --key signs, hashing the files the entries name: 1.0's, and those of the gray
  // version 1.1, whose list set reads from its directory.
  fs::copy(server + "/1.0", server + "/1.1", fs::copy_options::recursive);
  // Makes 1.1 differ from the 1.0 it was copied from, so that this digest in the manifest can only
  // have come from hashing the file in 1.1.
  test::WriteFile(server + "/1.1/app.bin", "gray 1.1");
  const RunResult set = Publish({"set", server, "--gray-version", "1.1", "--key", sec()});
  ASSERT_EQ(set.exitCode, 0) << set.output;
  EXPECT_TRUE(MinisignVerifies(pub(), server));
  const RunResult check = Publish({"check", server, "--pub", pub()});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(ReadFile(server + "/version.xml").find("sha256=\"" + Sha256Of("gray 1.1") + "\""),
            std::string::npos);

  // An unsigned write over a signed server, when --unsigned says it is meant, says the
  // signature went stale.
  const RunResult stale = Publish({"set", server, "--gray-version", "", "--unsigned"});
  EXPECT_EQ(stale.exitCode, 0) << stale.output;
  EXPECT_NE(stale.output.find("no longer matches"), std::string::npos) << stale.output;
  // Switching the gray version off changed version.xml, so the signature made by the set before it
  // no longer fits its bytes.
  EXPECT_FALSE(MinisignVerifies(pub(), server));
}

// Exit code 2 stands for a command line that is wrong in itself, 1 for a well-formed call whose
// key file cannot be used.
TEST_F(Signing, BadSigningCallsFailBeforeAnythingIsWritten) {
  const std::string server = temp.Path() + "/server";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  // The server directory does not exist for any of these rows. For sign this also shows the order
  // of its checks: the missing key is reported before the missing manifest.
  const Case cases[] = {
      {{"build", "--release", release, "--version", "1.0", "--out", server, "--expires-in", "5"}, 2, "needs --key"},
      {{"build", "--release", release, "--version", "1.0", "--out", server, "--key", sec(), "--expires-in", "0"}, 2, "--expires-in"},
      {{"build", "--release", release, "--version", "1.0", "--out", server, "--key", pub()}, 1, "not a secret key"},
      {{"build", "--release", release, "--version", "1.0", "--out", server, "--key", temp.Path() + "/none"}, 1, "cannot read signing key"},
      {{"sign", server}, 2, "sign needs --key"},
      {{"keygen"}, 2, "keygen needs --out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    const RunResult run = Publish(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // Neither the version's directory nor the manifest may appear, so the key has to be read and
    // accepted before the release is copied. All rows share one server path, so a leftover would
    // make the later rows fail as well.
    EXPECT_FALSE(fs::exists(server + "/1.0"));
    EXPECT_FALSE(fs::exists(server + "/version.xml"));
  }
}

// A write without a key over a signed server would make every signed installation refuse
// every update: it fails, changing nothing, unless --unsigned says it is meant.
TEST_F(Signing, AnUnsignedWriteOverASignedManifestNeedsUnsigned) {
  const std::string server = temp.Path() + "/server";
  ASSERT_EQ(Publish({"build", "--release", release, "--version", "1.0", "--out", server, "--key", sec()})
                .exitCode,
            0);
  // Both files are kept as bytes, so the loop can show that a refused command rewrote neither, not
  // even with equivalent content.
  const std::string signedBody = ReadFile(server + "/version.xml");
  const std::string signature = ReadFile(server + "/version.xml.minisig");
  // Covers set with two different options, and build. For --notes any existing file will do, so
  // one from the release is used.
  const std::vector<std::vector<std::string>> refused = {
      {"set", server, "--gray-version", "1.0"},
      {"set", server, "--notes", release + "/app.bin"},
      {"build", "--release", release, "--version", "1.1", "--out", server},
  };
  for (const std::vector<std::string>& args : refused) {
    // The last but one argument is the last option's name, which gives the labels set
    // --gray-version, set --notes and build --out.
    SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
    const RunResult run = Publish(args);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("--unsigned"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("--key"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(server + "/version.xml"), signedBody);
    EXPECT_EQ(ReadFile(server + "/version.xml.minisig"), signature);
    // The refused build must not leave a copied release behind either, so the signature question
    // is settled before files are published.
    EXPECT_FALSE(fs::exists(server + "/1.1"));
    EXPECT_TRUE(MinisignVerifies(pub(), server));
  }
  // The signing key from the environment is a key as well.
  const RunResult fromEnvironment =
      Publish({"set", server, "--gray-version", "1.0"}, {"VELQUIN_SIGNING_KEY=" + sec()});
  EXPECT_EQ(fromEnvironment.exitCode, 0) << fromEnvironment.output;
  EXPECT_TRUE(MinisignVerifies(pub(), server));
  // --unsigned with a key is a contradiction.
  EXPECT_EQ(Publish({"set", server, "--gray-version", "", "--key", sec(), "--unsigned"}).exitCode, 2);
  // Refused as a usage error, with code 2, before it can matter that the server is signed.
  EXPECT_EQ(Publish({"sign", server, "--key", sec(), "--unsigned"}).exitCode, 2);
  // Meant: written unsigned, with the note.
  const RunResult meant = Publish({"build", "--release", release, "--version", "1.1", "--out", server,
                                   "--unsigned"});
  EXPECT_EQ(meant.exitCode, 0) << meant.output;
  EXPECT_NE(meant.output.find("no longer matches"), std::string::npos) << meant.output;
  EXPECT_NE(ReadFile(server + "/version.xml").find("<MainVersion>1.1</MainVersion>"), std::string::npos);
  EXPECT_FALSE(MinisignVerifies(pub(), server));
  // On a server that was never signed nothing changes: no --unsigned needed.
  const std::string plain = temp.Path() + "/plain";
  EXPECT_EQ(Publish({"build", "--release", release, "--version", "1.0", "--out", plain}).exitCode, 0);
  EXPECT_EQ(Publish({"set", plain, "--gray-version", "1.0"}).exitCode, 0);
}

// update-key.pub is each installation's trust: build keeps a release from dropping it or
// shipping one that is no key, and no Removed list names it.
TEST_F(Signing, BuildRefusesAReleaseThatDropsOrBreaksTheKey) {
  const std::string server = temp.Path() + "/server";
  // Gives 1.0 a key file, which the row for a dropped key depends on: a release without one is
  // compared with what 1.0 had.
  test::WriteFile(release + "/update-key.pub", ReadFile(pub()));
  ASSERT_EQ(Publish({"build", "--release", release, "--version", "1.0", "--out", server, "--key", sec()})
                .exitCode,
            0);
  const std::string manifest = ReadFile(server + "/version.xml");
  struct Case {
    const char* name;
    std::string key;  // the release's update-key.pub; "-": none
    const char* message;
  };
  // A single dash means that no file is written, while an empty string writes a file of no bytes;
  // the two must be refused with different messages.
  const Case cases[] = {
      {"dropped", "-", "1.0 had one"},
      {"not a key", "hello\n", "is no public key"},
      {"an empty file", "", "is no public key"},
      {"a key cut short", ReadFile(pub()).substr(0, 70), "is no public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the file. After the row that drops the key there is nothing to
    // remove, which fs::remove reports by returning false, not by throwing.
    fs::remove(release + "/update-key.pub");
    if (c.key != "-") test::WriteFile(release + "/update-key.pub", c.key);
    const RunResult run = Publish({"build", "--release", release, "--version", "2.0", "--out", server,
                                   "--key", sec()});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("update-key.pub"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(server + "/version.xml"), manifest);
    EXPECT_FALSE(fs::exists(server + "/2.0"));
  }
  // A key as editors leave it is published.
  test::WriteFile(release + "/update-key.pub", "\xEF\xBB\xBF" + ReadFile(pub()) + " \n\n");
  // The file now starts with a UTF-8 byte order mark and ends in a space and blank lines. Version
  // 2.0 can still be used here because the refused builds above left no directory for it.
  const RunResult kept = Publish({"build", "--release", release, "--version", "2.0", "--out", server,
                                  "--key", sec()});
  EXPECT_EQ(kept.exitCode, 0) << kept.output;
  EXPECT_EQ(Publish({"check", server, "--pub", pub()}).exitCode, 0);

  // A manifest whose Removed list names the key (written by hand, or by an earlier tool):
  // check reports it, and the next write leaves it out.
  std::string edited = ReadFile(server + "/version.xml");
  const size_t end = edited.find("</Update>");
  // insert throws when given npos, so the position is checked first. Inserting before the closing
  // tag makes Removed a child of Update.
  ASSERT_NE(end, std::string::npos);
  edited.insert(end, "<Removed><File name=\"update-key.pub\" hash=\"" + test::Md5HexOfBytes(ReadFile(pub())) +
                         "\"/></Removed>");
  test::WriteFile(server + "/version.xml", edited);
  // Runs without --pub, since the edit by hand has also broken the signature, and this check is
  // about the Removed list alone.
  const RunResult checked = Publish({"check", server});
  EXPECT_EQ(checked.exitCode, 1) << checked.output;
  EXPECT_NE(checked.output.find("update-key.pub: the installation's key"), std::string::npos)
      << checked.output;
  // Setting an empty gray version serves only as a write: the manifest is written anew without the
  // Removed list and signed, so check with the public key passes again.
  ASSERT_EQ(Publish({"set", server, "--gray-version", "", "--key", sec()}).exitCode, 0);
  EXPECT_EQ(ReadFile(server + "/version.xml").find("<Removed"), std::string::npos);
  EXPECT_EQ(Publish({"check", server, "--pub", pub()}).exitCode, 0);
  // A key file changed on the server after the build: check says it is no key.
  test::WriteFile(server + "/2.0/update-key.pub", "hello\n");
  const RunResult changed = Publish({"check", server});
  EXPECT_EQ(changed.exitCode, 1);
  EXPECT_NE(changed.output.find("2.0/update-key.pub: is no public key"), std::string::npos) << changed.output;
}

// The cases with an encrypted key share one test: each password derivation takes 1 GiB and
// seconds.
TEST(SigningPassword, EncryptedKeysFromKeygenAndMinisignSign) {
  // Does not use the Signing fixture, whose SetUp would make an unencrypted key pair that this
  // test has no use for.
  TempDir temp;
  const std::string release = MakeRelease(temp.Path());
  const std::string keys = temp.Path() + "/keys";
  // No terminal and no password in the environment: refused, nothing written.
  const RunResult noTerminal = RunProgram({"setsid", test::PublishTool(), "keygen", "--out", keys});
  // setsid runs keygen in a new session with no controlling terminal, so it cannot ask for a
  // password there. The error has to name the environment variable that could supply one.
  EXPECT_EQ(noTerminal.exitCode, 1) << noTerminal.output;
  EXPECT_NE(noTerminal.output.find("VELQUIN_KEY_PASSWORD"), std::string::npos) << noTerminal.output;
  EXPECT_FALSE(fs::exists(keys + "/update-key.sec"));

  const std::vector<std::string> env = {"VELQUIN_KEY_PASSWORD=s3cret words"};
  const RunResult made = Publish({"keygen", "--out", keys}, env);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_NE(ReadFile(keys + "/update-key.sec").find("encrypted"), std::string::npos);

  const std::string server = temp.Path() + "/server";
  const RunResult wrong = Publish({"build", "--release", release, "--version", "1.0", "--out",
                                   server, "--key", keys + "/update-key.sec"},
                                  {"VELQUIN_KEY_PASSWORD=other"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.output.find("wrong password"), std::string::npos) << wrong.output;
  // The key has to be decrypted before the release is copied, or a mistyped password would leave a
  // half-published version behind.
  EXPECT_FALSE(fs::exists(server + "/1.0"));

  const RunResult built = Publish({"build", "--release", release, "--version", "1.0", "--out",
                                   server, "--key", keys + "/update-key.sec"},
                                  env);
  ASSERT_EQ(built.exitCode, 0) << built.output;
  EXPECT_TRUE(MinisignVerifies(keys + "/update-key.pub", server));

  // A key made by minisign itself signs as well.
  test::WriteFile(temp.Path() + "/password", "minisign pw\nminisign pw\n");
  // The shell is needed only to redirect minisign's input from the password file, which holds the
  // password twice: once to set it and once to confirm it. The paths are passed as $1 to $3, the
  // extra sh being $0, so the shell does not parse them as part of the command.
  const RunResult minisignKey =
      RunProgram({"sh", "-c", "exec minisign -G -p \"$1\" -s \"$2\" < \"$3\"", "sh", temp.Path() + "/m.pub",
           temp.Path() + "/m.sec", temp.Path() + "/password"});
  ASSERT_EQ(minisignKey.exitCode, 0) << minisignKey.output;
  // Signs the existing manifest with the other key, replacing the signature made by build. From
  // here on the server verifies against m.pub, not against the key from keygen.
  const RunResult resigned = Publish({"sign", server, "--key", temp.Path() + "/m.sec"},
                                     {"VELQUIN_KEY_PASSWORD=minisign pw"});
  ASSERT_EQ(resigned.exitCode, 0) << resigned.output;
  EXPECT_TRUE(MinisignVerifies(temp.Path() + "/m.pub", server));
  const RunResult check = Publish({"check", server, "--pub", temp.Path() + "/m.pub"});
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

}  // namespace
}  // namespace velquin
