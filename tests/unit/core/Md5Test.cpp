#include "core/Md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "support/Digest.h"
#include "support/Process.h"

namespace velquin {
namespace {

std::string Digest(std::string_view text) {
  Md5 md5;
  md5.Update(text.data(), text.size());
  return md5.HexDigest();
}

// Bytes that differ from block to block, so a block processed twice or skipped shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Digest(c.message), c.digest) << '"' << c.message << '"';
}

TEST(Md5, PiecesGiveTheSameDigestAsTheWhole) {
  const std::string message = Pattern(200);
  const std::string whole = Digest(message);
  // Two pieces split at every position: the buffered part crosses each block boundary.
  for (size_t split = 0; split <= message.size(); ++split) {
    Md5 md5;
    md5.Update(message.data(), split);
    md5.Update(message.data() + split, message.size() - split);
    EXPECT_EQ(md5.HexDigest(), whole) << "split at " << split;
  }
  // Many equal pieces of sizes around one block.
  for (size_t piece : {1, 55, 56, 63, 64, 65, 127, 128, 129}) {
    Md5 md5;
    for (size_t at = 0; at < message.size(); at += piece) {
      md5.Update(message.data() + at, std::min(piece, message.size() - at));
    }
    EXPECT_EQ(md5.HexDigest(), whole) << "pieces of " << piece;
  }
}

TEST(Md5, FinalisedDigestIgnoresFurtherInputUntilReset) {
  Md5 md5;
  md5.Update("abc", 3);
  md5.Finalize();
  md5.Update("def", 3);
  md5.Finalize();
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
  md5.Reset();
  md5.Update("a", 1);
  EXPECT_EQ(md5.HexDigest(), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(Md5, ReadsAStreamFromItsPositionToTheEnd) {
  const std::string content = Pattern(300 * 1024 + 7);  // more than one read buffer
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fseek(file, 1000, SEEK_SET);
  Md5 md5;
  EXPECT_TRUE(md5.Update(file));
  std::fclose(file);
  EXPECT_EQ(md5.HexDigest(), Digest(std::string_view(content).substr(1000)));
}

// The digest of files of many sizes, with the padding falling at each place in the last
// block, compared with the system's md5sum.
TEST(Md5, FileDigestsMatchMd5sum) {
  test::TempDir dir;
  for (size_t size : {0, 1, 55, 56, 63, 64, 65, 1023, 1024, 1025, 3 * 1024 * 1024 + 17}) {
    const std::string path = dir.Path() + "/file-" + std::to_string(size);
    test::WriteFile(path, Pattern(size));
    const std::string digest = GetFileMd5(path);
    EXPECT_EQ(digest.size(), 32u);
    EXPECT_EQ(digest, test::Md5HexOfFile(path)) << size << " bytes";
  }
}

TEST(Md5, FilesWithoutADigestGiveEmpty) {
  test::TempDir dir;
  EXPECT_EQ(GetFileMd5(dir.Path() + "/missing"), "");
  EXPECT_EQ(GetFileMd5(dir.Path()), "");  // a directory
  EXPECT_EQ(GetFileMd5(""), "");
  // A FIFO must not block the caller waiting for a writer. Should it block, a writer that
  // opens and closes at once releases it after the bounded wait.
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto digest = std::async(std::launch::async, [&] { return GetFileMd5(fifo); });
  if (digest.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "GetFileMd5 blocked on a FIFO";
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  EXPECT_EQ(digest.get(), "");
  // Read permission is not enforced for root, so this case only means something for others.
  if (geteuid() != 0) {
    const std::string locked = dir.Path() + "/locked";
    test::WriteFile(locked, "secret");
    ASSERT_EQ(chmod(locked.c_str(), 0200), 0);
    EXPECT_EQ(GetFileMd5(locked), "");
  }
}

}  // namespace
}  // namespace velquin
