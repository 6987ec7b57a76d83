// Compressed copies (name + ".zst") through the real velquin-update without a window, against
// a real nginx: a copy is fetched, decompressed and installed instead of the plain file, and
// every way the copy can be wrong ends with the plain file installed and nothing but a line in
// the diagnostic log. The copies are made by the zstd command line, or by velquin-publish.
// Test thread only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

constexpr const char* kTool = VELQUIN_BINARY_DIR "/velquin-publish";
const std::string kDownloadFailed = "下载资源失败";
const std::string kFellBack = "the compressed copy is not used";

// Text that compresses well but not to nothing: some 200 KB, several transfer buffers.
std::string Compressible(char seed) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) {
    text += "line " + std::to_string(i * 7919 % 100003) + " of " + seed + " ";
    text += std::string(static_cast<size_t>(i % 13), seed) + "\n";
  }
  return text;
}

// The bytes of `plain` compressed by the zstd command line at level 19.
std::string ZstdCli(const std::string& dir, const std::string& plain) {
  test::WriteFile(dir + "/in", plain);
  const test::ToolRun run = test::RunTool({"zstd", "-19", "-q", "-f", dir + "/in", "-o", dir + "/in.zst"},
                                          {}, "/dev/null", 60s);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return ReadFile(dir + "/in.zst");
}

class CompressedCopyTest : public test::SiteFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    NewSite();
  }

  void NewSite() {
    NextSite("zst");
    m_install = m_dir.Path() + "/" + m_site + "/app/";
    WriteVersionIni("1.0");
    WriteProgram("#!/bin/sh\n", /*executable=*/false);
    test::WriteFile(m_install + "data.txt", "old data");
  }
};

// A copy made by the zstd command line is fetched instead of the plain file (which the server
// does not even have in the first row) and installed; each way of spoiling the copy ends with
// the plain file, fetched by a second request, installed as if there had been no copy, and a
// line in the log. The rows hold the update's invariant.
TEST_F(CompressedCopyTest, ACopyIsUsedWhenRightAndThePlainFileComesWhenNot) {
  const std::string data = Compressible('d');
  const std::string good = ZstdCli(m_dir.Path(), data);
  ASSERT_LT(good.size(), data.size() / 2);
  std::string corrupt = good;
  for (size_t i = good.size() / 3; i < good.size() / 3 + 64; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  // Other bytes of the same length: a valid frame whose content the digest refuses.
  std::string other = data;
  other[other.size() / 2] = '#';
  const std::string otherCopy = ZstdCli(m_dir.Path(), other);
  const std::string cut = good.substr(0, good.size() - 100);
  struct Case {
    const char* name;
    std::string served;  // the copy on the server; empty: none (404)
    size_t zsize;        // listed
    bool plainOnServer;
    bool fallsBack;
  };
  const Case cases[] = {
      {"a copy by zstd -19, no plain file", good, good.size(), false, false},
      {"a corrupt copy", corrupt, corrupt.size(), true, true},
      {"no copy on the server", "", good.size(), true, true},
      {"a copy of other bytes", otherCopy, otherCopy.size(), true, true},
      {"a copy longer than its zsize", good, good.size() - 10, true, true},
      {"a copy cut short, listed so", cut, cut.size(), true, true},
      {"text that is no zstd data", std::string(5000, '<'), 5000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultCase fault(c.name);
    NewSite();
    if (c.plainOnServer) test::WriteFile(SiteDir() + "2.0/data.txt", data);
    if (!c.served.empty()) test::WriteFile(SiteDir() + "2.0/data.txt.zst", c.served);
    test::WriteFile(SiteDir() + "version.xml",
          "<?xml version=\"1.0\"?><Update><Setting><MainVersion>2.0</MainVersion></Setting>"
          "<Files><File name=\"data.txt\" hash=\"" + test::Md5HexOfBytes(data) + "\" size=\"" +
              std::to_string(data.size()) + "\" zsize=\"" + std::to_string(c.zsize) +
              "\"/></Files></Update>");
    test::UpdateInvariant invariant(m_install, m_dir.Path() + "/" + m_site);
    invariant.Expect("data.txt", data);
    invariant.ExpectVersionIni("[Version]\nversion=2.0\n");

    // What --check counts is what would come over the network first: the copy.
    const test::HeadlessRun check = Run("--check");
    EXPECT_EQ(check.exitCode, 10) << check.err;
    EXPECT_NE(check.out.find("\"download_bytes\":" + std::to_string(c.zsize) + ",\"mirrors\":[]"), std::string::npos)
        << check.out;

    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 0) << apply.err;
    EXPECT_EQ(apply.err.find(kDownloadFailed), std::string::npos) << apply.err;
    EXPECT_EQ(ReadFile(m_install + "data.txt"), data);
    EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
    EXPECT_TRUE(Requested("data.txt.zst"));
    EXPECT_EQ(Requested("data.txt"), c.fallsBack);
    EXPECT_EQ(Log().find(kFellBack) != std::string::npos, c.fallsBack) << Log();
    EXPECT_EQ(invariant.Check(), 0);
  }
}

// velquin-publish's own copies, unsigned and signed, reach an installation: only the copies
// come over the network, and the files are those of the release.
TEST_F(CompressedCopyTest, ThePublishersCopiesAreFetchedInsteadOfTheFiles) {
  const std::string keys = m_dir.Path() + "/keys";
  const test::ToolRun keygen = test::RunTool({kTool, "keygen", "--out", keys, "--no-password"});
  ASSERT_EQ(keygen.exitCode, 0) << keygen.output;
  const std::string release = m_dir.Path() + "/release";
  const std::string text = Compressible('t');
  test::WriteFile(release + "/data.txt", text);
  test::WriteFile(release + "/lib/more.txt", Compressible('m'));
  for (const bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    NewSite();
    std::vector<std::string> argv{kTool, "build", "--release", release, "--version", "2.0",
                                  "--out", SiteDir()};
    if (sign) {
      argv.insert(argv.end(), {"--key", keys + "/update-key.sec"});
      fs::copy_file(keys + "/update-key.pub", m_install + "update-key.pub");
    }
    const test::ToolRun build = test::RunTool(argv, {}, "/dev/null", 120s);
    ASSERT_EQ(build.exitCode, 0) << build.output;
    const std::string manifest = ReadFile(SiteDir() + "version.xml");
    EXPECT_NE(manifest.find("zsize="), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("zsha256=") != std::string::npos, sign) << manifest;

    const test::HeadlessRun apply = Run("--apply");
    EXPECT_EQ(apply.exitCode, 0) << apply.err << Log();
    EXPECT_EQ(ReadFile(m_install + "data.txt"), text);
    EXPECT_EQ(ReadFile(m_install + "lib/more.txt"), Compressible('m'));
    for (const char* name : {"data.txt", "lib/more.txt"}) {
      EXPECT_TRUE(Requested(name + std::string(".zst"))) << name;
      EXPECT_FALSE(Requested(name)) << name;
    }
    EXPECT_EQ(Log().find(kFellBack), std::string::npos) << Log();
  }
}

}  // namespace
}  // namespace velquin
