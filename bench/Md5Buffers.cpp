// Our Md5 class against OpenSSL's MD5 on buffers in memory, from one block to a megabyte: the
// digest alone, without reading files. Each iteration is a whole digest (start, add, finish).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "core/Md5.h"

namespace {

// Pseudo-random bytes from a linear congruential generator with a fixed seed, so both benchmarks
// digest the same data in every run. The 32-bit unsigned arithmetic wraps, which the generator
// relies on.
std::vector<uint8_t> Message(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 12345;
  for (uint8_t& byte : data) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the lowest
    // one merely alternates.
    byte = static_cast<uint8_t>(x >> 16);
  }
  return data;
}

void BM_VelquinMd5(benchmark::State& state) {
  const std::vector<uint8_t> data = Message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    velquin::Md5 md5;
    md5.Update(data.data(), data.size());
    md5.Finalize();
    // Reading the digest keeps the optimizer from dropping the work.
    benchmark::DoNotOptimize(md5.Digest()[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_OpenSslMd5(benchmark::State& state) {
  const std::vector<uint8_t> data = Message(static_cast<size_t>(state.range(0)));
  // Fetched and allocated once, outside the timed loop, so that looking up the algorithm is not
  // measured.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md5 == nullptr || ctx == nullptr) {
    state.SkipWithError("OpenSSL offers no MD5");
  } else {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
      EVP_DigestInit_ex(ctx, md5, nullptr);
      EVP_DigestUpdate(ctx, data.data(), data.size());
      EVP_DigestFinal_ex(ctx, digest, &length);
      benchmark::DoNotOptimize(digest[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
  }
  // Both calls accept null, so the skipped case ends here too.
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md5);
}

// 64 bytes fill one MD5 block, but the padding adds a second, so this size shows the fixed cost
// most.
BENCHMARK(BM_VelquinMd5)->Arg(64)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
