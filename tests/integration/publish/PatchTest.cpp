// velquin-publish's patches, run as a real process: which older versions they are made from
// (--patch-from-last, --patch-from), one per distinct older content, not kept when they save
// nothing, that the zstd command line applies each one, that check applies them and catches a
// bad one, that a quick probe spares what cannot gain and large frames made on libzstd's
// workers still rebuild, that signing covers them, and that a release without older versions writes the
// manifest it always did. Test thread only.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "PublishSuite.h"
#include "core/Md5.h"
#include "support/Process.h"
#include "support/Tool.h"
#include "trust/Sha256.h"

namespace velquin {
namespace {

using namespace publish_suite;

test::ToolRun Publish(const std::vector<std::string>& args) { return test::RunPublish(args, 120s); }

std::string Md5Of(const std::string& bytes) {
  Md5 md5;
  md5.Update(bytes.data(), bytes.size());
  return md5.HexDigest();
}

std::string Sha256Of(const std::string& bytes) {
  trust::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.HexDigest();
}

// 48 KB of random bytes, which no compressor shrinks (so the file has no compressed copy and
// its patches are measured against the file itself), with edit `k` of its versions: a few
// bytes changed in a few places, as in a rebuilt program.
std::string Program(int k) {
  std::mt19937 random(11);
  std::string bytes(48000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (int i = 0; i < k; ++i) {
    for (size_t at = 997u * static_cast<size_t>(i + 1); at < bytes.size(); at += 7919) {
      bytes[at] = static_cast<char>(bytes[at] + 1 + i);
    }
  }
  return bytes;
}

// The Patch children of the manifest's entry for name (in the first list that has it), as
// from -> the element's text.
std::map<std::string, std::string> PatchesOf(const std::string& manifest, const std::string& name,
                                             size_t from = 0) {
  std::map<std::string, std::string> patches;
  const size_t entry = manifest.find("<File name=\"" + name + "\"", from);
  if (entry == std::string::npos) return patches;
  const size_t selfClosed = manifest.find("/>", entry);
  const size_t opened = manifest.find('>', entry);
  if (opened == selfClosed + 1) return patches;
  const size_t end = manifest.find("</File>", entry);
  for (size_t at = manifest.find("<Patch ", entry); at < end; at = manifest.find("<Patch ", at + 1)) {
    const std::string element = manifest.substr(at, manifest.find("/>", at) + 2 - at);
    const size_t value = element.find("from=\"") + 6;
    patches[element.substr(value, 32)] = element;
  }
  return patches;
}

std::string AttributeIn(const std::string& element, const std::string& attribute) {
  const size_t at = element.find(" " + attribute + "=\"");
  if (at == std::string::npos) return {};
  const size_t start = at + attribute.size() + 3;
  return element.substr(start, element.find('"', start) - start);
}

// What `zstd -d --long=31 --patch-from=OLD PATCH` rebuilds.
std::string ZstdApply(const std::string& old, const std::string& patch, const std::string& out) {
  const test::ToolRun run =
      test::RunTool({"zstd", "-d", "-q", "-f", "--long=31", "--patch-from=" + old, patch, "-o", out}, {},
                    "/dev/null", 60s);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return ReadFile(out);
}

// The size of what `zstd -19 --long=31 --patch-from` makes: ours must be no larger.
uint64_t ZstdPatchSize(const std::string& old, const std::string& now, const std::string& out) {
  const test::ToolRun run = test::RunTool(
      {"zstd", "-19", "-q", "-f", "--long=31", "--patch-from=" + old, now, "-o", out}, {}, "/dev/null", 60s);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return fs::file_size(out);
}

class Patches : public ::testing::Test {
 protected:
  std::string server() const { return temp.Path() + "/server"; }
  std::string release(const std::string& version) const { return temp.Path() + "/r" + version; }

  // Publishes version with app.bin of edit k, a file that never changes and a tiny one that
  // always does.
  void Build(const std::string& version, int k, const std::vector<std::string>& more = {}) {
    test::WriteFile(release(version) + "/app.bin", Program(k));
    test::WriteFile(release(version) + "/same.txt", "the same in every version");
    test::WriteFile(release(version) + "/tiny", "v" + version);
    std::vector<std::string> args{"build", "--release", release(version), "--version", version, "--out", server()};
    args.insert(args.end(), more.begin(), more.end());
    const test::ToolRun run = Publish(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }

  // Every patch of app.bin listed for version: on the server with its size and hash, applied by
  // the zstd command line to the older content it names, and no larger than zstd's own.
  void ExpectPatchesApply(const std::string& version, const std::map<std::string, std::string>& olderByMd5) {
    const std::string manifest = ReadFile(server() + "/version.xml");
    const auto patches = PatchesOf(manifest, "app.bin");
    ASSERT_EQ(patches.size(), olderByMd5.size()) << manifest;
    for (const auto& [from, older] : olderByMd5) {
      SCOPED_TRACE(from);
      ASSERT_EQ(patches.count(from), 1u) << manifest;
      const std::string path = server() + "/" + version + "/app.bin." + from + ".zpatch";
      const std::string bytes = ReadFile(path);
      EXPECT_EQ(AttributeIn(patches.at(from), "size"), std::to_string(bytes.size()));
      EXPECT_EQ(AttributeIn(patches.at(from), "hash"), Md5Of(bytes));
      EXPECT_EQ(AttributeIn(patches.at(from), "sha256"), "");
      EXPECT_LT(bytes.size(), Program(0).size());
      test::WriteFile(temp.Path() + "/old", older);
      EXPECT_EQ(ZstdApply(temp.Path() + "/old", path, temp.Path() + "/new"),
                ReadFile(server() + "/" + version + "/app.bin"));
      EXPECT_LE(bytes.size(), ZstdPatchSize(temp.Path() + "/old", server() + "/" + version + "/app.bin",
                                            temp.Path() + "/zstd.patch"));
    }
  }

  TempDir temp;
};

TEST_F(Patches, FromEachOfTheLastVersionsAndTheZstdToolAppliesThem) {
  for (int k = 1; k <= 4; ++k) Build(std::to_string(k) + ".0", k);
  Build("5.0", 5);
  // The default takes the newest three older versions, not 1.0.
  ExpectPatchesApply("5.0", {{Md5Of(Program(4)), Program(4)}, {Md5Of(Program(3)), Program(3)},
                             {Md5Of(Program(2)), Program(2)}});
  const std::string manifest = ReadFile(server() + "/version.xml");
  // Unchanged: nothing to patch; tiny: a patch cannot be smaller than ten bytes.
  EXPECT_TRUE(PatchesOf(manifest, "same.txt").empty()) << manifest;
  EXPECT_TRUE(PatchesOf(manifest, "tiny").empty()) << manifest;
  EXPECT_TRUE(fs::is_empty(server() + "/5.0") == false);
  for (const auto& entry : fs::directory_iterator(server() + "/5.0")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("app.bin", 0) == 0 || name == "same.txt" || name == "tiny") << name;
  }
  test::ToolRun check = Publish({"check", server()});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(check.output.find("patches: 3 applied to their older files, 0 unverified"), std::string::npos)
      << check.output;

  // Built again from the newest one only: the two others are gone from the server too.
  Build("5.0", 5, {"--patch-from-last", "1"});
  ExpectPatchesApply("5.0", {{Md5Of(Program(4)), Program(4)}});
  EXPECT_FALSE(fs::exists(server() + "/5.0/app.bin." + Md5Of(Program(3)) + ".zpatch"));
  EXPECT_FALSE(fs::exists(server() + "/5.0/app.bin." + Md5Of(Program(2)) + ".zpatch"));
  check = Publish({"check", server()});
  EXPECT_EQ(check.exitCode, 0) << check.output;

  // None at all.
  Build("5.0", 5, {"--patch-from-last", "0"});
  EXPECT_EQ(ReadFile(server() + "/version.xml").find("<Patch"), std::string::npos);
  EXPECT_FALSE(fs::exists(server() + "/5.0/app.bin." + Md5Of(Program(4)) + ".zpatch"));

  // A later release does not take the patches for files of 5.0.
  Build("6.0", 6);
  EXPECT_EQ(ReadFile(server() + "/version.xml").find(".zpatch"), std::string::npos);
}

TEST_F(Patches, IdenticalOlderContentsMakeOnePatch) {
  Build("1.0", 1);
  Build("2.0", 1);  // app.bin unchanged, tiny changed
  Build("3.0", 2);
  ExpectPatchesApply("3.0", {{Md5Of(Program(1)), Program(1)}});
}

TEST_F(Patches, PatchFromADirectoryBesideTheServerVersions) {
  Build("1.0", 1);
  // A release that never reached the server, such as a build given to testers.
  test::WriteFile(temp.Path() + "/beta/app.bin", Program(7));
  Build("2.0", 2, {"--patch-from", temp.Path() + "/beta"});
  ExpectPatchesApply("2.0", {{Md5Of(Program(1)), Program(1)}, {Md5Of(Program(7)), Program(7)}});
  const test::ToolRun check = Publish({"check", server()});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(check.output.find("unverified: 2.0/app.bin." + Md5Of(Program(7)) + ".zpatch: no file with MD5"),
            std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find("patches: 1 applied to their older files, 1 unverified"), std::string::npos)
      << check.output;

  const test::ToolRun missing = Publish({"build", "--release", release("2.0"), "--version", "2.0", "--out",
                                         server(), "--patch-from", temp.Path() + "/nowhere"});
  EXPECT_EQ(missing.exitCode, 1) << missing.output;
}

TEST_F(Patches, NotKeptWhenNoSmallerThanTheCompressedCopy) {
  // All zeros compress to a few bytes; against unrelated bytes a patch can only be larger.
  test::WriteFile(release("1.0") + "/zeros.bin", Program(0).substr(0, 4000));
  ASSERT_EQ(Publish({"build", "--release", release("1.0"), "--version", "1.0", "--out", server()}).exitCode, 0);
  test::WriteFile(release("2.0") + "/zeros.bin", std::string(300000, '\0'));
  const test::ToolRun run = Publish({"build", "--release", release("2.0"), "--version", "2.0", "--out", server()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string manifest = ReadFile(server() + "/version.xml");
  EXPECT_NE(manifest.find("zsize="), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("<Patch"), std::string::npos) << manifest;
  EXPECT_FALSE(fs::exists(server() + "/2.0/zeros.bin." + Md5Of(Program(0).substr(0, 4000)) + ".zpatch"));
}

// Bytes no compressor shrinks, of the given size: the seed tells two files apart.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Text-like bytes that compress well, with every n-th line changed by the edit k.
std::string Lines(size_t size, int k) {
  std::string text;
  for (size_t line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line * 7919 % 100003) + (line % 97 == 0 ? " edit " + std::to_string(k) : "") +
            " of the release notes, padded\n";
  }
  text.resize(size);
  return text;
}

// A large file gets the quick probe before any level-19 attempt, and large pairs are made on
// libzstd's workers: what is written must still be what the zstd command line and check (the
// updater's own decoder) rebuild, and nothing is written where nothing can be gained.
TEST_F(Patches, TheProbeSkipsWhatCannotGainAndLargeFramesStillRebuild) {
  struct Case {
    const char* what;
    std::string older;
    std::string newer;
    bool copy;
    bool patch;
  };
  const std::string random = RandomBytes(3 << 20, 21);
  std::string edited = random;
  for (size_t at = 4099; at < edited.size(); at += 65521) edited[at] = static_cast<char>(edited[at] + 1);
  // Over 32 MiB together: both the copy and the patch run on libzstd's workers. A random
  // piece repeated, each repetition stamped, compresses well and quickly even at level 19.
  std::string large;
  const std::string piece = RandomBytes(256 << 10, 7);
  for (int i = 0; large.size() < (17u << 20); ++i) large += "stamp " + std::to_string(i) + piece;
  std::string largeEdited = large;
  largeEdited.insert(largeEdited.size() / 3, RandomBytes(200000, 5));
  for (size_t at = 1000; at < largeEdited.size(); at += (1 << 20) + 7) largeEdited[at] ^= 0x55;
  // Over 128 MiB together: the cheaper set of a very large pair (level 18, the long-distance
  // matcher's shorter matches, jobs of 128 MiB), and the copy at the fast level of a large file.
  std::string huge;
  for (int i = 0; huge.size() < (65u << 20); ++i) huge += "stamp " + std::to_string(i) + piece;
  std::string hugeEdited = huge;
  hugeEdited.insert(hugeEdited.size() / 2, RandomBytes(300000, 9));
  for (size_t at = 5000; at < hugeEdited.size(); at += (3 << 20) + 11) hugeEdited[at] ^= 0x5a;
  const Case cases[] = {
      {"random bytes, unrelated to the older file", RandomBytes(3 << 20, 22), random, false, false},
      {"random bytes that repeat the older file", random, edited, false, true},
      {"text that compresses, edited", Lines(3 << 20, 0), Lines(3 << 20, 1), true, true},
      {"a large pair, made on libzstd's workers", large, largeEdited, true, true},
      {"a pair of more than 128 MiB", huge, hugeEdited, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(server());
    fs::remove_all(release("1.0"));
    fs::remove_all(release("2.0"));
    test::WriteFile(release("1.0") + "/data.bin", c.older);
    ASSERT_EQ(Publish({"build", "--release", release("1.0"), "--version", "1.0", "--out", server(), "--no-compress"})
                  .exitCode,
              0);
    test::WriteFile(release("2.0") + "/data.bin", c.newer);
    const test::ToolRun run = Publish({"build", "--release", release("2.0"), "--version", "2.0", "--out", server()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string manifest = ReadFile(server() + "/version.xml");
    const std::string copy = server() + "/2.0/data.bin.zst";
    const std::string patch = server() + "/2.0/data.bin." + Md5Of(c.older) + ".zpatch";
    EXPECT_EQ(fs::exists(copy), c.copy) << manifest;
    EXPECT_EQ(manifest.find("zsize=") != std::string::npos, c.copy) << manifest;
    EXPECT_EQ(fs::exists(patch), c.patch) << manifest;
    EXPECT_EQ(PatchesOf(manifest, "data.bin").size(), c.patch ? 1u : 0u) << manifest;
    if (c.copy) {
      const test::ToolRun unpack =
          test::RunTool({"zstd", "-d", "-q", "-f", copy, "-o", temp.Path() + "/unpacked"}, {}, "/dev/null", 120s);
      EXPECT_EQ(unpack.exitCode, 0) << unpack.output;
      EXPECT_TRUE(ReadFile(temp.Path() + "/unpacked") == c.newer);
    }
    if (c.patch) {
      test::WriteFile(temp.Path() + "/old", c.older);
      EXPECT_TRUE(ZstdApply(temp.Path() + "/old", patch, temp.Path() + "/new") == c.newer);
    }
    const test::ToolRun check = Publish({"check", server()});
    EXPECT_EQ(check.exitCode, 0) << check.output;
  }
}

TEST_F(Patches, CheckCatchesABadPatch) {
  struct Case {
    const char* what;
    std::function<void(const std::string& patch, std::string& manifest)> spoil;
    std::string line;  // what check prints after the patch's label
  };
  auto replaceAttribute = [](std::string& manifest, const std::string& attribute, const std::string& value) {
    const size_t patch = manifest.find("<Patch ");
    const size_t at = manifest.find(" " + attribute + "=\"", patch) + attribute.size() + 3;
    manifest.replace(at, manifest.find('"', at) - at, value);
  };
  const Case cases[] = {
      {"bytes changed in the middle",
       [](const std::string& patch, std::string&) {
         std::string bytes = ReadFile(patch);
         for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 8; ++i) bytes[i] = static_cast<char>(~bytes[i]);
         test::WriteFile(patch, bytes);
       },
       ": "},
      {"missing", [](const std::string& patch, std::string&) { fs::remove(patch); },
       ": missing (the manifest lists a patch)"},
      {"cut short", [](const std::string& patch, std::string&) { fs::resize_file(patch, fs::file_size(patch) - 5); },
       ": size "},
      {"cut short, listed with its new size and hash",
       [&](const std::string& patch, std::string& manifest) {
         std::string bytes = ReadFile(patch);
         bytes.resize(bytes.size() - 5);
         test::WriteFile(patch, bytes);
         replaceAttribute(manifest, "size", std::to_string(bytes.size()));
         replaceAttribute(manifest, "hash", Md5Of(bytes));
       },
       ": ends inside a zstd frame"},
      {"the manifest lies about its size",
       [&](const std::string& patch, std::string& manifest) {
         replaceAttribute(manifest, "size", std::to_string(fs::file_size(patch) + 1));
       },
       ": size "},
      {"the manifest lies about its hash",
       [&](const std::string&, std::string& manifest) { replaceAttribute(manifest, "hash", std::string(32, 'a')); },
       ": MD5 "},
      {"a patch that rebuilds other bytes, listed with its size and hash",
       [&](const std::string& patch, std::string& manifest) {
         test::WriteFile(temp.Path() + "/other", Program(9));
         test::WriteFile(temp.Path() + "/old", Program(1));
         ASSERT_EQ(test::RunTool({"zstd", "-q", "-f", "--long=31", "--patch-from=" + temp.Path() + "/old",
                                  temp.Path() + "/other", "-o", patch},
                                 {}, "/dev/null", 60s)
                       .exitCode,
                   0);
         const std::string bytes = ReadFile(patch);
         replaceAttribute(manifest, "size", std::to_string(bytes.size()));
         replaceAttribute(manifest, "hash", Md5Of(bytes));
       },
       ": rebuilds MD5 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(server());
    Build("1.0", 1);
    Build("2.0", 2);
    const std::string label = "2.0/app.bin." + Md5Of(Program(1)) + ".zpatch";
    std::string manifest = ReadFile(server() + "/version.xml");
    ASSERT_NE(manifest.find("<Patch "), std::string::npos) << manifest;
    c.spoil(server() + "/" + label, manifest);
    test::WriteFile(server() + "/version.xml", manifest);
    const test::ToolRun check = Publish({"check", server()});
    EXPECT_EQ(check.exitCode, 1) << check.output;
    EXPECT_EQ(check.output.rfind(label + c.line, 0), 0u) << check.output;
  }
}

TEST_F(Patches, ManifestsCarryThemThroughChannelsAndSet) {
  Build("1.0", 1);
  Build("2.0", 2);
  Build("3.0", 3, {"--channel", "gray", "--gray-min", "0", "--gray-max", "100"});
  std::string manifest = ReadFile(server() + "/version.xml");
  // 2.0's list (first) keeps its patch from 1.0; 3.0's has patches from 2.0 and 1.0.
  EXPECT_EQ(PatchesOf(manifest, "app.bin").size(), 1u) << manifest;
  const size_t gray = manifest.find("<Files version=\"3.0\"");
  ASSERT_NE(gray, std::string::npos) << manifest;
  const auto grayPatches = PatchesOf(manifest, "app.bin", gray);
  EXPECT_EQ(grayPatches.size(), 2u) << manifest;
  EXPECT_EQ(Publish({"check", server()}).exitCode, 0);

  const test::ToolRun set = Publish({"set", server(), "--main-version", "3.0", "--gray-version", ""});
  ASSERT_EQ(set.exitCode, 0) << set.output;
  manifest = ReadFile(server() + "/version.xml");
  EXPECT_EQ(PatchesOf(manifest, "app.bin"), grayPatches) << manifest;
  const test::ToolRun check = Publish({"check", server()});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(check.output.find("patches: 2 applied"), std::string::npos) << check.output;
}

TEST_F(Patches, SignedBuildListsTheirSha256AndMinisignVerifies) {
  const test::ToolRun keys = Publish({"keygen", "--out", temp.Path() + "/keys", "--no-password"});
  ASSERT_EQ(keys.exitCode, 0) << keys.output;
  const std::string sec = temp.Path() + "/keys/update-key.sec";
  const std::string pub = temp.Path() + "/keys/update-key.pub";
  Build("1.0", 1, {"--key", sec});
  Build("2.0", 2, {"--key", sec});
  std::string manifest = ReadFile(server() + "/version.xml");
  const auto patches = PatchesOf(manifest, "app.bin");
  ASSERT_EQ(patches.size(), 1u) << manifest;
  const std::string path = server() + "/2.0/app.bin." + Md5Of(Program(1)) + ".zpatch";
  EXPECT_EQ(AttributeIn(patches.begin()->second, "sha256"), Sha256Of(ReadFile(path)));
  const test::ToolRun minisign =
      test::RunTool({"minisign", "-V", "-p", pub, "-m", server() + "/version.xml"});
  EXPECT_EQ(minisign.exitCode, 0) << minisign.output;
  test::ToolRun check = Publish({"check", server(), "--pub", pub});
  EXPECT_EQ(check.exitCode, 0) << check.output;

  // Without its sha256 the signed check refuses the patch, and sign puts it back.
  const std::string sha256 = " sha256=\"" + Sha256Of(ReadFile(path)) + "\"";
  manifest.erase(manifest.find(sha256, manifest.find("<Patch ")), sha256.size());
  test::WriteFile(server() + "/version.xml", manifest);
  check = Publish({"check", server(), "--pub", pub});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_NE(check.output.find("app.bin: patch from \"" + Md5Of(Program(1)) + "\": no sha256"), std::string::npos)
      << check.output;
  ASSERT_EQ(Publish({"sign", server(), "--key", sec}).exitCode, 0);
  EXPECT_EQ(AttributeIn(PatchesOf(ReadFile(server() + "/version.xml"), "app.bin").begin()->second, "sha256"),
            Sha256Of(ReadFile(path)));
  check = Publish({"check", server(), "--pub", pub});
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

TEST_F(Patches, AReleaseWithoutOlderVersionsWritesTheManifestAsBefore) {
  // The bytes build wrote before patches existed (with the Atomic a new manifest now gets).
  test::WriteFile(release("1.0") + "/app.bin", "program");
  test::WriteFile(release("1.0") + "/lib/text.txt", std::string(2000, 'x'));
  const test::ToolRun run = Publish({"build", "--release", release("1.0"), "--version", "1.0", "--out", server()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(ReadFile(server() + "/version.xml"),
            "<?xml version=\"1.0\"?>\n"
            "<Update>\n"
            "  <Setting>\n"
            "    <MainVersion>1.0</MainVersion>\n"
            "    <Atomic>1</Atomic>\n"
            "  </Setting>\n"
            "  <Log />\n"
            "  <Files>\n"
            "    <File name=\"app.bin\" hash=\"" + Md5Of("program") + "\" size=\"7\" />\n"
            "    <File name=\"lib/text.txt\" hash=\"" + Md5Of(std::string(2000, 'x')) +
            "\" size=\"2000\" zsize=\"" + std::to_string(fs::file_size(server() + "/1.0/lib/text.txt.zst")) +
            "\" />\n"
            "  </Files>\n"
            "</Update>\n");
  EXPECT_EQ(run.output.find("patches"), std::string::npos) << run.output;
}

TEST(PublishPatchOptions, BadValuesAreUsageErrors) {
  ExpectBuildUsageErrors({{"--patch-from-last", "-1"}, {"--patch-from-last", "x"}, {"--patch-from-last", "1001"},
                          {"--patch-from", ""}},
                         Publish);
}

}  // namespace
}  // namespace velquin
