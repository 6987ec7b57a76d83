#include "update/DigestWorker.h"

namespace velquin {

std::string DigestWorker::Job::Wait() {
  std::unique_lock lock(m_mutex);
  m_done.wait(lock, [this] { return m_finished; });
  return m_hex;
}

std::string DigestWorker::Job::Sha256Hex() {
  std::lock_guard lock(m_mutex);
  return m_sha256Hex;
}

void DigestWorker::Job::Hash(const char* data, size_t size) {
  m_md5.Update(data, size);
  if (m_sha256) m_sha256->Update(data, size);
}

void DigestWorker::Job::Complete() {
  std::string hex = m_md5.HexDigest();
  std::string sha256 = m_sha256 ? m_sha256->HexDigest() : std::string();
  std::lock_guard lock(m_mutex);
  m_hex = std::move(hex);
  m_sha256Hex = std::move(sha256);
  m_finished = true;
  m_done.notify_all();
}

std::shared_ptr<DigestWorker::Job> DigestWorker::NewJob(bool withSha256) {
  auto job = std::make_shared<Job>();
  if (withSha256) job->m_sha256 = std::make_unique<trust::Sha256>();
  return job;
}

DigestWorker::DigestWorker(size_t budgetBytes) : m_budget(budgetBytes) {}

DigestWorker::~DigestWorker() {
  std::deque<Chunk> left;
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
    left.swap(m_queue);
  }
  m_work.notify_all();
  m_room.notify_all();
  if (m_thread.joinable()) m_thread.join();
  // Whoever waits for a job that will never be hashed learns it now.
  for (Chunk& chunk : left) {
    if (!chunk.last) continue;
    std::lock_guard lock(chunk.job->m_mutex);
    chunk.job->m_finished = true;
    chunk.job->m_done.notify_all();
  }
}

void DigestWorker::Add(const std::shared_ptr<Job>& job, const char* data, size_t size) {
  if (size == 0) return;
  if (!job->m_handedOver && job->m_inlineBytes + size <= kInlineBytes) {
    job->m_inlineBytes += size;
    job->Hash(data, size);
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
  job->Complete();
}

void DigestWorker::Push(std::shared_ptr<Job> job, const char* data, size_t size, bool last) {
  bool wake = false;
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
      if (last) {
        std::lock_guard jobLock(job->m_mutex);
        job->m_finished = true;
        job->m_done.notify_all();
      }
      return;
    }
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    Chunk chunk{std::move(job), {}, last};
    if (!m_spare.empty()) {
      chunk.bytes = std::move(m_spare.back());
      m_spare.pop_back();
    }
    chunk.bytes.assign(data, data + size);
    m_queuedBytes += size;
    m_queue.push_back(std::move(chunk));
    // Waking costs a system call; only a waiting worker needs it.
    wake = m_idle;
  }
  if (wake) m_work.notify_one();
}

void DigestWorker::Run() {
  std::vector<char> done;  // the buffer just hashed, given back under the next lock
  while (true) {
    Chunk chunk;
    bool roomMade = false;
    {
      std::unique_lock lock(m_mutex);
      if (done.capacity() > 0) {
        m_queuedBytes -= done.size();
        roomMade = m_full > 0;
        if (m_spare.size() < 8) m_spare.push_back(std::move(done));
        done = {};
      }
      if (roomMade) m_room.notify_all();
      m_idle = true;
      m_work.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      m_idle = false;
      if (m_stop) return;
      chunk = std::move(m_queue.front());
      m_queue.pop_front();
    }
    if (chunk.last) {
      chunk.job->Complete();
      continue;
    }
    chunk.job->Hash(chunk.bytes.data(), chunk.bytes.size());
    done = std::move(chunk.bytes);
  }
}

}  // namespace velquin
