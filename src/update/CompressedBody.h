// A zstd body that rebuilds one file while it downloads: the file's compressed copy
// (name + ".zst") or a patch made against the installed file (name + "." + from + ".zpatch").
// It is decompressed as its bytes arrive straight into the temporary file, mapped at the
// listed size (ZstdBufferDecoder: no window held in memory), with the checks that belong to
// the body itself: no more bytes than listed, a valid zstd frame that ends with the body, and
// the listed digests of the body (a patch's MD5; the SHA-256 a signed manifest lists). It maps
// the files it decodes between (Begin) and hands the rebuilt bytes, read back from the mapped
// file, to the download's digest (DigestRebuilt), which verifies them as a plain file's.
// Transfer thread only (the download's own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Md5.h"
#include "core/ZstdBufferDecoder.h"
#include "platform/Expected.h"
#include "platform/MappedFile.h"
#include "trust/Sha256.h"
#include "update/DigestWorker.h"

namespace velquin {

class CompressedBody {
 public:
  // size: the listed size of the body. md5, sha256: its listed digests, any letter case;
  // empty: not checked.
  CompressedBody(uint64_t size, const std::string& md5, const std::string& sha256);
  ~CompressedBody();

  // True once Begin succeeded.
  bool Begun() const { return m_decoder != nullptr; }
  // Before the first bytes: maps the temporary file `out` (open for reading and writing) at
  // the file's listed `size`, where the file is rebuilt in place, and, for a patch, the
  // installed file `referenceLeaf` in `dir` read-only as what the patch was made against
  // (reached through no link, and only a regular file); a copy has no reference (null). The
  // body keeps the mappings until Release. On failure the problem: when the disk cannot take
  // the file's size (error ENOSPC or EDQUOT) the body is not at fault and stays good;
  // otherwise the body cannot be used here and Bad() says why (the plain file still may be).
  Expected<void> Begin(int out, uint64_t size, int dir, const std::string* referenceLeaf);
  // Bytes [offset, offset + size) of the output rebuilt so far (from Begin until Release;
  // within Produced()), copied out of the mapping under the bus-error guard into a buffer of
  // the body's, valid until the next call. A problem when the file shrank under the mapping.
  Expected<std::string_view> ReadOutput(uint64_t offset, size_t size);
  // Once the transfer has ended: unmaps both files (the rebuilt bytes stay in the file).
  void Release();
  // Takes the body's bytes as they arrive and decompresses them into the file. False when the
  // body is bad (Bad() then says so) and the transfer is to stop.
  bool Add(const char* data, size_t size);
  // The body cannot be used, for a reason found outside it (its reference could not be read).
  void Fail(std::string problem) { m_problem = std::move(problem); }
  // The transfer starts over from the first byte: everything so far is forgotten, and the
  // output is written again from its start (the mappings stay).
  void Restart();
  // The body itself failed while it arrived (too long, not zstd data, too much output).
  bool Bad() const { return !m_problem.empty(); }
  // Once the transfer has ended: why the body is not the one listed, in a few words; empty
  // when it is whole (its frame ended with the body) and its digests are the listed ones.
  std::string Problem();
  // The bytes of the file rebuilt so far, from the start of the output.
  size_t Produced() const { return m_decoder ? m_decoder->Produced() : 0; }
  // True when bytes were rebuilt that the digest has not had yet.
  bool HasUndigested() const { return Begun() && m_digested < Produced(); }
  // Hands the bytes rebuilt since the last call to `job`, read back from the mapped file, in
  // pieces the size of a plain download's, each copied out under the bus-error guard
  // (ReadOutput); returns the bytes rebuilt so far, or the problem when the file shrank under
  // its mapping (the body has then failed).
  Expected<uint64_t> DigestRebuilt(DigestWorker& digester,
                                   const std::shared_ptr<DigestWorker::Job>& job);

 private:
  void NewDecoder();
  uint64_t m_digested = 0;  // the output's bytes handed to the digest

  MappedFile m_out;
  MappedFile m_reference;
  int m_maxWindowLog = 0;
  std::unique_ptr<ZstdBufferDecoder> m_decoder;  // from Begin; refers to both mappings
  Md5 m_md5;                                // only used when an MD5 is listed
  std::unique_ptr<trust::Sha256> m_sha256;  // only when a SHA-256 is listed
  const uint64_t m_size;
  const std::string m_md5Listed;     // lower case
  const std::string m_sha256Listed;  // lower case
  uint64_t m_received = 0;
  std::string m_problem;
  std::vector<char> m_readBuffer;  // ReadOutput's
};

}  // namespace velquin
