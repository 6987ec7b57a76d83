// Per-file patches (name + "." + from + ".zpatch") through the real velquin-update without a
// window, against a real nginx: a patch made by the zstd command line from the installed file
// is fetched instead of the file and applied to it, and every way the patch can be wrong ends
// with the compressed copy or the plain file installed and a line in the diagnostic log, never
// an error. Test thread only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/Digest.h"
#include "support/Headless.h"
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
const std::string kPatchNotUsed = "the patch is not used";
const std::string kCopyNotUsed = "the compressed copy is not used";

// Some 200 KB of text that differs from seed to seed, so that a patch is small only against
// its own older file.
std::string Text(int seed) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) {
    text += "line " + std::to_string((i * 7919 + seed * 104729) % 1000003) + " v" +
            std::to_string(i % 97) + "\n";
  }
  return text;
}

// The release's file: version 1's text with a few changes.
std::string Edited(std::string text, const std::string& mark) {
  for (size_t at = 5000; at + 40 < text.size(); at += 37000) text.insert(at, mark);
  return text;
}

struct Patch {
  std::string from;   // MD5 of the older file
  std::string bytes;  // as served
  std::string listedMd5;
  size_t listedSize = 0;
};

class PatchTest : public test::SiteFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error(); }

  void NewSite(const std::string& installed) {
    NextSite("patch");
    // A log of its own per case: what it says is this case's alone.
    FreshOutputs();
    m_install = m_dir.Path() + "/" + m_site + "/app/";
    WriteVersionIni("1.0");
    WriteProgram("#!/bin/sh\n", /*executable=*/false);
    test::WriteFile(m_install + "data.txt", installed);
  }

  // A patch that rebuilds `to` from `from`, made by the zstd command line as the publisher
  // makes it.
  Patch MakePatch(const std::string& from, const std::string& to) {
    const std::string dir = m_dir.Path() + "/make";
    test::WriteFile(dir + "/old", from);
    test::WriteFile(dir + "/new", to);
    const test::ToolRun run = test::RunTool(
        {"zstd", "-q", "-f", "-19", "--long=31", "--patch-from=" + dir + "/old", dir + "/new", "-o", dir + "/patch"},
        {}, "/dev/null", 60s);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    Patch patch{test::Md5HexOfBytes(from), ReadFile(dir + "/patch"), "", 0};
    patch.listedMd5 = test::Md5HexOfBytes(patch.bytes);
    patch.listedSize = patch.bytes.size();
    return patch;
  }

  std::string PatchFile(const Patch& patch) const { return "data.txt." + patch.from + ".zpatch"; }

  // The release: data.txt with its patches (each served unless `served` says otherwise) and,
  // when given, a compressed copy; the plain file is always there.
  void Publish(const std::string& data, const std::vector<Patch>& patches,
               const std::vector<bool>& served, const std::string& copy = "",
               const std::string& signedSha256 = "") {
    test::WriteFile(SiteDir() + "2.0/data.txt", data);
    std::string entry = "<File name=\"data.txt\" hash=\"" + test::Md5HexOfBytes(data) +
                        "\" size=\"" + std::to_string(data.size()) + "\"";
    if (!signedSha256.empty()) entry += " sha256=\"" + signedSha256 + "\"";
    if (!copy.empty()) {
      test::WriteFile(SiteDir() + "2.0/data.txt.zst", copy);
      entry += " zsize=\"" + std::to_string(copy.size()) + "\"";
    }
    entry += ">";
    for (size_t i = 0; i < patches.size(); ++i) {
      const Patch& p = patches[i];
      if (i >= served.size() || served[i]) test::WriteFile(SiteDir() + "2.0/" + PatchFile(p), p.bytes);
      entry += "<Patch from=\"" + p.from + "\" size=\"" + std::to_string(p.listedSize) +
               "\" hash=\"" + p.listedMd5 + "\"/>";
    }
    test::WriteFile(SiteDir() + "version.xml",
          "<?xml version=\"1.0\"?><Update><Setting><MainVersion>2.0</MainVersion></Setting>"
          "<Files>" + entry + "</File></Files></Update>");
  }

  // Tries 10, 30 and 90 ms apart, so that a broken transfer gives up at once.
  test::HeadlessRun Run(const std::string& mode, const std::string& url = "") const {
    return SiteFixture::Run(mode, url, {"VELQUIN_RETRY_UNIT_MS=10"});
  }
};

// A patch from each of two older versions: the one made from the installed file is applied;
// a file the user changed has none and comes whole; each spoiled patch falls back, to the
// compressed copy when there is one, else to the plain file. --check counts what will come
// over the network first. The rows hold the update's invariant.
TEST_F(PatchTest, ThePatchOfTheInstalledFileIsAppliedAndEveryFaultFallsBack) {
  const std::string v1 = Text(1);
  const std::string v15 = Edited(v1, "[1.5]");
  const std::string v2 = Edited(v15, "[2.0 changed this line]");
  const std::string userChanged = v1 + "a line the user added\n";
  const Patch from1 = MakePatch(v1, v2);
  const Patch from15 = MakePatch(v15, v2);
  ASSERT_LT(from1.bytes.size(), v2.size() / 20);
  Patch corrupt = from1;
  for (size_t i = corrupt.bytes.size() / 2; i < corrupt.bytes.size() / 2 + 8; ++i) {
    corrupt.bytes[i] = static_cast<char>(~corrupt.bytes[i]);
  }
  corrupt.listedMd5 = test::Md5HexOfBytes(corrupt.bytes);  // listed as it is: the decoder finds it
  Patch wrongResult = MakePatch(v1, Edited(v15, "[something else]"));
  Patch badMd5 = from1;
  badMd5.listedMd5 = test::Md5HexOfBytes("other bytes");
  const std::string dir = m_dir.Path() + "/copy";
  test::WriteFile(dir + "/in", v2);
  ASSERT_EQ(test::RunTool({"zstd", "-19", "-q", "-f", dir + "/in", "-o", dir + "/in.zst"}, {},
                          "/dev/null", 60s).exitCode, 0);
  const std::string copy = ReadFile(dir + "/in.zst");

  enum class Comes { Patch, Copy, Plain };
  struct Case {
    const char* name;
    std::string installed;
    std::vector<Patch> patches;
    std::vector<bool> served;
    std::string copy;
    Comes comes;
    bool patchTried;
  };
  const Case cases[] = {
      {"a patch from the previous version", v15, {from1, from15}, {}, "", Comes::Patch, true},
      {"a patch from the version before", v1, {from1, from15}, {}, "", Comes::Patch, true},
      {"a file the user changed", userChanged, {from1, from15}, {}, "", Comes::Plain, false},
      {"a corrupt patch", v1, {corrupt}, {}, "", Comes::Plain, true},
      {"a patch that is not on the server", v1, {from1}, {false}, "", Comes::Plain, true},
      {"a patch whose result is another file", v1, {wrongResult}, {}, "", Comes::Plain, true},
      {"a patch whose MD5 is not the listed one", v1, {badMd5}, {}, "", Comes::Plain, true},
      {"a corrupt patch, with a compressed copy", v1, {corrupt}, {}, copy, Comes::Copy, true},
      {"a good patch, with a compressed copy", v1, {from1}, {}, copy, Comes::Patch, true},
      {"a missing patch and a corrupt copy", v1, {from1}, {false}, std::string(3000, '<'), Comes::Plain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultCase fault(c.name);
    NewSite(c.installed);
    Publish(v2, c.patches, c.served, c.copy);
    test::UpdateInvariant invariant(m_install, m_dir.Path() + "/" + m_site);
    invariant.Expect("data.txt", v2);
    invariant.ExpectVersionIni("[Version]\nversion=2.0\n");
    const Patch* applicable = nullptr;
    for (const Patch& p : c.patches) {
      if (p.from == test::Md5HexOfBytes(c.installed)) applicable = &p;
    }
    ASSERT_EQ(applicable != nullptr, c.patchTried);

    // --check counts the bytes that will come first: the patch, else the copy, else the file.
    const size_t first = applicable ? applicable->listedSize : !c.copy.empty() ? c.copy.size() : v2.size();
    const test::HeadlessRun check = Run("--check");
    EXPECT_EQ(check.exitCode, 10) << check.err;
    EXPECT_NE(check.out.find("\"download_bytes\":" + std::to_string(first) + ",\"mirrors\":[]"), std::string::npos)
        << check.out;
    // And lists the file with those bytes and how they come.
    const char* by = applicable ? "patch" : !c.copy.empty() ? "copy" : "whole";
    EXPECT_NE(check.out.find("\"fetch\":[{\"name\":\"data.txt\",\"bytes\":" + std::to_string(first) +
                             ",\"by\":\"" + by + "\"}]"),
              std::string::npos)
        << check.out;

    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 0) << apply.err << Log();
    EXPECT_EQ(apply.err.find(kDownloadFailed), std::string::npos) << apply.err;
    EXPECT_EQ(ReadFile(m_install + "data.txt"), v2);
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
    if (applicable) {
      EXPECT_TRUE(Requested(PatchFile(*applicable)));
    }
    // Only the patch of the installed file is ever fetched.
    for (const Patch& p : c.patches) {
      if (&p != applicable) {
        EXPECT_FALSE(Requested(PatchFile(p))) << p.from;
      }
    }
    EXPECT_EQ(Requested("data.txt.zst"), !c.copy.empty() && c.comes != Comes::Patch);
    EXPECT_EQ(Requested("data.txt"), c.comes == Comes::Plain);
    EXPECT_EQ(Log().find(kPatchNotUsed) != std::string::npos, c.patchTried && c.comes != Comes::Patch)
        << Log();
    EXPECT_EQ(Log().find(kCopyNotUsed) != std::string::npos,
              !c.copy.empty() && c.comes == Comes::Plain)
        << Log();
    EXPECT_EQ(invariant.Check(), 0);
  }
}

// A signed manifest: a patch listed without its sha256 is never fetched; one with the right
// sha256 is applied; one with another sha256 falls back to the plain file, whatever its MD5
// says. The signed SHA-256 and size are the check of the patch and of the file it rebuilds:
// an MD5 listed wrong beside them (the publisher's slip) neither refuses the patch nor the
// file, since the MD5 of those bytes is not computed at all.
TEST_F(PatchTest, ASignedManifestUsesOnlyPatchesWithTheirSha256) {
  const std::string keys = m_dir.Path() + "/keys";
  fs::create_directories(keys);
  ASSERT_EQ(test::RunTool({"minisign", "-G", "-W", "-p", keys + "/k.pub", "-s", keys + "/k.sec"})
                .exitCode,
            0);
  const std::string v1 = Text(3);
  const std::string v2 = Edited(v1, "[2.0]");
  const Patch patch = MakePatch(v1, v2);
  const std::string patchSha = test::Sha256HexOfBytes(patch.bytes);
  const std::string otherMd5 = test::Md5HexOfBytes("other bytes");
  const struct {
    const char* name;
    std::string sha256;  // the Patch's sha256 attribute; empty: none
    bool fetched;
    bool applied;
    std::string patchMd5{};  // the Patch's hash attribute; empty: its true MD5
    std::string fileMd5{};   // the entry's hash attribute; empty: the file's true MD5
  } cases[] = {
      {"no sha256", "", false, false},
      {"its sha256", patchSha, true, true},
      // Its MD5 is listed right: the signed SHA-256 refuses it all the same.
      {"another sha256", test::Sha256HexOfBytes("other"), true, false},
      {"its sha256, another MD5 listed for the patch", patchSha, true, true, otherMd5},
      {"its sha256, another MD5 listed for the file", patchSha, true, true, "", otherMd5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultCase fault(c.name);
    NewSite(v1);
    fs::copy_file(keys + "/k.pub", m_install + "update-key.pub");
    Patch listed = patch;
    if (!c.patchMd5.empty()) listed.listedMd5 = c.patchMd5;
    Publish(v2, {listed}, {});
    // The Patch gets its sha256, the manifest an Expires, and minisign signs it.
    std::string xml = ReadFile(SiteDir() + "version.xml");
    const std::string entry = "<File name=\"data.txt\" hash=\"" + test::Md5HexOfBytes(v2) +
                              "\" size=\"" + std::to_string(v2.size()) + "\"";
    const std::string fileMd5 = c.fileMd5.empty() ? test::Md5HexOfBytes(v2) : c.fileMd5;
    xml.replace(xml.find(entry), entry.size(),
                "<File name=\"data.txt\" hash=\"" + fileMd5 + "\" size=\"" +
                    std::to_string(v2.size()) + "\" sha256=\"" + test::Sha256HexOfBytes(v2) + "\"");
    if (!c.sha256.empty()) xml.replace(xml.find("\"/>"), 3, "\" sha256=\"" + c.sha256 + "\"/>");
    xml.replace(xml.find("</Setting>"), 10, "<Expires>2099-01-01T00:00:00Z</Expires></Setting>");
    test::WriteFile(SiteDir() + "version.xml", xml);
    const test::ToolRun sign = test::RunTool({"minisign", "-S", "-s", keys + "/k.sec", "-m",
                                              SiteDir() + "version.xml"});
    ASSERT_EQ(sign.exitCode, 0) << sign.output;
    test::UpdateInvariant invariant(m_install, m_dir.Path() + "/" + m_site);
    invariant.Expect("data.txt", v2);
    invariant.ExpectVersionIni("[Version]\nversion=2.0\n");

    const test::HeadlessRun check = Run("--check");
    EXPECT_NE(check.out.find("\"download_bytes\":" +
                             std::to_string(c.fetched ? patch.bytes.size() : v2.size()) + ",\"mirrors\":[]"),
              std::string::npos)
        << check.out << check.err;
    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 0) << apply.err << Log();
    EXPECT_EQ(ReadFile(m_install + "data.txt"), v2);
    EXPECT_EQ(Requested(PatchFile(patch)), c.fetched);
    EXPECT_EQ(Requested("data.txt"), !c.applied);
    EXPECT_EQ(Log().find(kPatchNotUsed) != std::string::npos, c.fetched && !c.applied) << Log();
    EXPECT_EQ(invariant.Check(), 0);
  }
}

// A patch whose transfer breaks midway is continued where it broke (a 206 for the rest: the
// decoder goes on with the state it has) or started over from its first byte (a server that
// ignores the Range: the decoder starts over too); either way the file is rebuilt from the
// patch, and the plain file is never fetched.
TEST_F(PatchTest, ABrokenPatchTransferIsContinuedOrStartedOver) {
  const std::string v1 = Text(5);
  std::string v2 = v1;
  // Changes all over the file: a patch of some kilobytes, broken in its middle.
  std::mt19937 random(9);
  for (int i = 0; i < 2000; ++i) v2[random() % v2.size()] = static_cast<char>('A' + random() % 26);
  const std::string root = m_dir.Path() + "/faulty";
  test::FaultServer server(root);
  ASSERT_TRUE(server.Ok());
  const Patch patch = MakePatch(v1, v2);
  ASSERT_GT(patch.bytes.size(), 2000u);
  const struct {
    const char* fault;
    size_t tries;  // responses for the patch
    bool ranged;   // the second response was the rest only
  } cases[] = {
      {"continued", 2, true},
      {"started over", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    test::FaultCase fault(c.fault);
    NewSite(v1);
    fs::rename(m_install + "data.txt", m_install + "bad.dat");
    const std::string site = root + "/" + m_site + "/";
    const std::string name = "bad.dat." + patch.from + ".zpatch";
    test::WriteFile(site + "2.0/bad.dat", v2);
    test::WriteFile(site + "2.0/" + name, patch.bytes);
    test::WriteFile(site + "version.xml",
          "<?xml version=\"1.0\"?><Update><Setting><MainVersion>2.0</MainVersion></Setting>"
          "<Files><File name=\"bad.dat\" hash=\"" + test::Md5HexOfBytes(v2) + "\" size=\"" +
              std::to_string(v2.size()) + "\"><Patch from=\"" + patch.from + "\" size=\"" +
              std::to_string(patch.listedSize) + "\" hash=\"" + patch.listedMd5 +
              "\"/></File></Files></Update>");
    test::UpdateInvariant invariant(m_install, m_dir.Path() + "/" + m_site);
    invariant.Expect("bad.dat", v2);
    invariant.ExpectVersionIni("[Version]\nversion=2.0\n");
    const std::string how = c.ranged ? "resetevery-" + std::to_string(patch.bytes.size() / 2 + 100)
                                     : std::string("norange");
    const test::HeadlessRun apply = Run("--apply", server.Url() + "/bad/" + how + "/" + m_site + "/");
    EXPECT_EQ(apply.exitCode, 0) << apply.err << Log();
    EXPECT_EQ(ReadFile(m_install + "bad.dat"), v2);
    EXPECT_EQ(Log().find(kPatchNotUsed), std::string::npos) << Log();
    const auto served = server.ServedFor(m_site + "/2.0/" + name);
    ASSERT_EQ(served.size(), c.tries);
    // The second response: the rest (206), or the whole patch again (200, its Range ignored).
    EXPECT_EQ(served[1].status, c.ranged ? 206 : 200) << served[1].range;
    EXPECT_EQ(server.ServedFor(m_site + "/2.0/bad.dat").size(), served.size()) << "the plain file came";
    EXPECT_EQ(invariant.Check(), 0);
  }
}

}  // namespace
}  // namespace velquin
