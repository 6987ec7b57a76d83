// The MD5 message digest of RFC 1321, used to tell whether an installed file already holds the
// bytes an update lists. Any thread: one object per caller; GetFileMd5 keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace velquin {

// Any thread, one object at a time: a digest in progress is not shared.
class Md5 {
 public:
  Md5() { Reset(); }

  // Starts a new digest; also makes a finalised object usable again.
  void Reset();
  // Adds bytes. Does nothing once the digest is finalised.
  void Update(const void* data, size_t size);
  // Adds everything from the stream's current position to its end. False when the stream
  // reported a read error (the bytes read before it are added); true after a finalised
  // digest, which reads nothing.
  bool Update(FILE* file);
  // Pads the message and computes the digest. Only the first call after Reset counts.
  void Finalize();
  // The digest as 32 lower-case hexadecimal digits, finalising first when that is still due.
  std::string HexDigest();
  // The 16 digest bytes; valid after Finalize.
  const uint8_t* Digest() const { return m_digest; }

 private:
  void ProcessBlocks(const uint8_t* data, size_t blockCount);

  uint32_t m_state[4];
  uint64_t m_byteCount;  // message length so far; the padding records it in bits
  uint8_t m_buffer[64];  // the start of a block that is not yet complete
  size_t m_buffered;
  uint8_t m_digest[16];
  bool m_finalized;
};

// The digest of a file's whole content as 32 lower-case hexadecimal digits; empty when the
// path does not name a regular file that can be opened and read to its end.
std::string GetFileMd5(const std::string& path);
// The same for the file `name` in the directory `dir` (a descriptor, or AT_FDCWD); without
// followLink a symbolic link in the file's place has no digest either.
std::string GetFileMd5At(int dir, const char* name, bool followLink);

}  // namespace velquin
