#include "transfer/CurlLooper.h"

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "platform/LogFile.h"

namespace velquin {
namespace {

// Upper bound of one wait on the transfers' sockets. A new request and Stop wake the wait at
// once through curl_multi_wakeup; the bound only limits how long a lost wake-up could delay
// them.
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
  // Without a multi handle every multi call fails, and with it every transfer, so requests
  // still finish, with an error.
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
  Wake();
}

void CurlLooper::AddRequests(std::vector<std::shared_ptr<CurlRequest>> requests) {
  bool added = false;
  {
    // One lock for all: the transfer thread takes them in together.
    std::lock_guard lock(m_mutex);
    m_pending.reserve(m_pending.size() + requests.size());
    for (auto& request : requests) {
      if (!request || !request->MarkQueued()) continue;
      m_pending.push_back(std::move(request));
      added = true;
    }
  }
  if (added) Wake();
}

void CurlLooper::SetUserAgent(std::string agent) {
  std::lock_guard lock(m_mutex);
  m_userAgent = std::move(agent);
}

void CurlLooper::Wake() {
  // An idle transfer thread waits on the condition; a busy one on libcurl's sockets, which
  // curl_multi_wakeup interrupts, so that a new request joins the running transfers at once
  // instead of after the wait's bound.
  m_wake.notify_one();
  if (m_multi != nullptr) {
    if (const CURLMcode result = curl_multi_wakeup(m_multi); result != CURLM_OK) {
      LogMultiError("curl_multi_wakeup", result);
    }
  }
}

void CurlLooper::RunLoop() {
  while (TakeQueued()) {
    const CURLMcode error = Turn();
    if (error != CURLM_OK && !m_stop) FailAll(error);
  }
  DropAll();
}

bool CurlLooper::TakeQueued() {
  std::vector<std::shared_ptr<CurlRequest>> taken;
  {
    std::unique_lock lock(m_mutex);
    if (m_running.empty() && m_retries.empty() && m_queue.empty()) {
      m_wake.wait(lock, [this] { return m_stop || !m_pending.empty(); });
    }
    if (m_stop) return false;
    // Swapping keeps the lock for constant time whatever the number of requests.
    taken.swap(m_pending);
    if (m_agentInUse != m_userAgent) m_agentInUse = m_userAgent;
  }
  if (!taken.empty()) m_queue.push_back(std::move(taken));
  return true;
}

std::shared_ptr<CurlRequest> CurlLooper::NextQueued() {
  while (!m_queue.empty()) {
    std::vector<std::shared_ptr<CurlRequest>>& front = m_queue.front();
    if (m_next < front.size()) return std::move(front[m_next++]);
    m_queue.pop_front();
    m_next = 0;
  }
  return nullptr;
}

CURLMcode CurlLooper::Checked(std::string_view call, CURLMcode result) {
  if (m_filter) result = m_filter(call, result);
  if (result != CURLM_OK) LogMultiError(call, result);
  return result;
}

void CurlLooper::Finish(Held held, CURLcode result) {
  // The request is held while its callbacks run; they may drop their own references. It goes
  // right after them, here on the transfer thread.
  held.request->OnFinish(result);
  held.request->OnDone(result);
}

bool CurlLooper::StartTry(Held held) {
  CurlRequest& request = *held.request;
  if (const CURLcode created = request.CreateHandle(m_times, m_agentInUse); created != CURLE_OK) {
    LogDetail(std::string("transfer engine: cannot set up a transfer: ") +
              curl_easy_strerror(created));
    Finish(std::move(held), created);
    return false;
  }
  const CURLMcode added =
      Checked("curl_multi_add_handle", curl_multi_add_handle(m_multi, request.GetHandle()));
  if (added != CURLM_OK) {
    // A handle libcurl refuses never finishes on its own; it fails here, in its turn.
    Finish(std::move(held), ResultOf(added));
    return false;
  }
  CURL* const handle = request.GetHandle();
  m_running.emplace(handle, std::move(held));
  return true;
}

void CurlLooper::EndTry(Held held, CURLcode result) {
  if (const auto wait = held.request->EndTry(result, m_times)) {
    m_retries.push_back({std::chrono::steady_clock::now() + *wait, std::move(held)});
    return;
  }
  Finish(std::move(held), result);
}

CURLMcode CurlLooper::EndStalledTries() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<CURL*> stalled;
  for (const auto& [handle, held] : m_running) {
    if (held.request->IsStalled(now, m_times)) stalled.push_back(handle);
  }
  CURLMcode error = CURLM_OK;
  for (CURL* const handle : stalled) {
    const auto it = m_running.find(handle);
    Held held = std::move(it->second);
    m_running.erase(it);
    const CURLMcode removed =
        Checked("curl_multi_remove_handle", curl_multi_remove_handle(m_multi, handle));
    if (error == CURLM_OK) error = removed;
    EndTry(std::move(held), CURLE_OPERATION_TIMEDOUT);
  }
  return error;
}

CURLMcode CurlLooper::Turn() {
  // Thousands of transfers attached at once make libcurl slow and need a socket each; a
  // bounded number runs at a time and each one that ends makes room for the next. A request
  // gets its easy handle only now, when it starts, and again for each try.
  using Clock = std::chrono::steady_clock;
  // Retries that are due go first: they have waited their turn already.
  const auto now = Clock::now();
  for (size_t i = 0; i < m_retries.size() && m_running.size() < m_maxRunning;) {
    if (m_retries[i].due > now) {
      ++i;
      continue;
    }
    Held held = std::move(m_retries[i].held);
    m_retries.erase(m_retries.begin() + static_cast<std::ptrdiff_t>(i));
    StartTry(std::move(held));
  }
  while (m_running.size() < m_maxRunning) {
    std::shared_ptr<CurlRequest> next = NextQueued();
    if (!next) break;
    StartTry({m_started++, std::move(next)});
  }
  if (m_stop || (m_running.empty() && m_retries.empty())) return CURLM_OK;
  int active = 0;
  if (const CURLMcode performed = Checked("curl_multi_perform", curl_multi_perform(m_multi, &active));
      performed != CURLM_OK) {
    return performed;
  }
  // Each transfer that ended is handled now, its callbacks included: none waits for another.
  int remaining = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi, &remaining)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message does not outlive the removal of its handle.
    CURL* const handle = message->easy_handle;
    const CURLcode result = message->data.result;
    const auto it = m_running.find(handle);
    if (it == m_running.end()) continue;
    Held held = std::move(it->second);
    m_running.erase(it);
    const CURLMcode removed =
        Checked("curl_multi_remove_handle", curl_multi_remove_handle(m_multi, handle));
    // The transfer itself did finish; its own result stands either way. Freeing the handle
    // detaches it should the removal have failed.
    EndTry(std::move(held), result);
    if (removed != CURLM_OK) return removed;
  }
  // A network that went quiet ends the try here; libcurl would wait for ever.
  if (const CURLMcode removed = EndStalledTries(); removed != CURLM_OK) return removed;
  // Room was made, or requests were queued meanwhile (a callback's among them): the next turn
  // starts them before any wait.
  if (m_running.size() < m_maxRunning && !m_queue.empty()) return CURLM_OK;
  if (m_running.empty() && m_retries.empty()) return CURLM_OK;
  // Waits on libcurl's sockets with poll, which has no limit on descriptor numbers, for at
  // most libcurl's advised time, and no longer than until the next retry is due; a new
  // request and Stop interrupt it with curl_multi_wakeup. With no transfer running, the wait
  // is only for the next retry.
  int waitMs = kMaxWaitMs;
  for (const Retry& retry : m_retries) {
    const auto until =
        std::chrono::duration_cast<std::chrono::milliseconds>(retry.due - Clock::now()).count();
    waitMs = std::clamp(static_cast<int>(std::min<long long>(until, kMaxWaitMs)), 0, waitMs);
  }
  return Checked("curl_multi_poll", curl_multi_poll(m_multi, nullptr, 0, waitMs, nullptr));
}

void CurlLooper::FailAll(CURLMcode error) {
  const CURLcode result = ResultOf(error);
  // Running transfers and those between two tries first, then the ones not started, each in
  // queue order.
  std::vector<Held> started;
  started.reserve(m_running.size() + m_retries.size());
  for (auto& [handle, held] : m_running) {
    // The multi handle has failed already; a failure to detach changes nothing, as freeing
    // the handle (OnFinish) detaches it anyway.
    Checked("curl_multi_remove_handle", curl_multi_remove_handle(m_multi, handle));
    started.push_back(std::move(held));
  }
  m_running.clear();
  // Those waiting for another try end too: the multi handle they would use has failed.
  for (Retry& retry : m_retries) started.push_back(std::move(retry.held));
  m_retries.clear();
  std::sort(started.begin(), started.end(),
            [](const Held& a, const Held& b) { return a.order < b.order; });
  for (Held& held : started) Finish(std::move(held), result);
  while (std::shared_ptr<CurlRequest> next = NextQueued()) Finish({m_started++, std::move(next)}, result);
  // Drain completion messages that nobody will read, so that what comes next starts clean.
  int remaining = 0;
  while (curl_multi_info_read(m_multi, &remaining) != nullptr) {
  }
}

void CurlLooper::DropAll() {
  // Detach here, on the transfer thread, rather than leaving it to the request's destructor,
  // which may run on another thread that still holds the request. Only a Stop leaves
  // transfers running or waiting; they are cancelled, as the requests still queued are, and
  // dropped here.
  for (auto& [handle, held] : m_running) {
    Checked("curl_multi_remove_handle", curl_multi_remove_handle(m_multi, handle));
    held.request->Cancel();
  }
  for (Retry& retry : m_retries) retry.held.request->Cancel();
  while (std::shared_ptr<CurlRequest> next = NextQueued()) next->Cancel();
  std::vector<std::shared_ptr<CurlRequest>> pending;
  {
    std::lock_guard lock(m_mutex);
    pending.swap(m_pending);
  }
  for (auto& request : pending) request->Cancel();
  m_running.clear();
  m_retries.clear();
  // Drain completion messages that nobody will read, so that a later Start begins clean.
  if (m_multi != nullptr) {
    int remaining = 0;
    while (curl_multi_info_read(m_multi, &remaining) != nullptr) {
    }
  }
}

}  // namespace velquin
