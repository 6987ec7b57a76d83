#include "update/DigestWorker.h"

namespace velquin {

std::string DigestWorker::Job::Wait() {
  std::unique_lock lock(m_mutex);
  m_done.wait(lock, [this] { return m_finished; });
  return m_hex;
}

// Does not wait, so it is read after Wait has returned. Empty when no SHA-256 was asked for or the
// job was abandoned.
std::string DigestWorker::Job::Sha256Hex() {
  std::lock_guard lock(m_mutex);
  return m_sha256Hex;
}

void DigestWorker::Job::CompleteLane(int lane) {
  std::string hex = lane == kMd5Lane ? m_md5->HexDigest() : m_sha256->HexDigest();
  std::lock_guard lock(m_mutex);
  (lane == kMd5Lane ? m_hex : m_sha256Hex) = std::move(hex);
  if (--m_lanesLeft > 0) return;
  m_finished = true;
  m_done.notify_all();
}

void DigestWorker::Job::Abandon() {
  std::lock_guard lock(m_mutex);
  if (m_finished) return;
  // Half a result is no result: a digest one lane finished is dropped too.
  m_hex.clear();
  m_sha256Hex.clear();
  m_finished = true;
  m_done.notify_all();
}

std::shared_ptr<DigestWorker::Job> DigestWorker::NewJob(Digests digests) {
  auto job = std::make_shared<Job>();
  if (digests != Digests::Sha256) job->m_md5 = std::make_unique<Md5>();
  if (digests != Digests::Md5) job->m_sha256 = std::make_unique<trust::Sha256>();
  job->m_lanesLeft = digests == Digests::Both ? 2 : 1;
  return job;
}

DigestWorker::DigestWorker(size_t budgetBytes) : m_budget(budgetBytes) {}

DigestWorker::~DigestWorker() {
  std::deque<std::shared_ptr<Chunk>> left[kLanes];
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
    for (int lane = 0; lane < kLanes; ++lane) left[lane].swap(m_lanes[lane].queue);
  }
  for (Lane& lane : m_lanes) lane.work.notify_all();
  m_room.notify_all();
  // Joined before any job is abandoned: a lane still finishes the chunk it took, which may be the
  // one that completes a job.
  for (Lane& lane : m_lanes) {
    if (lane.thread.joinable()) lane.thread.join();
  }
  // Whoever waits for a job that will never be hashed learns it now.
  for (const auto& queue : left) {
    for (const auto& chunk : queue) {
      if (chunk->last) chunk->job->Abandon();
    }
  }
}

void DigestWorker::Add(const std::shared_ptr<Job>& job, const char* data, size_t size) {
  if (size == 0) return;
  if (!job->m_handedOver && job->m_inlineBytes + size <= kInlineBytes) {
    job->m_inlineBytes += size;
    if (job->m_md5) job->m_md5->Update(data, size);
    if (job->m_sha256) job->m_sha256->Update(data, size);
    return;
  }
  job->m_handedOver = true;
  Push(job, data, size, false);
}

void DigestWorker::Finish(const std::shared_ptr<Job>& job) {
  if (job->m_handedOver) {
    Push(job, nullptr, 0, true);
    return;
  }
  if (job->m_md5) job->CompleteLane(kMd5Lane);
  if (job->m_sha256) job->CompleteLane(kSha256Lane);
}

void DigestWorker::Push(std::shared_ptr<Job> job, const char* data, size_t size, bool last) {
  // The lanes the job uses, each hashing its own digest of the same chunk.
  const bool uses[kLanes] = {job->m_md5 != nullptr, job->m_sha256 != nullptr};
  bool wake[kLanes] = {false, false};
  {
    std::unique_lock lock(m_mutex);
    // A chunk larger than the whole budget still goes through, alone.
    if (!(m_stop || m_queuedBytes == 0 || m_queuedBytes + size <= m_budget)) {
      ++m_full;
      m_room.wait(lock, [&] { return m_stop || m_queuedBytes == 0 || m_queuedBytes + size <= m_budget; });
      --m_full;
    }
    if (m_stop) {
      lock.unlock();
      if (last) job->Abandon();
      return;
    }
    auto chunk = std::make_shared<Chunk>();
    chunk->job = std::move(job);
    chunk->last = last;
    chunk->lanesLeft = (uses[kMd5Lane] ? 1 : 0) + (uses[kSha256Lane] ? 1 : 0);
    if (!m_spare.empty()) {
      chunk->bytes = std::move(m_spare.back());
      m_spare.pop_back();
    }
    chunk->bytes.assign(data, data + size);
    m_queuedBytes += size;
    for (int lane = 0; lane < kLanes; ++lane) {
      if (!uses[lane]) continue;
      Lane& l = m_lanes[lane];
      if (!l.thread.joinable()) l.thread = std::thread([this, lane] { Run(lane); });
      l.queue.push_back(chunk);
      // Waking costs a system call; only a waiting thread needs it.
      wake[lane] = l.idle;
    }
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    if (wake[lane]) m_lanes[lane].work.notify_one();
  }
}

void DigestWorker::Run(int lane) {
  Lane& self = m_lanes[lane];
  std::shared_ptr<Chunk> done;  // the chunk just hashed, given up under the next lock
  while (true) {
    std::shared_ptr<Chunk> chunk;
    bool roomMade = false;
    {
      std::unique_lock lock(m_mutex);
      // The last lane to hash a chunk frees its bytes for the budget and for reuse.
      if (done && --done->lanesLeft == 0 && done->bytes.capacity() > 0) {
        m_queuedBytes -= done->bytes.size();
        roomMade = m_full > 0;
        if (m_spare.size() < 8) m_spare.push_back(std::move(done->bytes));
      }
      done.reset();
      if (roomMade) m_room.notify_all();
      self.idle = true;
      self.work.wait(lock, [&] { return m_stop || !self.queue.empty(); });
      self.idle = false;
      if (m_stop) return;
      chunk = std::move(self.queue.front());
      self.queue.pop_front();
    }
    if (chunk->last) {
      chunk->job->CompleteLane(lane);
    } else if (lane == kMd5Lane) {
      chunk->job->m_md5->Update(chunk->bytes.data(), chunk->bytes.size());
    } else {
      chunk->job->m_sha256->Update(chunk->bytes.data(), chunk->bytes.size());
    }
    done = std::move(chunk);
  }
}

}  // namespace velquin
