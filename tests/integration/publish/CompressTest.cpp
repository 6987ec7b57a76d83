// velquin-publish's compressed copies, run as a real process: which files get one (the tenth
// rule), that the zstd command line reads them, --level and --no-compress, the name clash with
// a release file, and check catching a spoiled copy. Test thread only.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "PublishSuite.h"
#include "support/Process.h"
#include "support/Tool.h"

namespace velquin {
namespace {

using namespace publish_suite;

test::ToolRun Publish(const std::vector<std::string>& args) { return test::RunPublish(args, 120s); }

// Random bytes drawn from the first `symbols` byte values: about log2(symbols) bits a byte,
// which no compressor beats, so 64 symbols save a quarter and 220 at most some 3 %.
std::string Random(size_t size, int symbols, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() % static_cast<unsigned>(symbols));
  return bytes;
}

// Words drawn at random: text the levels tell apart, as they do a real file.
std::string Text() {
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "update", "file",
                                       "release", "server", "copy", "frame", "window", "level",
                                       "byte", "digest", "name", "size", "0", "1", "42", "\n"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < 300000) {
    text += kWords[random() % (sizeof kWords / sizeof kWords[0])];
    text += ' ';
  }
  return text;
}

// The value of the attribute in the manifest's entry for name; empty when it has none.
std::string Attribute(const std::string& manifest, const std::string& name, const std::string& attribute) {
  const size_t entry = manifest.find("<File name=\"" + name + "\"");
  if (entry == std::string::npos) return {};
  const size_t end = manifest.find("/>", entry);
  const size_t at = manifest.find(" " + attribute + "=\"", entry);
  if (at == std::string::npos || at > end) return {};
  const size_t start = at + attribute.size() + 3;
  return manifest.substr(start, manifest.find('"', start) - start);
}

// What `zstd -d` makes of a file.
std::string ZstdDecompress(const std::string& path, const std::string& out) {
  const test::ToolRun run = test::RunTool({"zstd", "-d", "-q", "-f", path, "-o", out}, {}, "/dev/null", 60s);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return ReadFile(out);
}

struct Release {
  std::string name;
  std::string bytes;
  bool copy;  // compresses by a tenth or more
};

const std::vector<Release>& Files() {
  static const std::vector<Release> files = {
      {"text.txt", Text(), true},
      {"lib/quarter.bin", Random(100000, 64, 1), true},
      {"lib/dense.bin", Random(100000, 220, 2), false},
      {"tiny", "0123456789", false},
      {"empty", "", false},
      // The release holds the name a copy of "clash" would take: "clash" gets none.
      {"clash", Text(), false},
      {"clash.zst", "a file of the release", false},
  };
  return files;
}

TEST(PublishCompress, CopiesWhereTheySaveATenthAndTheZstdToolReadsThem) {
  TempDir temp;
  const std::string release = temp.Path() + "/release";
  for (const Release& file : Files()) test::WriteFile(release + "/" + file.name, file.bytes);
  const std::string server = temp.Path() + "/server";

  const test::ToolRun build = Publish({"build", "--release", release, "--version", "1.0", "--out", server});
  ASSERT_EQ(build.exitCode, 0) << build.output;
  EXPECT_NE(build.output.find("compressed copies: 2 files"), std::string::npos) << build.output;
  const std::string manifest = ReadFile(server + "/version.xml");
  uint64_t level19 = 0;
  for (const Release& file : Files()) {
    SCOPED_TRACE(file.name);
    const std::string copy = server + "/1.0/" + file.name + ".zst";
    EXPECT_EQ(ReadFile(server + "/1.0/" + file.name), file.bytes);
    if (file.name == "clash.zst") continue;
    // "clash.zst" is the release's own file (checked below), no copy.
    if (file.name != "clash") {
      ASSERT_EQ(fs::exists(copy), file.copy);
    }
    if (!file.copy) {
      EXPECT_EQ(Attribute(manifest, file.name, "zsize"), "");
      continue;
    }
    const uint64_t zsize = fs::file_size(copy);
    EXPECT_EQ(Attribute(manifest, file.name, "zsize"), std::to_string(zsize));
    EXPECT_LE(zsize * 10, file.bytes.size() * 9);
    EXPECT_EQ(ZstdDecompress(copy, temp.Path() + "/out"), file.bytes);
    if (file.name == "text.txt") level19 = zsize;
  }
  EXPECT_EQ(ReadFile(server + "/1.0/clash.zst"), "a file of the release");
  const test::ToolRun check = Publish({"check", server});
  EXPECT_EQ(check.exitCode, 0) << check.output;

  // --level: a fast level makes a larger copy of the same text.
  const std::string fast = temp.Path() + "/fast";
  ASSERT_EQ(Publish({"build", "--release", release, "--version", "1.0", "--out", fast, "--level", "1"}).exitCode, 0);
  EXPECT_GT(fs::file_size(fast + "/1.0/text.txt.zst"), level19);
  EXPECT_EQ(ZstdDecompress(fast + "/1.0/text.txt.zst", temp.Path() + "/out"), Text());

  // --no-compress over the same version: no copy is listed, and none is left on the server.
  const test::ToolRun plain =
      Publish({"build", "--release", release, "--version", "1.0", "--out", server, "--no-compress"});
  ASSERT_EQ(plain.exitCode, 0) << plain.output;
  EXPECT_EQ(ReadFile(server + "/version.xml").find("zsize"), std::string::npos);
  EXPECT_FALSE(fs::exists(server + "/1.0/text.txt.zst"));
  EXPECT_FALSE(fs::exists(server + "/1.0/lib/quarter.bin.zst"));
  EXPECT_TRUE(fs::exists(server + "/1.0/clash.zst"));
  EXPECT_EQ(Publish({"check", server}).exitCode, 0);
}

// The window a zstd frame asks for, as `zstd -lv` reads it from the frame's header: the level
// that made it shows there, since each level has its own window.
std::string WindowOf(const std::string& frame) {
  const test::ToolRun list = test::RunTool({"zstd", "-lv", frame}, {}, "/dev/null", 60s);
  EXPECT_EQ(list.exitCode, 0) << list.output;
  const size_t at = list.output.find("Window Size: ");
  if (at == std::string::npos) return list.output;
  return list.output.substr(at + 13, list.output.find('\n', at) - at - 13);
}

TEST(PublishCompress, ALargeFileGetsAFastLevelUnlessALevelIsAsked) {
  // Level 19 would take minutes for a file of hundreds of megabytes: without --level, a file
  // of 64 MiB or more is compressed at level 12 (a window of 4 MiB, where 19's is 8 MiB); a
  // level that is asked for holds for it too (level 3: 2 MiB).
  TempDir temp;
  std::string large;
  for (int i = 0; large.size() < (64u << 20); ++i) large += "part " + std::to_string(i) + "\n" + Text();
  test::WriteFile(temp.Path() + "/release/large.bin", large);
  test::WriteFile(temp.Path() + "/release/text.txt", Text());
  const std::string server = temp.Path() + "/server";
  ASSERT_EQ(Publish({"build", "--release", temp.Path() + "/release", "--version", "1.0", "--out", server}).exitCode, 0);
  EXPECT_EQ(WindowOf(server + "/1.0/large.bin.zst"), "4.00 MiB (4194304 B)");
  EXPECT_TRUE(ZstdDecompress(server + "/1.0/large.bin.zst", temp.Path() + "/out") == large);
  const std::string asked = temp.Path() + "/asked";
  ASSERT_EQ(Publish({"build", "--release", temp.Path() + "/release", "--version", "1.0", "--out", asked,
                     "--level", "3"})
                .exitCode,
            0);
  EXPECT_EQ(WindowOf(asked + "/1.0/large.bin.zst"), "2.00 MiB (2097152 B)");
  EXPECT_EQ(Publish({"check", server}).exitCode, 0);
}

TEST(PublishCompress, ALaterReleaseDoesNotTakeTheCopiesForFiles) {
  // The copies in an older release's directory are no files of it: a release that drops the
  // file lists the file as removed, and never its copy.
  TempDir temp;
  test::WriteFile(temp.Path() + "/r1/text.txt", Text());
  test::WriteFile(temp.Path() + "/r2/other.txt", "other");
  const std::string server = temp.Path() + "/server";
  ASSERT_EQ(Publish({"build", "--release", temp.Path() + "/r1", "--version", "1.0", "--out", server}).exitCode, 0);
  ASSERT_TRUE(fs::exists(server + "/1.0/text.txt.zst"));
  ASSERT_EQ(Publish({"build", "--release", temp.Path() + "/r2", "--version", "2.0", "--out", server}).exitCode, 0);
  const std::string manifest = ReadFile(server + "/version.xml");
  EXPECT_NE(manifest.find("<Removed>\n    <File name=\"text.txt\""), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("text.txt.zst"), std::string::npos) << manifest;
}

TEST(PublishCompress, CheckCatchesASpoiledCopy) {
  struct Case {
    const char* what;
    std::function<void(const std::string& copy, std::string& manifest)> spoil;
    std::string line;  // the start of the line check prints
  };
  const Case cases[] = {
      {"bytes changed in the middle",
       [](const std::string& copy, std::string&) {
         std::string bytes = ReadFile(copy);
         for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 32; ++i) bytes[i] = static_cast<char>(~bytes[i]);
         test::WriteFile(copy, bytes);
       },
       "1.0/text.txt.zst: "},
      {"missing", [](const std::string& copy, std::string&) { fs::remove(copy); },
       "1.0/text.txt.zst: missing"},
      {"cut short",
       [](const std::string& copy, std::string&) { fs::resize_file(copy, fs::file_size(copy) - 5); },
       "1.0/text.txt.zst: size "},
      {"a copy of other bytes, listed with its size",
       [](const std::string& copy, std::string& manifest) {
         const std::string other = copy + ".other";
         test::WriteFile(other, Text() + "more");
         ASSERT_EQ(test::RunTool({"zstd", "-q", "-f", other, "-o", copy}, {}, "/dev/null", 60s).exitCode, 0);
         const std::string zsize = Attribute(manifest, "text.txt", "zsize");
         manifest.replace(manifest.find("zsize=\"" + zsize), 7 + zsize.size(),
                          "zsize=\"" + std::to_string(fs::file_size(copy)));
         fs::remove(other);
       },
       "1.0/text.txt.zst: the zstd frame holds more than the listed size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    test::WriteFile(temp.Path() + "/release/text.txt", Text());
    const std::string server = temp.Path() + "/server";
    ASSERT_EQ(Publish({"build", "--release", temp.Path() + "/release", "--version", "1.0", "--out", server}).exitCode, 0);
    std::string manifest = ReadFile(server + "/version.xml");
    c.spoil(server + "/1.0/text.txt.zst", manifest);
    test::WriteFile(server + "/version.xml", manifest);
    const test::ToolRun check = Publish({"check", server});
    EXPECT_EQ(check.exitCode, 1) << check.output;
    EXPECT_EQ(check.output.rfind(c.line, 0), 0u) << check.output;
  }
}

TEST(PublishCompress, BadLevelsAreUsageErrors) {
  ExpectBuildUsageErrors(
      {{"--level", "0"}, {"--level", "20"}, {"--level", "x"}, {"--level", "3", "--no-compress"}}, Publish);
}

}  // namespace
}  // namespace velquin
