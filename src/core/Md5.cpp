#include "core/Md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

namespace velquin {
namespace {

// Large reads keep the number of system calls small next to the hashing itself.
constexpr size_t kReadBufferSize = 256 * 1024;

// The four auxiliary functions of the RFC, arranged so that b, the value computed by the
// step just before, enters as late as possible: each step waits for the previous one, and
// the work that does not need b can run meanwhile. F picks c or d by b. G picks b or c by d;
// its two halves share no bit, so they can be added one after the other instead of or-ed.
// H and I are as defined.
inline uint32_t F(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t G(uint32_t b, uint32_t c, uint32_t d) { return (c & ~d) + (b & d); }
inline uint32_t H(uint32_t b, uint32_t c, uint32_t d) { return (c ^ d) ^ b; }
inline uint32_t I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// One of the 64 operations: a = b + ((a + f(b, c, d) + word + constant) <<< shift), with the
// sum taken in the order that leaves f, which waits for b, to the end. The constants are the
// integer parts of 2^32 * |sin(i)| for i = 1..64.
#define VELQUIN_MD5_STEP(f, a, b, c, d, word, shift, constant) \
  a = b + std::rotl(static_cast<uint32_t>(a + ((word) + (constant)) + f(b, c, d)), shift)

void EncodeLittleEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void Md5::Reset() {
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  m_byteCount = 0;
  m_buffered = 0;
  std::memset(m_digest, 0, sizeof(m_digest));
  m_finalized = false;
}

// Whole blocks are read straight from the caller's memory; the state stays in locals so that
// the compiler can keep it in registers through all 64 steps.
void Md5::ProcessBlocks(const uint8_t* data, size_t blockCount) {
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (; blockCount > 0; --blockCount, data += 64) {
    uint32_t x[16];
    // The message words are little-endian; memcpy is the aliasing-safe unaligned load.
    std::memcpy(x, data, sizeof(x));
    if constexpr (std::endian::native == std::endian::big) {
      for (uint32_t& w : x) w = __builtin_bswap32(w);
    }
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // Round 1: x in order.
    VELQUIN_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    VELQUIN_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    VELQUIN_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    VELQUIN_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    VELQUIN_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    VELQUIN_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    VELQUIN_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    VELQUIN_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    VELQUIN_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    VELQUIN_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    VELQUIN_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    VELQUIN_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    VELQUIN_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    VELQUIN_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    VELQUIN_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    VELQUIN_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);
    // Round 2: x[(1 + 5i) mod 16].
    VELQUIN_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    VELQUIN_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    VELQUIN_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    VELQUIN_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    VELQUIN_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    VELQUIN_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    VELQUIN_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    VELQUIN_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    VELQUIN_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    VELQUIN_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    VELQUIN_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    VELQUIN_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    VELQUIN_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    VELQUIN_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    VELQUIN_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    VELQUIN_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);
    // Round 3: x[(5 + 3i) mod 16].
    VELQUIN_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    VELQUIN_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    VELQUIN_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    VELQUIN_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    VELQUIN_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    VELQUIN_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    VELQUIN_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    VELQUIN_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    VELQUIN_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    VELQUIN_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    VELQUIN_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    VELQUIN_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    VELQUIN_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    VELQUIN_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    VELQUIN_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    VELQUIN_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);
    // Round 4: x[7i mod 16].
    VELQUIN_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    VELQUIN_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    VELQUIN_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    VELQUIN_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    VELQUIN_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    VELQUIN_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    VELQUIN_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    VELQUIN_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    VELQUIN_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    VELQUIN_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    VELQUIN_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    VELQUIN_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    VELQUIN_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    VELQUIN_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    VELQUIN_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    VELQUIN_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  m_state[0] = a;
  m_state[1] = b;
  m_state[2] = c;
  m_state[3] = d;
}

#undef VELQUIN_MD5_STEP

void Md5::Update(const void* data, size_t size) {
  if (m_finalized || size == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  m_byteCount += size;
  if (m_buffered > 0) {
    const size_t take = std::min(size, sizeof(m_buffer) - m_buffered);
    std::memcpy(m_buffer + m_buffered, bytes, take);
    m_buffered += take;
    bytes += take;
    size -= take;
    if (m_buffered < sizeof(m_buffer)) return;
    ProcessBlocks(m_buffer, 1);
    m_buffered = 0;
  }
  const size_t blocks = size / 64;
  if (blocks > 0) {
    ProcessBlocks(bytes, blocks);
    bytes += blocks * 64;
    size -= blocks * 64;
  }
  if (size > 0) {
    std::memcpy(m_buffer, bytes, size);
    m_buffered = size;
  }
}

bool Md5::Update(FILE* file) {
  if (m_finalized) return true;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferSize);
  size_t got;
  while ((got = std::fread(buffer.get(), 1, kReadBufferSize, file)) > 0) Update(buffer.get(), got);
  return std::ferror(file) == 0;
}

void Md5::Finalize() {
  if (m_finalized) return;
  const uint64_t bitCount = m_byteCount * 8;
  // A single 1 bit, zeros up to 56 bytes into a block, then the length in bits.
  uint8_t padding[64] = {0x80};
  const size_t padLength = (m_buffered < 56 ? 56 : 120) - m_buffered;
  Update(padding, padLength);
  uint8_t length[8];
  EncodeLittleEndian(length, bitCount, 8);
  Update(length, sizeof(length));
  for (int i = 0; i < 4; ++i) EncodeLittleEndian(m_digest + 4 * i, m_state[i], 4);
  m_finalized = true;
}

std::string Md5::HexDigest() {
  Finalize();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kDigits[m_digest[i] >> 4];
    hex[2 * i + 1] = kDigits[m_digest[i] & 0x0f];
  }
  return hex;
}

std::string GetFileMd5(const std::string& path) {
  return GetFileMd5At(AT_FDCWD, path.c_str(), true);
}

std::string GetFileMd5At(int dir, const char* name, bool followLink) {
  // Non-blocking, so that a FIFO placed where a file is expected cannot stall the open; only
  // regular files are read at all (a directory or a device has no digest to compare).
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW);
  const int fd = ::openat(dir, name, flags);
  if (fd < 0) return {};
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return {};
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferSize);
  Md5 md5;
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kReadBufferSize);
    if (got > 0) {
      md5.Update(buffer.get(), static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      // A digest of part of the file would only look like a wrong file; say "unreadable".
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return {};
  return md5.HexDigest();
}

}  // namespace velquin
