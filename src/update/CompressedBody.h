// The compressed copy of one file (name + ".zst") while it downloads: decompressed as its bytes
// arrive, with the checks that belong to the copy itself: no more bytes than the listed zsize,
// a valid zstd frame that ends with the body, and, in a signed manifest, the listed zsha256.
// The decompressed bytes go on to the download, which writes and verifies them as it does a
// plain file's. Transfer thread only (the download's own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ZstdDecoder.h"
#include "trust/Sha256.h"

namespace velquin {

class CompressedBody {
 public:
  // zsha256: the listed SHA-256 of the copy, any letter case; empty: not checked.
  CompressedBody(uint64_t zsize, const std::string& zsha256);

  // Takes the copy's bytes as they arrive and passes what they decompress to to the sink.
  // False when the transfer is to stop: the copy is bad (Bad() then says so) or the sink
  // refused the bytes.
  bool Add(const char* data, size_t size, const ZstdDecoder::Sink& sink);
  // The copy itself failed while it arrived (too long, or not zstd data).
  bool Bad() const { return !m_problem.empty(); }
  // Once the transfer has ended: why the copy is not the one listed, in a few words; empty
  // when it is whole (its frame ended with the body) and its SHA-256 is the listed one.
  std::string Problem();
  // The copy's bytes so far, as they came over the network.
  uint64_t Received() const { return m_received; }

 private:
  ZstdDecoder m_decoder;
  std::unique_ptr<trust::Sha256> m_sha256;  // only when a zsha256 is listed
  const uint64_t m_zsize;
  const std::string m_zsha256;  // lower case
  uint64_t m_received = 0;
  std::string m_problem;
};

}  // namespace velquin
