#include "core/ZstdBufferDecoder.h"

// ZSTD_d_stableOutBuffer is in the library's experimental section: a parameter value passed
// through the stable ZSTD_DCtx_setParameter, no experimental function.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "platform/MappedFile.h"

namespace velquin {

ZstdBufferDecoder::ZstdBufferDecoder(char* out, size_t capacity, const char* reference,
                                     size_t referenceSize, int maxWindowLog)
    : m_ctx(ZSTD_createDCtx()),
      m_out(out),
      m_capacity(capacity),
      m_reference(reference),
      m_referenceSize(referenceSize),
      m_withReference(reference != nullptr) {
  if (m_ctx == nullptr) {
    m_error = "the zstd decoder could not be made";
    return;
  }
  auto check = [&](size_t result, const char* what) {
    if (ZSTD_isError(result) && m_error.empty()) {
      m_error = std::string("the zstd decoder refused ") + what + ": " + ZSTD_getErrorName(result);
    }
  };
  check(ZSTD_DCtx_setParameter(m_ctx, ZSTD_d_windowLogMax, maxWindowLog), "its window cap");
  // The output buffer is the whole file and stays where it is between calls: the decoder
  // writes into it directly and keeps no window buffer of its own.
  check(ZSTD_DCtx_setParameter(m_ctx, ZSTD_d_stableOutBuffer, 1), "the stable output");
  // By reference, not copied: the older file is read where it is mapped.
  if (reference != nullptr) {
    check(ZSTD_DCtx_refPrefix(m_ctx, reference, referenceSize), "the reference");
  }
}

namespace {
// What an empty reference points at: libzstd takes a null prefix for none at all.
const char kNothing = 0;
}  // namespace

ZstdBufferDecoder::ZstdBufferDecoder(const MappedFile& out, const MappedFile& reference,
                                     int maxWindowLog)
    : ZstdBufferDecoder(out.Data(), out.Size(),
                        reference.Valid() ? (reference.Data() != nullptr ? reference.Data() : &kNothing)
                                          : nullptr,
                        reference.Size(), maxWindowLog) {}

ZstdBufferDecoder::~ZstdBufferDecoder() { ZSTD_freeDCtx(m_ctx); }

bool ZstdBufferDecoder::Feed(const char* data, size_t size) {
  if (!m_error.empty()) return false;
  if (size == 0) return true;
  // A reference serves one frame only: bytes after it would be a second frame without it.
  if (m_withReference && m_frameEnded) {
    m_error = "bytes follow the end of the zstd frame";
    return false;
  }
  m_fed = true;
  // The stable output demands the same buffer, position included, on every call.
  ZSTD_outBuffer out{m_out, m_capacity, m_produced};
  ZSTD_inBuffer in{data, size, 0};
  size_t hint = 0;
  bool stuck = false;
  // Guarded: libzstd's calls on the context and the buffers, nothing else (see the header).
  auto decode = [&] {
    while (in.pos < in.size) {
      const size_t inBefore = in.pos;
      const size_t outBefore = out.pos;
      hint = ZSTD_decompressStream(m_ctx, &out, &in);
      if (ZSTD_isError(hint)) break;
      m_produced = out.pos;
      m_frameEnded = hint == 0;
      if (m_frameEnded && m_withReference) break;
      // Input left that a call neither read nor wrote out: the output is full.
      stuck = in.pos == inBefore && out.pos == outBefore;
      if (stuck) break;
    }
  };
  if (const BusFault fault = GuardBusErrors(decode)) {
    // A file shrank under its mapping. The decoder's state is whatever the fault left of it:
    // it is never used again.
    const auto* at = static_cast<const char*>(fault.address);
    if (at >= m_out && at < m_out + m_capacity) {
      m_error = "the output file changed size while it was written";
    } else if (m_withReference && at >= m_reference && at < m_reference + m_referenceSize) {
      m_error = "the reference file changed size while it was read";
    } else {
      m_error = "a bus error while decoding";
    }
    return false;
  }
  if (ZSTD_isError(hint)) {
    const ZSTD_ErrorCode code = ZSTD_getErrorCode(hint);
    m_error = code == ZSTD_error_dstSize_tooSmall || code == ZSTD_error_noForwardProgress_destFull
                  ? "the zstd frame holds more than the listed size"
                  : std::string("not a valid zstd frame: ") + ZSTD_getErrorName(hint);
    return false;
  }
  if (in.pos < in.size) {
    m_error = stuck ? "the zstd frame holds more than the listed size"
                    : "bytes follow the end of the zstd frame";
    return false;
  }
  return true;
}

Expected<std::string> DecodeWholeFrame(std::string_view frame, const char* reference,
                                       size_t referenceSize, size_t limit) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Fail("not a zstd frame");
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return Fail("the zstd frame declares no content size");
  if (declared > limit) {
    return Fail("the zstd frame declares " + std::to_string(declared) + " bytes, more than " +
                std::to_string(limit));
  }
  const size_t whole = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(whole) || whole != frame.size()) {
    return Fail("the data is not exactly one zstd frame");
  }
  std::string out(static_cast<size_t>(declared), '\0');
  // The decoder writes at most the buffer's capacity; an empty result still needs a place.
  char spare = 0;
  ZstdBufferDecoder decoder(out.empty() ? &spare : out.data(), out.size(),
                            reference == nullptr ? nullptr
                                                 : (referenceSize == 0 ? &kNothing : reference),
                            referenceSize, ZstdBufferDecoder::kPatchMaxWindowLog);
  if (!decoder.Feed(frame.data(), frame.size())) return Fail(decoder.Error());
  if (!decoder.Complete() || decoder.Produced() != out.size()) {
    return Fail("the zstd frame gave " + std::to_string(decoder.Produced()) +
                " bytes, its header declares " + std::to_string(out.size()));
  }
  return out;
}

}  // namespace velquin
