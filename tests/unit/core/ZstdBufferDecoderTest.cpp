// ZstdBufferDecoder fed as a download feeds it, with patches and copies made by libzstd itself
// (a patch against a reference, as `zstd --patch-from` makes them), and a table of the inputs
// it must refuse or call incomplete. The output buffer is the exact size the manifest lists.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "core/ZstdBufferDecoder.h"
#include "core/ZstdDecoder.h"
#include "platform/MappedFile.h"
#include "support/Process.h"
#include "support/Tool.h"

namespace velquin {
namespace {

std::string Words(size_t size, unsigned seed) {
  static const char* const kWords[] = {"patch ", "frame ", "window ", "byte ", "7 ", "\n"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) text += kWords[random() % 6];
  return text.substr(0, size);
}

// The new file: the old one with a few changes, as a release changes a file.
std::string Changed(std::string text) {
  for (size_t at = 1000; at + 20 < text.size(); at += text.size() / 7) {
    text.replace(at, 10, "<changed!>");
  }
  return text + "and a new ending\n";
}

// One frame of `plain`, against `reference` when given (a patch), with the content size in its
// header unless `pledge` is false (then compressed as an unsized stream).
std::string Compress(const std::string& plain, const std::string* reference, bool pledge = true,
                     int windowLog = 0) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  EXPECT_NE(ctx, nullptr);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  if (windowLog != 0) ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, windowLog);
  if (reference != nullptr) ZSTD_CCtx_refPrefix(ctx, reference->data(), reference->size());
  if (pledge) ZSTD_CCtx_setPledgedSrcSize(ctx, plain.size());
  std::string out;
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  // Unpledged, in two pieces as a stream: the frame then declares no size and its whole window.
  const size_t first = pledge ? 0 : plain.size() / 2;
  ZSTD_inBuffer head{plain.data(), first, 0};
  while (head.pos < head.size) {
    ZSTD_outBuffer sink{buffer.data(), buffer.size(), 0};
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(ctx, &sink, &head, ZSTD_e_continue)));
    out.append(buffer.data(), sink.pos);
  }
  ZSTD_inBuffer in{plain.data() + first, plain.size() - first, 0};
  size_t left = 0;
  do {
    ZSTD_outBuffer sink{buffer.data(), buffer.size(), 0};
    left = ZSTD_compressStream2(ctx, &sink, &in, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
    if (ZSTD_isError(left)) break;
    out.append(buffer.data(), sink.pos);
  } while (left != 0);
  ZSTD_freeCCtx(ctx);
  return out;
}

struct Fed {
  bool ok = true;
  bool complete = false;
  std::string out;  // the bytes produced
  std::string error;
};

Fed Feed(const std::string& input, size_t capacity, const std::string* reference, size_t piece,
         int maxWindowLog = ZstdBufferDecoder::kPatchMaxWindowLog) {
  std::vector<char> out(capacity + 1, '\0');
  ZstdBufferDecoder decoder(out.data(), capacity, reference ? reference->data() : nullptr,
                            reference ? reference->size() : 0, maxWindowLog);
  Fed fed;
  for (size_t at = 0; at < input.size() && fed.ok; at += piece) {
    fed.ok = decoder.Feed(input.data() + at, std::min(piece, input.size() - at));
  }
  fed.complete = decoder.Complete();
  fed.error = decoder.Error();
  fed.out.assign(out.data(), decoder.Produced());
  // Never a byte beyond the capacity it was given.
  EXPECT_EQ(out[capacity], '\0');
  return fed;
}

class ZstdBufferDecoderTest : public testing::Test {
 protected:
  const std::string m_old = Words(300000, 1);
  const std::string m_older = Words(300000, 2);
  const std::string m_new = Changed(m_old);
  const std::string m_patch = Compress(m_new, &m_old);
};

// A patch rebuilds the file from its reference whatever pieces it arrives in, and is far
// smaller than the file; a copy (no reference) of several frames fills the buffer in order.
TEST_F(ZstdBufferDecoderTest, RebuildsFromTheReferenceInPiecesOfAnySize) {
  ASSERT_LT(m_patch.size(), m_new.size() / 20);
  for (const size_t piece : {size_t{1}, size_t{4096}, m_patch.size()}) {
    SCOPED_TRACE(piece);
    const Fed fed = Feed(m_patch, m_new.size(), &m_old, piece);
    EXPECT_TRUE(fed.ok) << fed.error;
    EXPECT_TRUE(fed.complete);
    EXPECT_EQ(fed.out, m_new);
  }
  const std::string a = Words(100000, 3);
  const std::string b = Words(70000, 4);
  const Fed two = Feed(Compress(a, nullptr) + Compress(b, nullptr, false), a.size() + b.size(),
                       nullptr, 777, ZstdDecoder::kDefaultMaxWindowLog);
  EXPECT_TRUE(two.ok) << two.error;
  EXPECT_TRUE(two.complete);
  EXPECT_EQ(two.out, a + b);
  // A patch of an empty file, against an empty reference.
  const std::string empty;
  const Fed fromNothing = Feed(Compress(m_new, &empty), m_new.size(), &empty, 4096);
  EXPECT_TRUE(fromNothing.ok) << fromNothing.error;
  EXPECT_EQ(fromNothing.out, m_new);
}

// Every spoiled input is refused or left incomplete, never a crash, never a write beyond the
// buffer, and never "complete" with other bytes than the new file's.
TEST_F(ZstdBufferDecoderTest, SpoiledInputsAreRefusedOrIncomplete) {
  std::string corrupt = m_patch;
  for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  const std::string bigger = m_new + "one line more\n";
  struct Case {
    const char* name;
    std::string input;
    size_t capacity;
    const std::string* reference;
    int maxWindowLog;
    bool ok;        // Feed kept accepting
    bool complete;  // and the frame ended
  };
  const int patchLog = ZstdBufferDecoder::kPatchMaxWindowLog;
  const Case cases[] = {
      {"the patch cut short", m_patch.substr(0, m_patch.size() - 9), m_new.size(), &m_old, patchLog, true, false},
      {"corrupt bytes", corrupt, m_new.size(), &m_old, patchLog, false, false},
      {"made against another file", m_patch, m_new.size(), &m_older, patchLog, false, false},
      {"applied without its reference", m_patch, m_new.size(), nullptr, patchLog, false, false},
      {"a frame that declares more than the listed size", Compress(bigger, &m_old), m_new.size(), &m_old, patchLog, false, false},
      {"an unsized frame that holds more than the listed size", Compress(bigger, &m_old, false), m_new.size(), &m_old, patchLog, false, false},
      {"bytes after the patch's frame", m_patch + Compress("x", nullptr), m_new.size(), &m_old, patchLog, false, false},
      {"a copy whose window is beyond its cap", Compress(m_new, nullptr, false, 24), m_new.size(), nullptr, ZstdDecoder::kDefaultMaxWindowLog, false, false},
      {"text that is no zstd data", std::string(5000, '<'), m_new.size(), &m_old, patchLog, false, false},
      {"nothing", std::string(), m_new.size(), &m_old, patchLog, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{1000}, std::max<size_t>(c.input.size(), 1)}) {
      const Fed fed = Feed(c.input, c.capacity, c.reference, piece, c.maxWindowLog);
      EXPECT_EQ(fed.ok, c.ok) << fed.error;
      EXPECT_EQ(fed.complete, c.complete);
      EXPECT_EQ(fed.ok, fed.error.empty());
    }
  }
}

// A memfd file holding `bytes`, or `size` reserved bytes when bytes is empty, mapped as the
// decoder's reference (read-only) or its output (writable).
struct MemFile {
  MemFile(const std::string& bytes, size_t size, bool writable)
      : fd(memfd_create("decoded", MFD_CLOEXEC)) {
    EXPECT_GE(fd, 0);
    if (writable) {
      map = MappedFile::Writable(fd, size);
    } else {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      map = MappedFile::ReadOnly(fd, bytes.size());
    }
    EXPECT_TRUE(map.Valid());
  }
  ~MemFile() { close(fd); }
  int fd;
  MappedFile map;
};

// The output or the reference cut under its mapping while a patch is decoded: the decoding
// fails with a reason that names the file that changed (an output cut is no changed reference),
// the process goes on, later feeds fail, and the same thread decodes the next patch as before.
// Each case runs inside an outer guard, as a caller of its own may hold one: the decoder's
// fault leaves that guard armed, and a fault after it is the caller's to catch.
TEST_F(ZstdBufferDecoderTest, AFileCutUnderItsMappingFailsTheDecodingNotTheProcess) {
  struct Case {
    const char* name;
    bool cutOutput;
    const char* reason;
  };
  const Case cases[] = {
      {"the reference cut", false, "the reference file changed size"},
      {"the output cut", true, "the output file changed size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile reference(m_old, 0, false);
    MemFile out(std::string(), m_new.size(), true);
    MemFile callers("caller's", 0, false);
    ASSERT_EQ(ftruncate(c.cutOutput ? out.fd : reference.fd, 0), 0);
    ASSERT_EQ(ftruncate(callers.fd, 0), 0);
    ZstdBufferDecoder decoder(out.map, reference.map, ZstdBufferDecoder::kPatchMaxWindowLog);
    bool fed = true;
    bool fedAgain = true;
    auto call = [&] {
      fed = decoder.Feed(m_patch.data(), m_patch.size());
      fedAgain = decoder.Feed(m_patch.data(), 1);
      volatile char byte = callers.map.Data()[0];
      static_cast<void>(byte);
    };
    const BusFault fault = GuardBusErrors(call);
    EXPECT_FALSE(fed);
    EXPECT_FALSE(fedAgain);
    EXPECT_NE(decoder.Error().find(c.reason), std::string::npos) << decoder.Error();
    ASSERT_TRUE(fault);
    EXPECT_TRUE(callers.map.Holds(fault.address));
    const Fed next = Feed(m_patch, m_new.size(), &m_old, 4096);
    EXPECT_TRUE(next.complete) << next.error;
    EXPECT_EQ(next.out, m_new);
  }
}

// An empty older file is still a reference: the mapping of no bytes is not a plain stream.
TEST_F(ZstdBufferDecoderTest, AnEmptyReferenceMappingIsAReference) {
  const std::string empty;
  const std::string patch = Compress(m_new, &empty);
  MemFile reference(empty, 0, false);
  MemFile out(std::string(), m_new.size(), true);
  ZstdBufferDecoder decoder(out.map, reference.map, ZstdBufferDecoder::kPatchMaxWindowLog);
  ASSERT_TRUE(decoder.Feed(patch.data(), patch.size())) << decoder.Error();
  EXPECT_TRUE(decoder.Complete());
  EXPECT_EQ(std::string(out.map.Data(), out.map.Size()), m_new);
  // Bytes after the frame are refused as they are after any patch's frame.
  EXPECT_FALSE(decoder.Feed(patch.data(), 1));
}

// DecodeWholeFrame, the in-memory decoding of a manifest's compressed copy and of its patch
// against the kept manifest, judged by frames the zstd command line made: each row gives the
// frame, the reference and the limit, and whether the manifest comes back or is refused.
TEST(DecodeWholeFrameTest, FramesOfTheCommandLine) {
  test::TempDir dir;
  const std::string older = dir.Path() + "/older.xml";
  const std::string newer = dir.Path() + "/newer.xml";
  const std::string oldText = Words(300000, 3);
  const std::string newText = Changed(oldText);
  test::WriteFile(older, oldText);
  test::WriteFile(newer, newText);
  auto zstd = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"zstd", "-q", "-f"};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ToolRun run = test::RunTool(argv);
    EXPECT_EQ(run.exitCode, 0) << run.output;
  };
  zstd({"-19", newer, "-o", dir.Path() + "/copy.zst"});
  zstd({"-19", "--patch-from=" + older, newer, "-o", dir.Path() + "/patch.zpatch"});
  // Through a pipe the command line cannot know the size: no content size in the header.
  const test::ToolRun piped =
      test::RunTool({"sh", "-c", "zstd -q -c < '" + newer + "' > '" + dir.Path() + "/piped.zst'"});
  ASSERT_EQ(piped.exitCode, 0) << piped.output;
  const std::string copy = test::ReadFile(dir.Path() + "/copy.zst");
  const std::string patch = test::ReadFile(dir.Path() + "/patch.zpatch");
  const std::string unsized = test::ReadFile(dir.Path() + "/piped.zst");
  const std::string otherOld = Words(300000, 4);
  struct Case {
    const char* what;
    std::string frame;
    const std::string* reference;
    size_t limit;
    bool decodes;
  };
  const Case cases[] = {
      {"the compressed copy", copy, nullptr, size_t{64} << 20, true},
      {"the patch against the older manifest", patch, &oldText, size_t{64} << 20, true},
      {"the copy at exactly its size as the limit", copy, nullptr, newText.size(), true},
      {"a content size beyond the limit", copy, nullptr, newText.size() - 1, false},
      {"no content size in the header", unsized, nullptr, size_t{64} << 20, false},
      {"the patch against another reference", patch, &otherOld, size_t{64} << 20, false},
      {"the patch without its reference", patch, nullptr, size_t{64} << 20, false},
      {"the frame cut short", copy.substr(0, copy.size() / 2), nullptr, size_t{64} << 20, false},
      {"bytes after the frame", copy + "x", nullptr, size_t{64} << 20, false},
      {"no zstd data at all", "<Update/>", nullptr, size_t{64} << 20, false},
      {"nothing", "", nullptr, size_t{64} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Expected<std::string> out =
        DecodeWholeFrame(c.frame, c.reference ? c.reference->data() : nullptr,
                         c.reference ? c.reference->size() : 0, c.limit);
    // A patch against the wrong reference may decode to other bytes, never to the manifest.
    const bool gotManifest = out.has_value() && *out == newText;
    EXPECT_EQ(gotManifest, c.decodes) << (out ? "" : out.problem().what);
    if (!c.decodes && out.has_value()) {
      EXPECT_NE(*out, newText);
    }
  }
}

}  // namespace
}  // namespace velquin
