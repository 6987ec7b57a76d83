// The few primitives the key and signature files need, each one call into OpenSSL's crypto
// library (and libgcrypt for the 256-bit BLAKE2b): Ed25519, BLAKE2b, scrypt, random bytes and
// wiping. Any thread: plain functions; every result of the libraries is checked and reported as
// false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velquin::trust {

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

bool Blake2b512(std::string_view data, std::array<uint8_t, 64>& digest);
bool Blake2b256(std::string_view data, std::array<uint8_t, 32>& digest);

// A new key pair from the system's random source.
bool Ed25519Generate(Ed25519Seed& seed, Ed25519Public& publicKey);
// The public key that belongs to the seed.
bool Ed25519PublicOf(const Ed25519Seed& seed, Ed25519Public& publicKey);
bool Ed25519Sign(const Ed25519Seed& seed, std::string_view message, Ed25519Signature& signature);
// True only when the signature is valid; a malformed key or any library failure is false.
bool Ed25519Verify(const Ed25519Public& publicKey, std::string_view message,
                   const Ed25519Signature& signature);

bool RandomBytes(uint8_t* data, size_t size);

// scrypt with cost N = 2^nLog2, block size r and parallelism p, filling out entirely.
bool Scrypt(std::string_view password, const uint8_t* salt, size_t saltSize, unsigned nLog2,
            uint32_t r, uint32_t p, uint8_t* out, size_t outSize);

// Overwrites memory in a way the compiler cannot leave out.
void Wipe(void* data, size_t size);

// Bytes viewed as the string_view the functions above take.
inline std::string_view AsView(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velquin::trust
