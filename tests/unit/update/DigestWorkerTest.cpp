// The digest threads: what they hash must be exactly what was added, in order, per download,
// however the bytes are cut, however many downloads feed them at once, and whichever digests a
// download asks for: the MD5 lane alone, the SHA-256 lane alone, or both.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/Digest.h"
#include "update/DigestWorker.h"

namespace velquin {
namespace {

using Digests = DigestWorker::Digests;

std::string Md5Of(Digests digests, const std::string& bytes) {
  return digests == Digests::Sha256 ? std::string() : test::Md5HexOfBytes(bytes);
}
std::string Sha256Of(Digests digests, const std::string& bytes) {
  return digests == Digests::Md5 ? std::string() : test::Sha256HexOfBytes(bytes);
}

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return bytes;
}

TEST(DigestWorker, EachJobHashesExactlyItsOwnBytesInOrder) {
  const struct {
    const char* name;
    size_t budget;  // bytes that may wait; small ones make producers wait for the hasher
    size_t chunk;
    size_t size;
    int producers;
  } cases[] = {
      {"Empty", 1 << 20, 1000, 0, 1},
      {"OneByteChunks", 1 << 20, 1, 300, 2},
      {"ChunksAcrossBlocks", 1 << 20, 63, 100000, 3},
      {"TinyBudget", 10, 7, 20000, 4},
      {"ChunkLargerThanBudget", 100, 4096, 200000, 2},
  };
  // Mixed, the producers ask in turn for each kind: downloads of every kind share the lanes
  // and the budget, and a chunk's bytes must stay until each lane its job uses has read them.
  for (const bool mixed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mixed ? " mixed" : " MD5 only"));
      const auto digestsOf = [mixed](size_t p) {
        constexpr Digests kKinds[] = {Digests::Both, Digests::Sha256, Digests::Md5};
        return mixed ? kKinds[p % 3] : Digests::Md5;
      };
      DigestWorker worker(c.budget);
      std::vector<std::string> expected(static_cast<size_t>(c.producers));
      std::vector<std::string> gotMd5(expected.size());
      std::vector<std::string> gotSha256(expected.size());
      std::vector<std::thread> producers;
      for (int p = 0; p < c.producers; ++p) {
        expected[static_cast<size_t>(p)] = Pattern(c.size + static_cast<size_t>(p), static_cast<unsigned>(p));
        producers.emplace_back([&, p] {
          const auto i = static_cast<size_t>(p);
          const std::string& bytes = expected[i];
          auto job = worker.NewJob(digestsOf(i));
          for (size_t at = 0; at < bytes.size(); at += c.chunk) {
            worker.Add(job, bytes.data() + at, std::min(c.chunk, bytes.size() - at));
          }
          worker.Finish(job);
          gotMd5[i] = job->Wait();
          gotSha256[i] = job->Sha256Hex();
        });
      }
      for (auto& t : producers) t.join();
      for (size_t p = 0; p < expected.size(); ++p) {
        EXPECT_EQ(gotMd5[p], Md5Of(digestsOf(p), expected[p])) << p;
        EXPECT_EQ(gotSha256[p], Sha256Of(digestsOf(p), expected[p])) << p;
      }
    }
  }
}

TEST(DigestWorker, EndingWithUnfinishedJobsNeitherHangsNorHashesOnForThem) {
  for (const Digests digests : {Digests::Md5, Digests::Sha256, Digests::Both}) {
    SCOPED_TRACE(static_cast<int>(digests));
    std::shared_ptr<DigestWorker::Job> unfinished;
    {
      DigestWorker worker(64);
      unfinished = worker.NewJob(digests);
      const std::string bytes = Pattern(200000, 1);  // beyond what is hashed inline
      worker.Add(unfinished, bytes.data(), bytes.size());
      auto finished = worker.NewJob(digests);
      const std::string more = Pattern(100000, 2);
      worker.Add(finished, more.data(), more.size());
      worker.Finish(finished);
      EXPECT_EQ(finished->Wait(), Md5Of(digests, more));
      EXPECT_EQ(finished->Sha256Hex(), Sha256Of(digests, more));
    }
    // The worker is gone; the job it never finished is simply dropped with it.
    EXPECT_EQ(unfinished.use_count(), 1);
  }
}

}  // namespace
}  // namespace velquin
