#include "core/ZstdDecoder.h"

#include <zstd.h>

namespace velquin {

ZstdDecoder::ZstdDecoder(int maxWindowLog) : m_ctx(ZSTD_createDCtx()) {
  if (m_ctx == nullptr) {
    m_error = "the zstd decoder could not be made";
    return;
  }
  const size_t set = ZSTD_DCtx_setParameter(m_ctx, ZSTD_d_windowLogMax, maxWindowLog);
  if (ZSTD_isError(set)) {
    m_error = std::string("the zstd decoder refused its window cap: ") + ZSTD_getErrorName(set);
    return;
  }
  m_out.resize(ZSTD_DStreamOutSize());
}

ZstdDecoder::~ZstdDecoder() { ZSTD_freeDCtx(m_ctx); }

bool ZstdDecoder::Feed(const char* data, size_t size, const Sink& sink) {
  if (!m_error.empty()) return false;
  if (size == 0) return true;
  m_fed = true;
  ZSTD_inBuffer in{data, size, 0};
  // Until the input is used up and no output is pending: a call that fills the whole output
  // buffer may hold more to give out even with no input left.
  for (;;) {
    ZSTD_outBuffer out{m_out.data(), m_out.size(), 0};
    const size_t hint = ZSTD_decompressStream(m_ctx, &out, &in);
    if (ZSTD_isError(hint)) {
      m_error = std::string("not a valid zstd frame: ") + ZSTD_getErrorName(hint);
      return false;
    }
    // 0: a frame ended and everything it holds was given out.
    m_frameEnded = hint == 0;
    if (out.pos > 0) {
      m_produced += out.pos;
      if (!sink(m_out.data(), out.pos)) {
        m_error = "the decompressed bytes were refused";
        return false;
      }
    }
    // A frame that ended has given out all it holds; otherwise output left in the decoder
    // shows as a full buffer.
    if (in.pos == in.size && (m_frameEnded || out.pos < out.size)) return true;
  }
}

}  // namespace velquin
