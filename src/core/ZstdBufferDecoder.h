// Decompresses one zstd stream, as its bytes arrive, straight into a buffer the caller holds
// for the whole result (the mapped temporary file of a download), optionally with a
// reference: the older file a patch was made from ("patch-from"), read where it lies. The
// decoder keeps no window of its own, since the output it already wrote is the window, so its
// memory stays small whatever window the stream asks for. A stream that would produce more
// than the buffer holds fails. A bus error while the output is written or the reference read
// (its file shrank under the mapping) fails the decoding instead of the process, and the
// error says which of the two it was. The decoding runs under the bus-error guard
// (platform/MappedFile.h), which holds only because libzstd's decoding keeps no object with a
// destructor, lock or allocation of its own between the guard and the reads: the decoder
// context is made before and freed after, outside it. One thread at a time per decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Expected.h"

struct ZSTD_DCtx_s;

namespace velquin {

class MappedFile;

class ZstdBufferDecoder {
 public:
  // The window a patch of a large file needs: what `zstd --long=31 --patch-from` may write.
  static constexpr int kPatchMaxWindowLog = 31;

  // out: the buffer for the whole output, `capacity` bytes; it and the reference must stay in
  // place, unchanged, for the decoder's life. reference: null (and 0) for a plain stream.
  // maxWindowLog: frames that ask for a larger window are refused.
  ZstdBufferDecoder(char* out, size_t capacity, const char* reference, size_t referenceSize,
                    int maxWindowLog);
  // The same over mappings: the output mapped writable, and the reference used whenever its
  // mapping is valid, also when it maps no bytes (an empty older file is still the one the
  // patch was made against); an invalid reference mapping: a plain stream.
  ZstdBufferDecoder(const MappedFile& out, const MappedFile& reference, int maxWindowLog);
  ~ZstdBufferDecoder();
  ZstdBufferDecoder(const ZstdBufferDecoder&) = delete;
  ZstdBufferDecoder& operator=(const ZstdBufferDecoder&) = delete;

  // Decompresses the bytes into the buffer after what is there. False when the data is no
  // zstd data, is corrupt, needs too large a window, produces more than the buffer holds,
  // continues after the end of a stream with a reference, the output or the reference
  // faulted, or the decoder could not be made; Error() says why, and every later call fails too.
  bool Feed(const char* data, size_t size);
  // True when the data fed so far ends exactly at the end of a frame: data cut short is not
  // complete. False after a failure, or when nothing was fed.
  bool Complete() const { return m_error.empty() && m_fed && m_frameEnded; }
  const std::string& Error() const { return m_error; }
  // The bytes written to the buffer so far (from its start).
  size_t Produced() const { return m_produced; }

 private:
  ZSTD_DCtx_s* m_ctx = nullptr;
  char* const m_out;
  const size_t m_capacity;
  const char* const m_reference;
  const size_t m_referenceSize;
  const bool m_withReference;
  size_t m_produced = 0;
  std::string m_error;
  bool m_fed = false;
  bool m_frameEnded = false;
};

// One whole zstd frame held in memory, decoded into a string of exactly the content size its
// header declares, against `reference` as its prefix when not null (a frame made with the
// reference as `zstd --patch-from` makes it; an empty view that is not null is an empty
// reference). Refused: a frame whose header declares no size or more than `limit` bytes
// (checked before anything is allocated, so a small hostile frame cannot claim the memory),
// data that is not exactly one frame, a window beyond kPatchMaxWindowLog, and output that
// differs from the declared size. Any thread.
Expected<std::string> DecodeWholeFrame(std::string_view frame, const char* reference,
                                       size_t referenceSize, size_t limit);

}  // namespace velquin
