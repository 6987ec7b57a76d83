// ZstdDecoder fed as a download feeds it: in pieces of any size, with frames made by libzstd
// itself, and with the inputs it must refuse or call incomplete.
#include <gtest/gtest.h>

#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "core/ZstdDecoder.h"

namespace velquin {
namespace {

std::string Words(size_t size, unsigned seed) {
  static const char* const kWords[] = {"copy ", "frame ", "window ", "byte ", "7 ", "\n"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) text += kWords[random() % 6];
  return text;
}

// One frame of the bytes; windowLog 0 keeps the level's own window.
std::string Compress(const std::string& plain, int level, int windowLog = 0) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  EXPECT_NE(ctx, nullptr);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  if (windowLog != 0) ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, windowLog);
  std::string out;
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  // In pieces with no size pledged, as a stream: the frame then declares its whole window.
  for (size_t at = 0;;) {
    const size_t piece = std::min<size_t>(1 << 20, plain.size() - at);
    const bool last = at + piece == plain.size();
    ZSTD_inBuffer in{plain.data() + at, piece, 0};
    size_t left = 0;
    do {
      ZSTD_outBuffer sink{buffer.data(), buffer.size(), 0};
      left = ZSTD_compressStream2(ctx, &sink, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      EXPECT_FALSE(ZSTD_isError(left));
      if (ZSTD_isError(left)) break;
      out.append(buffer.data(), sink.pos);
    } while (last ? left != 0 : in.pos < in.size);
    at += piece;
    if (last) break;
  }
  ZSTD_freeCCtx(ctx);
  return out;
}

struct Fed {
  bool ok = true;
  bool complete = false;
  std::string out;
  std::string error;
};

Fed Feed(const std::string& input, size_t piece, int maxWindowLog = ZstdDecoder::kDefaultMaxWindowLog) {
  ZstdDecoder decoder(maxWindowLog);
  Fed fed;
  for (size_t at = 0; at < input.size() && fed.ok; at += piece) {
    const std::string_view part = std::string_view(input).substr(at, piece);
    fed.ok = decoder.Feed(part.data(), part.size(), [&](const char* data, size_t size) {
      fed.out.append(data, size);
      return true;
    });
  }
  fed.complete = decoder.Complete();
  fed.error = decoder.Error();
  EXPECT_EQ(decoder.Produced(), fed.out.size());
  return fed;
}

TEST(ZstdDecoder, AnyPieceSizeGivesTheSameBytes) {
  // Two frames one after the other, as a file may hold them, and an empty one.
  const std::string first = Words(700000, 1);
  const std::string second = Words(3000, 2);
  const std::string input = Compress(first, 19) + Compress("", 3) + Compress(second, 3);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, input.size()}) {
    SCOPED_TRACE(piece);
    const Fed fed = Feed(input, piece);
    EXPECT_TRUE(fed.ok) << fed.error;
    EXPECT_TRUE(fed.complete);
    EXPECT_TRUE(fed.out == first + second);
  }
}

TEST(ZstdDecoder, RefusesOrCallsIncompleteWhatIsNotAWholeFrame) {
  const std::string plain = Words(200000, 3);
  const std::string good = Compress(plain, 9);
  std::string flipped = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 16; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  std::string checksum = good;  // the content's checksum, the frame's last four bytes
  checksum.back() = static_cast<char>(~checksum.back());
  const struct {
    const char* what;
    std::string input;
    int maxWindowLog;
    bool ok;
  } cases[] = {
      {"cut short by one byte", good.substr(0, good.size() - 1), ZstdDecoder::kDefaultMaxWindowLog, true},
      {"cut after the header", good.substr(0, 20), ZstdDecoder::kDefaultMaxWindowLog, true},
      {"bytes changed", flipped, ZstdDecoder::kDefaultMaxWindowLog, false},
      {"a wrong checksum", checksum, ZstdDecoder::kDefaultMaxWindowLog, false},
      {"an error page", "<html><body>404 Not Found</body></html>", ZstdDecoder::kDefaultMaxWindowLog, false},
      {"nothing", "", ZstdDecoder::kDefaultMaxWindowLog, true},
      // A frame that declares a 16 MiB window: more memory than the cap allows.
      {"a window beyond the cap", Compress(Words(9 << 20, 4), 1, 24), ZstdDecoder::kDefaultMaxWindowLog, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fed fed = Feed(c.input, 4096, c.maxWindowLog);
    EXPECT_EQ(fed.ok, c.ok) << fed.error;
    EXPECT_FALSE(fed.complete);
    EXPECT_EQ(fed.error.empty(), c.ok);
  }
  // The same large window passes a cap that allows it.
  const std::string large = Words(9 << 20, 4);
  const Fed allowed = Feed(Compress(large, 1, 24), 1 << 16, 24);
  EXPECT_TRUE(allowed.ok && allowed.complete) << allowed.error;
  EXPECT_TRUE(allowed.out == large);
}

TEST(ZstdDecoder, ASinkThatRefusesStopsIt) {
  const std::string input = Compress(Words(500000, 5), 3);
  ZstdDecoder decoder;
  size_t calls = 0;
  EXPECT_FALSE(decoder.Feed(input.data(), input.size(), [&](const char*, size_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
  EXPECT_FALSE(decoder.Error().empty());
  EXPECT_FALSE(decoder.Feed(input.data(), 1, [](const char*, size_t) { return true; }));
  EXPECT_FALSE(decoder.Complete());
}

}  // namespace
}  // namespace velquin
