// SHA-256 through OpenSSL, for the digests a signed manifest lists. Sha256: any thread, one
// object per thread (a digest in progress is not shared); Sha256HexOfFile keeps no state.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace velquin::trust {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // Finalises: 64 lower-case hexadecimal digits, or empty when the crypto library failed at
  // any step since the last Reset. Further Updates are ignored until Reset.
  std::string HexDigest();
  // Starts a new digest.
  void Reset();

 private:
  struct Context;
  std::unique_ptr<Context> m_context;
  bool m_ok = false;
  bool m_finalized = false;
};

// The digest of a file's whole content; empty with *why (may be null) when the file cannot be
// opened or read to its end.
std::string Sha256HexOfFile(const std::string& path, std::string* why);

}  // namespace velquin::trust
