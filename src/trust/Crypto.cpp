/*
 * Wraps OpenSSL and libgcrypt calls in plain functions that fill the caller's buffers and, except
 * for the wipe, report success as a bool. The 256-bit BLAKE2b comes from libgcrypt, behind a
 * one-time setup whose result is the one state kept here; everything else goes to OpenSSL. Key and
 * context objects are built per call and freed by their smart pointers on every return path. After
 * false an output may already be partly filled, so callers must not use it.
 */
#include "trust/Crypto.h"

#include <gcrypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace velquin::trust {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

Pkey PrivateKey(const Ed25519Seed& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// libgcrypt wants its version check before first use; done once for the whole process.
bool GcryptReady() {
  // C++ runs this initialiser once even when threads race to it. A failure is remembered too:
  // every later call then returns false.
  static const bool ready = [] {
    if (gcry_check_version(nullptr) == nullptr) return false;
    // Other code in the process may have finished libgcrypt's setup already; its settings are then
    // left alone.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // Only the hash is used: no secure memory pool is needed.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    // gcry_md_hash_buffer returns no error and is not told the buffer's size, so the algorithm and
    // its 32-byte digest are checked here, before any hashing.
    return gcry_md_test_algo(GCRY_MD_BLAKE2B_256) == 0 &&
           gcry_md_get_algo_dlen(GCRY_MD_BLAKE2B_256) == 32;
  }();
  return ready;
}

}  // namespace

bool Blake2b512(std::string_view data, std::array<uint8_t, 64>& digest) {
  const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
  const MdCtx ctx(EVP_MD_CTX_new());
  unsigned int size = 0;
  return md && ctx && EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1 && size == digest.size();
}

bool Blake2b256(std::string_view data, std::array<uint8_t, 32>& digest) {
  if (!GcryptReady()) return false;
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_256, digest.data(), data.data(), data.size());
  return true;
}

bool Ed25519Generate(Ed25519Seed& seed, Ed25519Public& publicKey) {
  return RandomBytes(seed.data(), seed.size()) && Ed25519PublicOf(seed, publicKey);
}

bool Ed25519PublicOf(const Ed25519Seed& seed, Ed25519Public& publicKey) {
  const Pkey key = PrivateKey(seed);
  // Goes in as the buffer's capacity and comes back as the bytes written, hence the comparison
  // below.
  size_t size = publicKey.size();
  return key && EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &size) == 1 &&
         size == publicKey.size();
}

bool Ed25519Sign(const Ed25519Seed& seed, std::string_view message, Ed25519Signature& signature) {
  const Pkey key = PrivateKey(seed);
  const MdCtx ctx(EVP_MD_CTX_new());
  size_t size = signature.size();
  // Ed25519 hashes inside the signature scheme, so no digest is named.
  return key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestSign(ctx.get(), signature.data(), &size, Bytes(message), message.size()) == 1 &&
         size == signature.size();
}

bool Ed25519Verify(const Ed25519Public& publicKey, std::string_view message,
                   const Ed25519Signature& signature) {
  const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(),
                                             publicKey.size()));
  const MdCtx ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors; comparing with 1 keeps a negative result from counting as true.
  return key && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), Bytes(message),
                          message.size()) == 1;
}

bool RandomBytes(uint8_t* data, size_t size) {
  // RAND_bytes takes an int, so a larger size is refused before the cast could change it.
  return size <= INT32_MAX && RAND_bytes(data, static_cast<int>(size)) == 1;
}

bool Scrypt(std::string_view password, const uint8_t* salt, size_t saltSize, unsigned nLog2,
            uint32_t r, uint32_t p, uint8_t* out, size_t outSize) {
  if (nLog2 == 0 || nLog2 > 62 || r == 0 || p == 0) return false;
  // The cost is given as a power of two: nLog2 = 15 makes n 32768.
  const uint64_t n = uint64_t{1} << nLog2;
  // OpenSSL refuses a derivation needing more memory than this allows: the working area of
  // 128 * r * (N + 2) bytes plus the p blocks of 128 * r, with room for its own rounding.
  const uint64_t maxMemory = 128 * uint64_t{r} * (n + 2) + 128 * uint64_t{r} * p + (1 << 20);
  return EVP_PBE_scrypt(password.data(), password.size(), salt, saltSize, n, r, p, maxMemory, out,
                        outSize) == 1;
}

// Unlike a plain memset, OPENSSL_cleanse is not optimised away when the buffer is never read
// again.
void Wipe(void* data, size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace velquin::trust
