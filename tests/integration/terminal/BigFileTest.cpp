// A file just over 4 GiB, end to end: published with the real velquin-publish build, passed by
// its check, and installed by the real velquin-update --apply through nginx. A size read as a
// 32-bit number (4294967295 at most) made such a file fail on every run. The release file is
// sparse, so only what build copies and what the update writes take real disk space; the test
// runs once (label "large", not under the sanitizers) and its bounds are generous.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/Process.h"
#include "support/SiteFixture.h"
#include "support/Tool.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;

// 4 GiB and a little more: past every 32-bit limit, with bytes of its own on both sides of
// the 4 GiB mark.
constexpr uint64_t kBigSize = (uint64_t{1} << 32) + 12345;
constexpr uint64_t kMarkAt = (uint64_t{1} << 32) - 3;

class BigFileTest : public test::SiteFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_nginx->Ok()) << s_nginx->Error();
    m_install = m_dir.Path() + "/app/";
    NextSite("big");
    WriteProgram();
  }
};

// Writes `text` at `offset` of the open file.
bool WriteAt(int fd, uint64_t offset, const std::string& text) {
  return pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(text.size());
}

// md5sum's digest of the file, with a bound for 4 GiB on a busy machine; empty when none.
std::string Md5sum(const std::string& path) {
  const test::ToolRun run = test::RunTool({"md5sum", path}, {}, "/dev/null", 900s);
  return run.exitCode == 0 && run.output.size() >= 32 ? run.output.substr(0, 32) : std::string();
}

std::string ReadAt(const std::string& path, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  close(fd);
  return n == static_cast<ssize_t>(length) ? bytes : std::string();
}

TEST_F(BigFileTest, AFileOfMoreThanFourGibIsPublishedCheckedAndInstalled) {
  // The release: a sparse file with marks at its start, across the 4 GiB mark and at its end,
  // and a small file beside it.
  const std::string release = m_dir.Path() + "/release";
  const std::string big = release + "/data/big.bin";
  test::WriteFile(release + "/small.txt", "small");
  test::WriteFile(big, "");
  {
    const int fd = open(big.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool written = ftruncate(fd, static_cast<off_t>(kBigSize)) == 0 && WriteAt(fd, 0, "head") &&
                         WriteAt(fd, kMarkAt, "across") && WriteAt(fd, kBigSize - 4, "tail");
    close(fd);
    ASSERT_TRUE(written);
  }
  // The independent judge of the file's content.
  const std::string md5 = Md5sum(big);
  ASSERT_EQ(md5.size(), 32u);

  // Without the compressed copy: compressing and decompressing 4 GiB would only add minutes.
  const test::ToolRun build = test::RunPublish(
      {"build", "--release", release, "--version", "2.0", "--out", SiteDir(), "--no-compress"}, 1200s);
  ASSERT_EQ(build.exitCode, 0) << build.output;
  const std::string manifest = test::ReadFile(SiteDir() + "version.xml");
  EXPECT_NE(manifest.find("size=\"" + std::to_string(kBigSize) + "\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(md5), std::string::npos) << manifest;
  const test::ToolRun check = test::RunPublish({"check", SiteDir()}, 1200s);
  ASSERT_EQ(check.exitCode, 0) << check.output;

  WriteVersionIni("1.0");
  std::vector<std::string> args{"--check"};
  for (const std::string& s : Switches()) args.push_back(s);
  const test::HeadlessRun plan = Updater(args, 600s);
  ASSERT_EQ(plan.exitCode, 10) << plan.err;
  // The JSON counts the file whole.
  EXPECT_NE(plan.out.find("\"files\":2,\"download_bytes\":" + std::to_string(kBigSize + 5)),
            std::string::npos)
      << plan.out;

  args[0] = "--apply";
  args.push_back("--no-launch");
  const test::HeadlessRun apply = Updater(args, 1200s);
  ASSERT_EQ(apply.exitCode, 0) << apply.err << Log();
  const std::string installed = m_install + "data/big.bin";
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBigSize);
  EXPECT_EQ(ReadAt(installed, 0, 4), "head");
  EXPECT_EQ(ReadAt(installed, kMarkAt, 6), "across");
  EXPECT_EQ(ReadAt(installed, kBigSize - 4, 4), "tail");
  EXPECT_EQ(Md5sum(installed), md5);
  EXPECT_EQ(test::ReadFile(m_install + "small.txt"), "small");
  EXPECT_EQ(test::ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
}

}  // namespace
}  // namespace velquin
