#include "transfer/CurlLooper.h"

#include <csignal>
#include <vector>

namespace velquin {
namespace {

// Upper bound of one wait on the batch's sockets. Stop wakes the wait at once through
// curl_multi_wakeup; the bound only limits how long a lost wake-up could delay it.
constexpr int kMaxWaitMs = 100;

}  // namespace

ICurlLooper* CurlLooper::GetInstance() {
  static CurlLooper instance;
  return &instance;
}

CurlLooper::CurlLooper() {
  // A peer that closes its connection must not kill the process with SIGPIPE while libcurl
  // writes to it; with several threads there is no safe way to block it per call.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);
  m_multi = curl_multi_init();
}

CurlLooper::~CurlLooper() {
  // The program stops the engine before it ends; stopping here as well means an engine that
  // was left running (or started after Stop) is joined instead of ending the process. From
  // here on only this thread touches the multi handle.
  Stop();
  if (m_multi != nullptr) curl_multi_cleanup(m_multi);
  curl_global_cleanup();
}

bool CurlLooper::Start() {
  if (m_thread) return false;
  m_thread = std::make_unique<std::thread>([this] { RunLoop(); });
  return m_thread->joinable();
}

bool CurlLooper::Stop() {
  const bool first = !m_stop.exchange(true);
  {
    // Taking the mutex orders the flag before the idle thread's check of its wait condition,
    // so the notification cannot fall between the check and the wait.
    std::lock_guard lock(m_mutex);
  }
  m_wake.notify_all();
  if (m_multi != nullptr) curl_multi_wakeup(m_multi);
  if (m_thread) {
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
  }
  return first;
}

void CurlLooper::AddRequest(std::shared_ptr<CurlRequest> request) {
  bool inserted = false;
  {
    std::lock_guard lock(m_mutex);
    CURL* handle = request->GetHandle();
    inserted = m_pending.try_emplace(handle, std::move(request)).second;
  }
  if (inserted) m_wake.notify_one();
}

void CurlLooper::AddRequests(std::vector<std::shared_ptr<CurlRequest>> requests) {
  bool inserted = false;
  {
    // One lock for all: the transfer thread cannot take a batch in between.
    std::lock_guard lock(m_mutex);
    for (auto& request : requests) {
      CURL* handle = request->GetHandle();
      inserted = m_pending.try_emplace(handle, std::move(request)).second || inserted;
    }
  }
  if (inserted) m_wake.notify_one();
}

void CurlLooper::RunLoop() {
  while (!m_stop) {
    RequestMap batch;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || !m_pending.empty(); });
      if (m_stop) break;
      // Swapping keeps the lock for constant time whatever the number of requests.
      batch.swap(m_pending);
    }
    std::vector<Completion> finished;
    finished.reserve(batch.size());
    RunBatch(batch, finished);
    if (!m_stop) DeliverCompletions(batch, finished);
    DropBatch(batch);
  }
  CancelPending();
}

void CurlLooper::RunBatch(RequestMap& batch, std::vector<Completion>& finished) {
  // Thousands of transfers attached at once make libcurl slow and need a socket each; a
  // bounded number runs at a time and each one that ends makes room for the next.
  auto next = batch.begin();
  size_t running = 0;
  while (true) {
    if (m_stop) return;
    for (; running < m_maxRunning && next != batch.end(); ++next) {
      if (curl_multi_add_handle(m_multi, next->first) == CURLM_OK) {
        ++running;
      } else {
        // A handle libcurl refuses never finishes on its own; it fails here, in its turn.
        finished.push_back({next->first, CURLE_FAILED_INIT});
        next->second->OnFinish(CURLE_FAILED_INIT);
      }
    }
    if (running == 0) return;
    int active = 0;
    curl_multi_perform(m_multi, &active);
    int remaining = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &remaining)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message does not outlive the removal of its handle.
      const Completion done{message->easy_handle, message->data.result};
      curl_multi_remove_handle(m_multi, done.handle);
      --running;
      finished.push_back(done);
      if (const auto it = batch.find(done.handle); it != batch.end()) {
        it->second->OnFinish(done.result);
      }
    }
    // Room was made: start the waiting transfers before sleeping.
    if (running < m_maxRunning && next != batch.end()) continue;
    if (running == 0) return;
    // Waits on libcurl's sockets with poll, which has no limit on descriptor numbers, for at
    // most libcurl's advised time; Stop interrupts it with curl_multi_wakeup.
    if (curl_multi_poll(m_multi, nullptr, 0, kMaxWaitMs, nullptr) != CURLM_OK) return;
  }
}

void CurlLooper::DeliverCompletions(RequestMap& batch, const std::vector<Completion>& finished) {
  for (const Completion& done : finished) {
    if (m_stop) return;
    const auto it = batch.find(done.handle);
    if (it == batch.end()) continue;
    // Hold the request while its done callback runs; the callback may drop its own
    // references. The batch entry goes so that DropBatch does not touch it again.
    std::shared_ptr<CurlRequest> request = std::move(it->second);
    batch.erase(it);
    request->OnDone(done.result);
  }
}

void CurlLooper::DropBatch(RequestMap& batch) {
  // Detach here, on the transfer thread, rather than leaving it to the request's destructor,
  // which may run on another thread that still holds the request.
  // A finished request has freed its handle already; the key is only a name by then.
  for (auto& [handle, request] : batch) {
    if (CURL* live = request->GetHandle()) curl_multi_remove_handle(m_multi, live);
  }
  // Drain completion messages that nobody will read, so that the next batch starts clean.
  int remaining = 0;
  while (curl_multi_info_read(m_multi, &remaining) != nullptr) {
  }
  batch.clear();
}

void CurlLooper::CancelPending() {
  RequestMap pending;
  {
    std::lock_guard lock(m_mutex);
    pending.swap(m_pending);
  }
  for (auto& [handle, request] : pending) request->Cancel();
  pending.clear();
}

}  // namespace velquin
