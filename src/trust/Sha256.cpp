/*
 * Computes SHA-256 digests piece by piece through an OpenSSL context, and digests whole files by
 * feeding them in 1 MiB blocks. A failure at any step is remembered in m_ok, so callers check only
 * the final string. After HexDigest an object needs Reset before its next digest.
 */
#include "trust/Sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velquin::trust {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) { Reset(); }

Sha256::~Sha256() = default;

void Sha256::Reset() {
  m_finalized = false;
  // The only place that sets m_ok to true again; a context that could not be allocated leaves it
  // false, which keeps the other methods from using the null pointer.
  m_ok = m_context->ctx && EVP_DigestInit_ex2(m_context->ctx.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256::Update(const void* data, size_t size) {
  if (!m_ok || m_finalized || size == 0) return;
  m_ok = EVP_DigestUpdate(m_context->ctx.get(), data, size) == 1;
}

std::string Sha256::HexDigest() {
  if (!m_ok) return {};
  m_finalized = true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(m_context->ctx.get(), digest, &size) != 1 || size != 32) {
    m_ok = false;
    return {};
  }
  m_ok = false;  // the context is spent: only Reset makes it usable again
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

std::string Sha256HexOfFile(const std::string& path, std::string* why) {
  auto fail = [&](const char* what) {
    if (why != nullptr) *why = std::string(what) + " " + path + ": " + std::strerror(errno);
    return std::string();
  };
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail("cannot open");
  Sha256 sha;
  std::vector<char> block(1 << 20);
  size_t n = 0;
  while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) sha.Update(block.data(), n);
  // fread returns 0 both at the end and on an error, so the stream is asked which it was while
  // still open. An empty file is no error and gives the digest of no bytes.
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) return fail("cannot read");
  std::string digest = sha.HexDigest();
  if (digest.empty() && why != nullptr) *why = "cannot compute SHA-256 of " + path;
  return digest;
}

}  // namespace velquin::trust
