#include "publish/Probe.h"

// The stable input buffer is only declared under this name; the library is the one the tool is
// built against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "publish/Handles.h"

namespace velquin::publish {
namespace {

// The copy's probe reads the file in pieces and stops as soon as this much shows that it
// compresses: a compressible file costs a few milliseconds, a random one one level-1 pass.
constexpr uint64_t kEnoughToTell = 8ull << 20;
constexpr size_t kPiece = 1 << 20;

// Pays off: at least a fiftieth smaller. The copy must save a tenth at the level asked and the
// patch must beat it or the file; level 1 saving less than a fiftieth leaves neither in reach.
bool Shrinks(uint64_t made, uint64_t from) { return made < from - from / 50; }

}  // namespace

bool CopyCanPay(const std::string& path, uint64_t size, int level) {
  if (size <= kProbeFrom) return true;
  std::unique_ptr<FILE, FileClose> in(std::fopen(path.c_str(), "rb"));
  std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!in || !ctx) return true;
  // Level 1 over the window the copy itself will have: repeats a whole window apart count, as
  // they will for the copy.
  const int windowLog = static_cast<int>(ZSTD_getCParams(level, size, 0).windowLog);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, windowLog))) {
    return true;
  }
  std::vector<char> piece(kPiece);
  std::vector<char> out(ZSTD_compressBound(kPiece));
  uint64_t read = 0;
  uint64_t made = 0;
  for (;;) {
    const size_t n = std::fread(piece.data(), 1, piece.size(), in.get());
    if (n == 0) break;
    ZSTD_inBuffer source{piece.data(), n, 0};
    // Flushed after every piece, so what was made so far is counted, not held back.
    for (;;) {
      ZSTD_outBuffer sink{out.data(), out.size(), 0};
      const size_t left = ZSTD_compressStream2(ctx.get(), &sink, &source, ZSTD_e_flush);
      if (ZSTD_isError(left)) return true;
      made += sink.pos;
      if (left == 0 && source.pos == source.size) break;
    }
    read += n;
    if (read >= kEnoughToTell && Shrinks(made, read)) return true;
  }
  return read == 0 || Shrinks(made, read);
}

bool PatchCanPay(std::string_view oldBytes, std::string_view newBytes, int windowLog) {
  if (newBytes.size() <= kProbeFrom) return true;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!ctx) return true;
  // The frame is counted, not kept: a small buffer takes each piece of output in turn. The
  // input stays where it is (mapped) for the whole frame, so the encoder keeps no copy of it
  // in a buffer of the window's size.
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, 1}, std::pair{ZSTD_c_windowLog, windowLog},
        std::pair{ZSTD_c_enableLongDistanceMatching, 1}, std::pair{ZSTD_c_stableInBuffer, 1}}) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), parameter, value))) return true;
  }
  if (ZSTD_isError(ZSTD_CCtx_refPrefix(ctx.get(), oldBytes.data(), oldBytes.size()))) return true;
  std::vector<char> out(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{newBytes.data(), newBytes.size(), 0};
  uint64_t made = 0;
  for (;;) {
    ZSTD_outBuffer sink{out.data(), out.size(), 0};
    const size_t left = ZSTD_compressStream2(ctx.get(), &sink, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return true;
    made += sink.pos;
    if (left == 0) break;
  }
  return Shrinks(made, newBytes.size());
}

}  // namespace velquin::publish
