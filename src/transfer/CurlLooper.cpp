#include "transfer/CurlLooper.h"

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "platform/LogFile.h"

namespace velquin {
namespace {

// Upper bound of one wait on the batch's sockets. Stop wakes the wait at once through
// curl_multi_wakeup; the bound only limits how long a lost wake-up could delay it.
constexpr int kMaxWaitMs = 100;

// The result a transfer gets when the multi handle running it fails. libcurl has no code for
// that, so the nearest one.
CURLcode ResultOf(CURLMcode error) {
  switch (error) {
    case CURLM_OUT_OF_MEMORY: return CURLE_OUT_OF_MEMORY;
    case CURLM_BAD_SOCKET:
    case CURLM_UNRECOVERABLE_POLL: return CURLE_RECV_ERROR;
    default: return CURLE_FAILED_INIT;
  }
}

void LogMultiError(std::string_view call, CURLMcode error) {
  LogDetail("transfer engine: " + std::string(call) + " failed: " + curl_multi_strerror(error));
}

}  // namespace

CurlLooper::CurlLooper() : CurlLooper(MultiResultFilter()) {}

CurlLooper::CurlLooper(MultiResultFilter filter) : m_filter(std::move(filter)) {
  // A peer that closes its connection must not kill the process with SIGPIPE while libcurl
  // writes to it; with several threads there is no safe way to block it per call.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) LogDetail("transfer engine: SIGPIPE not ignored");
  if (const CURLcode result = curl_global_init(CURL_GLOBAL_ALL); result != CURLE_OK) {
    LogDetail(std::string("transfer engine: curl_global_init failed: ") +
              curl_easy_strerror(result));
  }
  // Without a multi handle every multi call fails, and with it every batch, so requests still
  // finish, with an error.
  m_multi = curl_multi_init();
  if (m_multi == nullptr) LogDetail("transfer engine: curl_multi_init failed");
}

CurlLooper::~CurlLooper() {
  // The program stops the engine before it ends; stopping here as well means an engine that
  // was left running (or started after Stop) is joined instead of ending the process. From
  // here on only this thread touches the multi handle.
  Stop();
  if (m_multi != nullptr) {
    if (const CURLMcode result = curl_multi_cleanup(m_multi); result != CURLM_OK) {
      LogMultiError("curl_multi_cleanup", result);
    }
  }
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
  if (m_multi != nullptr) {
    // Should the wake-up fail, the wait still ends within its bound.
    if (const CURLMcode result = curl_multi_wakeup(m_multi); result != CURLM_OK) {
      LogMultiError("curl_multi_wakeup", result);
    }
  }
  if (m_thread) {
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
  }
  return first;
}

void CurlLooper::AddRequest(std::shared_ptr<CurlRequest> request) {
  if (!request || !request->MarkQueued()) return;
  {
    std::lock_guard lock(m_mutex);
    m_pending.push_back(std::move(request));
  }
  m_wake.notify_one();
}

void CurlLooper::AddRequests(std::vector<std::shared_ptr<CurlRequest>> requests) {
  bool added = false;
  {
    // One lock for all: the transfer thread cannot take a batch in between.
    std::lock_guard lock(m_mutex);
    m_pending.reserve(m_pending.size() + requests.size());
    for (auto& request : requests) {
      if (!request || !request->MarkQueued()) continue;
      m_pending.push_back(std::move(request));
      added = true;
    }
  }
  if (added) m_wake.notify_one();
}

void CurlLooper::RunLoop() {
  while (!m_stop) {
    Batch batch;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || !m_pending.empty(); });
      if (m_stop) break;
      // Swapping keeps the lock for constant time whatever the number of requests.
      batch.requests.swap(m_pending);
    }
    batch.finished.reserve(batch.requests.size());
    const CURLMcode error = RunBatch(batch);
    if (!m_stop) {
      if (error != CURLM_OK) FailBatch(batch, error);
      DeliverCompletions(batch);
    }
    DropBatch(batch);
  }
  CancelPending();
}

CURLMcode CurlLooper::Checked(std::string_view call, CURLMcode result) {
  if (m_filter) result = m_filter(call, result);
  if (result != CURLM_OK) LogMultiError(call, result);
  return result;
}

void CurlLooper::Finish(Batch& batch, size_t index, CURLcode result) {
  batch.finished.push_back({index, result});
  batch.requests[index]->OnFinish(result);
}

bool CurlLooper::StartTry(Batch& batch, size_t index) {
  CurlRequest& request = *batch.requests[index];
  if (const CURLcode created = request.CreateHandle(m_times); created != CURLE_OK) {
    LogDetail(std::string("transfer engine: cannot set up a transfer: ") +
              curl_easy_strerror(created));
    Finish(batch, index, created);
    return false;
  }
  const CURLMcode added =
      Checked("curl_multi_add_handle", curl_multi_add_handle(m_multi, request.GetHandle()));
  if (added != CURLM_OK) {
    // A handle libcurl refuses never finishes on its own; it fails here, in its turn.
    Finish(batch, index, ResultOf(added));
    return false;
  }
  batch.running.emplace(request.GetHandle(), index);
  return true;
}

void CurlLooper::EndTry(Batch& batch, size_t index, CURLcode result) {
  if (const auto wait = batch.requests[index]->EndTry(result, m_times)) {
    batch.retries.push_back({std::chrono::steady_clock::now() + *wait, index});
    return;
  }
  Finish(batch, index, result);
}

CURLMcode CurlLooper::EndStalledTries(Batch& batch) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<CURL*, size_t>> stalled;
  for (const auto& [handle, index] : batch.running) {
    if (batch.requests[index]->IsStalled(now, m_times)) stalled.emplace_back(handle, index);
  }
  CURLMcode error = CURLM_OK;
  for (const auto& [handle, index] : stalled) {
    batch.running.erase(handle);
    const CURLMcode removed =
        Checked("curl_multi_remove_handle", curl_multi_remove_handle(m_multi, handle));
    if (error == CURLM_OK) error = removed;
    EndTry(batch, index, CURLE_OPERATION_TIMEDOUT);
  }
  return error;
}

CURLMcode CurlLooper::RunBatch(Batch& batch) {
  // Thousands of transfers attached at once make libcurl slow and need a socket each; a
  // bounded number runs at a time and each one that ends makes room for the next. A request
  // gets its easy handle only now, when it starts, and again for each try.
  using Clock = std::chrono::steady_clock;
  while (true) {
    if (m_stop) return CURLM_OK;
    // Retries that are due go first: they have waited their turn already.
    const auto now = Clock::now();
    for (size_t i = 0; i < batch.retries.size() && batch.running.size() < m_maxRunning;) {
      if (batch.retries[i].due > now) {
        ++i;
        continue;
      }
      const size_t index = batch.retries[i].index;
      batch.retries.erase(batch.retries.begin() + static_cast<std::ptrdiff_t>(i));
      StartTry(batch, index);
    }
    while (batch.running.size() < m_maxRunning && batch.next < batch.requests.size()) {
      StartTry(batch, batch.next++);
    }
    if (batch.running.empty() && batch.retries.empty()) return CURLM_OK;
    int active = 0;
    if (const CURLMcode performed = Checked("curl_multi_perform", curl_multi_perform(m_multi, &active));
        performed != CURLM_OK) {
      return performed;
    }
    int remaining = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &remaining)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message does not outlive the removal of its handle.
      CURL* const handle = message->easy_handle;
      const CURLcode result = message->data.result;
      const auto it = batch.running.find(handle);
      if (it == batch.running.end()) continue;
      const size_t index = it->second;
      batch.running.erase(it);
      const CURLMcode removed =
          Checked("curl_multi_remove_handle", curl_multi_remove_handle(m_multi, handle));
      // The transfer itself did finish; its own result stands either way. Freeing the handle
      // detaches it should the removal have failed.
      EndTry(batch, index, result);
      if (removed != CURLM_OK) return removed;
    }
    // A network that went quiet ends the try here; libcurl would wait for ever.
    if (const CURLMcode removed = EndStalledTries(batch); removed != CURLM_OK) return removed;
    // Room was made: start the waiting transfers before sleeping.
    if (batch.running.size() < m_maxRunning && batch.next < batch.requests.size()) continue;
    if (batch.running.empty() && batch.retries.empty()) return CURLM_OK;
    // Waits on libcurl's sockets with poll, which has no limit on descriptor numbers, for at
    // most libcurl's advised time, and no longer than until the next retry is due; Stop
    // interrupts it with curl_multi_wakeup. With no transfer running, the wait is only for
    // the next retry.
    int waitMs = kMaxWaitMs;
    for (const Retry& retry : batch.retries) {
      const auto until =
          std::chrono::duration_cast<std::chrono::milliseconds>(retry.due - Clock::now()).count();
      waitMs = std::clamp(static_cast<int>(std::min<long long>(until, kMaxWaitMs)), 0, waitMs);
    }
    if (const CURLMcode polled =
            Checked("curl_multi_poll", curl_multi_poll(m_multi, nullptr, 0, waitMs, nullptr));
        polled != CURLM_OK) {
      return polled;
    }
  }
}

void CurlLooper::FailBatch(Batch& batch, CURLMcode error) {
  const CURLcode result = ResultOf(error);
  // Running transfers first, then the waiting ones, each in queue order.
  std::vector<size_t> running;
  running.reserve(batch.running.size());
  for (const auto& [handle, index] : batch.running) {
    // The multi handle has failed already; a failure to detach changes nothing, as freeing
    // the handle in Finish detaches it anyway.
    Checked("curl_multi_remove_handle", curl_multi_remove_handle(m_multi, handle));
    running.push_back(index);
  }
  batch.running.clear();
  // Those waiting for another try end too: the multi handle they would use has failed.
  for (const Retry& retry : batch.retries) running.push_back(retry.index);
  batch.retries.clear();
  std::sort(running.begin(), running.end());
  for (const size_t index : running) Finish(batch, index, result);
  while (batch.next < batch.requests.size()) Finish(batch, batch.next++, result);
}

void CurlLooper::DeliverCompletions(Batch& batch) {
  for (const Completion& done : batch.finished) {
    if (m_stop) return;
    // Hold the request while its done callback runs; the callback may drop its own
    // references. The batch entry goes so that DropBatch does not touch it again.
    std::shared_ptr<CurlRequest> request = std::move(batch.requests[done.index]);
    if (request) request->OnDone(done.result);
  }
}

void CurlLooper::DropBatch(Batch& batch) {
  // Detach here, on the transfer thread, rather than leaving it to the request's destructor,
  // which may run on another thread that still holds the request. Only a Stop leaves
  // transfers running or waiting; they are cancelled, as the requests still queued are.
  for (const auto& [handle, index] : batch.running) {
    Checked("curl_multi_remove_handle", curl_multi_remove_handle(m_multi, handle));
    batch.requests[index]->Cancel();
  }
  for (const Retry& retry : batch.retries) batch.requests[retry.index]->Cancel();
  for (size_t index = batch.next; index < batch.requests.size(); ++index) {
    batch.requests[index]->Cancel();
  }
  // Drain completion messages that nobody will read, so that the next batch starts clean.
  int remaining = 0;
  while (curl_multi_info_read(m_multi, &remaining) != nullptr) {
  }
  batch = Batch();
}

void CurlLooper::CancelPending() {
  std::vector<std::shared_ptr<CurlRequest>> pending;
  {
    std::lock_guard lock(m_mutex);
    pending.swap(m_pending);
  }
  for (auto& request : pending) request->Cancel();
}

}  // namespace velquin
