// The digest thread: what it hashes must be exactly what was added, in order, per download,
// however the bytes are cut and however many downloads feed it at once.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DigestWorker worker(c.budget);
    std::vector<std::string> expected(static_cast<size_t>(c.producers));
    std::vector<std::string> got(expected.size());
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      expected[static_cast<size_t>(p)] = Pattern(c.size + static_cast<size_t>(p), static_cast<unsigned>(p));
      producers.emplace_back([&, p] {
        const std::string& bytes = expected[static_cast<size_t>(p)];
        auto job = worker.NewJob();
        for (size_t at = 0; at < bytes.size(); at += c.chunk) {
          worker.Add(job, bytes.data() + at, std::min(c.chunk, bytes.size() - at));
        }
        worker.Finish(job);
        got[static_cast<size_t>(p)] = job->Wait();
      });
    }
    for (auto& t : producers) t.join();
    for (size_t p = 0; p < expected.size(); ++p) EXPECT_EQ(got[p], test::Md5HexOfBytes(expected[p])) << p;
  }
}

TEST(DigestWorker, EndingWithUnfinishedJobsNeitherHangsNorHashesOnForThem) {
  std::shared_ptr<DigestWorker::Job> unfinished;
  {
    DigestWorker worker(64);
    unfinished = worker.NewJob();
    const std::string bytes = Pattern(200000, 1);  // beyond what is hashed inline
    worker.Add(unfinished, bytes.data(), bytes.size());
    auto finished = worker.NewJob();
    const std::string more = Pattern(100000, 2);
    worker.Add(finished, more.data(), more.size());
    worker.Finish(finished);
    EXPECT_EQ(finished->Wait(), test::Md5HexOfBytes(more));
  }
  // The worker is gone; the job it never finished is simply dropped with it.
  EXPECT_EQ(unfinished.use_count(), 1);
}

}  // namespace
}  // namespace velquin
