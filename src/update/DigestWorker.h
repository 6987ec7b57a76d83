// Hashes downloads on threads of their own while their bytes arrive, so that the transfer
// thread only moves bytes and the hashing runs on other cores. Each job asks for the digests
// its download is verified by (Digests): the MD5 lane hashes the jobs that want an MD5, the
// SHA-256 lane those that want a SHA-256. A download of a signed update wants the SHA-256
// alone and one of an unsigned update the MD5 alone, so an update keeps one lane busy; only
// an unsigned installation whose manifest lists SHA-256 digests as well wants both, and then
// the two lanes read the same buffered chunks side by side. Chunks of one download are hashed
// in the order they were added. Add and Finish: any one thread per job (the transfer thread);
// Wait: any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Md5.h"
#include "trust/Sha256.h"

namespace velquin {

class DigestWorker {
 public:
  // One download's digest.
  class Job {
   public:
    // Blocks until every chunk added before Finish is hashed; the MD5 as 32 lower-case
    // hexadecimal digits when the job was made with it; empty otherwise, or when the worker
    // was destroyed first.
    std::string Wait();
    // After Wait: the SHA-256 as 64 lower-case hexadecimal digits when the job was made with
    // it; empty otherwise, or when the worker was destroyed first.
    std::string Sha256Hex();

   private:
    friend class DigestWorker;
    // Finalises the lane's digest; the job is finished, and whoever waits woken, once every
    // lane it uses has done so.
    void CompleteLane(int lane);
    // The job will never be hashed to its end: finished, with empty digests.
    void Abandon();
    // The adding thread's until the first hand-over, then the lane's thread.
    std::unique_ptr<Md5> m_md5;               // only for jobs that want an MD5
    std::unique_ptr<trust::Sha256> m_sha256;  // only for jobs that want a SHA-256
    size_t m_inlineBytes = 0;   // the adding thread's
    bool m_handedOver = false;  // the adding thread's
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_lanesLeft = 1;        // lanes not completed yet; guarded by m_mutex
    bool m_finished = false;
    std::string m_hex;
    std::string m_sha256Hex;
  };

  // The first bytes of each download are hashed by the thread that adds them: a small file
  // then never waits for a hand-over to another thread, which would cost more than its hash.
  static constexpr size_t kInlineBytes = 64 * 1024;

  // At most budgetBytes wait to be hashed; Add blocks while they are all in use, so a slow
  // hash slows the download instead of filling memory.
  explicit DigestWorker(size_t budgetBytes = 8u << 20);
  // Hashes nothing more; jobs not finished yet end with an empty digest.
  ~DigestWorker();
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  // Which digests a job computes.
  enum class Digests : char { Md5, Sha256, Both };
  // A digest job computing `digests`.
  std::shared_ptr<Job> NewJob(Digests digests = Digests::Md5);
  void Add(const std::shared_ptr<Job>& job, const char* data, size_t size);
  // No more chunks for the job: its digest completes once the chunks before are hashed.
  void Finish(const std::shared_ptr<Job>& job);

 private:
  static constexpr int kMd5Lane = 0;
  static constexpr int kSha256Lane = 1;
  static constexpr int kLanes = 2;

  // One chunk of one download, queued on every lane its job uses; its bytes count against
  // the budget until the last of those lanes has hashed them.
  struct Chunk {
    std::shared_ptr<Job> job;
    std::vector<char> bytes;
    bool last = false;
    int lanesLeft = 1;  // guarded by m_mutex
  };
  struct Lane {
    std::deque<std::shared_ptr<Chunk>> queue;  // guarded by m_mutex
    std::condition_variable work;              // the lane's thread waits for chunks
    bool idle = false;                         // its thread waits for chunks; guarded by m_mutex
    std::thread thread;                        // started with the lane's first chunk
  };

  void Push(std::shared_ptr<Job> job, const char* data, size_t size, bool last);
  void Run(int lane);

  const size_t m_budget;
  std::mutex m_mutex;
  std::condition_variable m_room;   // Add waits for budget
  Lane m_lanes[kLanes];
  std::vector<std::vector<char>> m_spare;  // hashed buffers kept for reuse; guarded by m_mutex
  size_t m_queuedBytes = 0;         // guarded by m_mutex
  bool m_stop = false;              // guarded by m_mutex
  int m_full = 0;                   // callers waiting for budget; guarded by m_mutex
};

}  // namespace velquin
