#include "publish/Probe.h"

#include <fcntl.h>
#include <unistd.h>

// The stable input buffer is only declared under this name; the library is the one the tool is
// built against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <memory>
#include <vector>

#include "platform/BeneathDirectory.h"
#include "publish/Handles.h"

namespace velquin::publish {
namespace {

// Sixteen samples of 64 KiB: a megabyte read and compressed, whatever the file's size; spread
// evenly, so a file compressible in one part only still shows it.
constexpr uint64_t kSamples = 16;
constexpr size_t kSampleBytes = 64 << 10;

// Pays off: at least a fiftieth smaller. The copy must save a tenth at the level asked and the
// patch must beat it or the file; level 1 saving less than a fiftieth leaves neither in reach.
bool Shrinks(uint64_t made, uint64_t from) { return made < from - from / 50; }

}  // namespace

bool CopyCanPay(const std::string& path, uint64_t size) {
  if (size <= kProbeFrom) return true;
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!fd.Valid() || !ctx) return true;
  std::vector<char> sample(kSampleBytes);
  std::vector<char> out(ZSTD_compressBound(kSampleBytes));
  uint64_t read = 0;
  uint64_t made = 0;
  for (uint64_t i = 0; i < kSamples; ++i) {
    const uint64_t at = (size - kSampleBytes) / (kSamples - 1) * i;
    const ssize_t n = pread(fd.Get(), sample.data(), sample.size(), static_cast<off_t>(at));
    if (n <= 0) return true;
    const size_t z = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), sample.data(),
                                       static_cast<size_t>(n), 1);
    if (ZSTD_isError(z)) return true;
    read += static_cast<uint64_t>(n);
    made += z;
  }
  return Shrinks(made, read);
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
