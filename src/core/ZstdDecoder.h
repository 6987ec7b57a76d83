// Decompresses zstd data as it arrives, piece by piece, within bounded memory: the window the
// frames may ask for is capped, and the output goes out in pieces of one buffer. Used by the
// updater for a file's compressed copy while it downloads, and by the publishing tool to
// check the copies it made. One thread at a time per decoder (the one that feeds it).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct ZSTD_DCtx_s;

namespace velquin {

class ZstdDecoder {
 public:
  // What level 19 makes for a large file: 8 MiB. A frame that asks for a larger window is
  // refused instead of taking that much memory (a copy made with a longer window for patches
  // would pass a larger cap).
  static constexpr int kDefaultMaxWindowLog = 23;

  // Receives each piece of decompressed output; false stops the decoding (Feed returns false).
  using Sink = std::function<bool(const char* data, size_t size)>;

  explicit ZstdDecoder(int maxWindowLog = kDefaultMaxWindowLog);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Decompresses the bytes, handing every piece of output to the sink in order. False when the
  // data is no zstd data, is corrupt, needs too large a window, the sink refused a piece, or
  // the decoder could not be made; Error() says why, and every later call fails too.
  bool Feed(const char* data, size_t size, const Sink& sink);
  // True when the data fed so far ends exactly at the end of a frame, all its output given
  // out: data cut short is not complete. False after a failure, or when nothing was fed.
  bool Complete() const { return m_error.empty() && m_fed && m_frameEnded; }
  const std::string& Error() const { return m_error; }
  // The decompressed bytes given out so far.
  unsigned long long Produced() const { return m_produced; }

 private:
  ZSTD_DCtx_s* m_ctx = nullptr;
  std::vector<char> m_out;
  std::string m_error;
  unsigned long long m_produced = 0;
  bool m_fed = false;
  bool m_frameEnded = false;
};

}  // namespace velquin
