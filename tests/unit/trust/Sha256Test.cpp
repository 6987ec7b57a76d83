// SHA-256 of files and streamed buffers, compared with sha256sum. Test thread only.
#include <gtest/gtest.h>

#include <string>

#include "support/Tool.h"
#include "support/Process.h"
#include "trust/Sha256.h"

namespace velquin::trust {
namespace {

using test::RunTool;
using test::TempDir;
using test::WriteFile;

// The expected digest comes from the real tool, whose output line begins with 64 hex digits. Empty
// output gives an empty string, which the caller's length check catches.
std::string Sha256Sum(const std::string& path) {
  const test::ToolRun run = RunTool({"sha256sum", "--", path});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return run.output.substr(0, 64);
}

TEST(Sha256, MatchesSha256sumWhateverTheChunks) {
  TempDir temp;
  std::string large;
  // Ends at 3 MiB and 17 bytes, so the last 64-byte block is a partial one. Each byte is the top
  // eight bits of a wrapping 32-bit product: i = 1 gives 0x9E.
  for (uint32_t i = 0; large.size() < (3u << 20) + 17; ++i) large += static_cast<char>((i * 2654435761u) >> 24);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"one block of 64", std::string(64, 'q')},
      {"NUL bytes", std::string(1000, '\0')},
      {"beyond the file reader's block", large},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::string path = temp.Path() + "/" + name;
    WriteFile(path, content);
    const std::string expected = Sha256Sum(path);
    ASSERT_EQ(expected.size(), 64u);
    std::string why;
    EXPECT_EQ(Sha256HexOfFile(path, &why), expected) << why;

    // Fed in uneven pieces, and again after Reset, the object gives the same digest.
    Sha256 sha;
    sha.Update("stale", 5);
    sha.Reset();
    for (int round = 0; round < 2; ++round) {
      // Pieces grow 1, 4, 13, 40, 121, the last cut to what is left: 64 bytes go in as 1, 4, 13,
      // 40 and 6. The step adds the old piece before working out the next.
      for (size_t at = 0, piece = 1; at < content.size(); at += piece, piece = piece * 3 + 1) {
        sha.Update(content.data() + at, std::min(piece, content.size() - at));
      }
      EXPECT_EQ(sha.HexDigest(), expected);
      sha.Reset();
    }
  }
}

TEST(Sha256, UnreadableFilesGiveNoDigest) {
  TempDir temp;
  // The second path is the folder itself, which exists but has no bytes to read as a file.
  for (const std::string& path : {temp.Path() + "/missing", temp.Path()}) {
    SCOPED_TRACE(path);
    std::string why;
    EXPECT_EQ(Sha256HexOfFile(path, &why), "");
    EXPECT_NE(why.find(path), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace velquin::trust
