// The digest threads: what they hash must be exactly what was added, in order, per download,
// however the bytes are cut, however many downloads feed them at once, and whether a download
// needs the SHA-256 lane as well as the MD5 one.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/Digest.h"
#include "update/DigestWorker.h"

namespace velquin {
namespace {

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
  // With SHA-256, every other producer asks for it: downloads of both kinds share the MD5
  // lane and the budget, and a chunk's bytes must stay until both lanes have read them.
  for (const bool sha256 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sha256 ? " with SHA-256" : ""));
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
          auto job = worker.NewJob(sha256 && p % 2 == 0);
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
        EXPECT_EQ(gotMd5[p], test::Md5HexOfBytes(expected[p])) << p;
        EXPECT_EQ(gotSha256[p], sha256 && p % 2 == 0 ? test::Sha256HexOfBytes(expected[p]) : "") << p;
      }
    }
  }
}

TEST(DigestWorker, EndingWithUnfinishedJobsNeitherHangsNorHashesOnForThem) {
  for (const bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256 ? "with SHA-256" : "MD5 only");
    std::shared_ptr<DigestWorker::Job> unfinished;
    {
      DigestWorker worker(64);
      unfinished = worker.NewJob(sha256);
      const std::string bytes = Pattern(200000, 1);  // beyond what is hashed inline
      worker.Add(unfinished, bytes.data(), bytes.size());
      auto finished = worker.NewJob(sha256);
      const std::string more = Pattern(100000, 2);
      worker.Add(finished, more.data(), more.size());
      worker.Finish(finished);
      EXPECT_EQ(finished->Wait(), test::Md5HexOfBytes(more));
      EXPECT_EQ(finished->Sha256Hex(), sha256 ? test::Sha256HexOfBytes(more) : "");
    }
    // The worker is gone; the job it never finished is simply dropped with it.
    EXPECT_EQ(unfinished.use_count(), 1);
  }
}

}  // namespace
}  // namespace velquin
