// The process's transfer engine: one transfer thread runs every HTTP transfer on a libcurl multi
// handle. Requests join the running transfers on every turn of its loop, as many at once as
// the bound allows, in the order they were queued; each one that ends is handled as soon as
// libcurl reports it, so a transfer that stalls holds back no other one's callbacks. Start,
// Stop and AddRequest: any thread (Stop never from a callback); everything else: the
// transfer thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transfer/CurlRequest.h"

namespace velquin {

class ICurlLooper {
 public:
  virtual ~ICurlLooper() = default;
  // Starts the transfer thread; false when one was started before.
  virtual bool Start() = 0;
  // Ends the transfer thread and returns once it has ended; false when already stopped. No
  // callback runs after it returns; every request not finished yet (queued, waiting for a
  // running place or for its next try, or running) is cancelled and dropped without its done
  // callback.
  virtual bool Stop() = 0;
  // Queues a completely configured request; it starts on the transfer thread's next turn, as
  // soon as a running place is free and every request queued before it has started. Returns
  // at once. A request runs once: queueing it again, even after it finished, is ignored.
  virtual void AddRequest(std::shared_ptr<CurlRequest> request) = 0;
  // Queues several requests at once, in this order: the transfer thread takes them in
  // together.
  virtual void AddRequests(std::vector<std::shared_ptr<CurlRequest>> requests) = 0;
  // The User-Agent every request carries from now on: those queued after the call, and every
  // later try of those queued before. Empty: libcurl's default (none). Any thread.
  virtual void SetUserAgent(std::string agent) = 0;
};

// Every request gets exactly one finish and one done callback unless Stop comes first: both as
// soon as its transfer has ended (after its last try), the done callback right after the
// finish callback, whatever the other transfers do. When the multi handle itself fails
// (curl_multi_perform or curl_multi_poll report an error), what finished before keeps its
// result, and every request the transfer thread holds (running, waiting for its next try, or
// taken in and not started yet) finishes with an error result (CURLE_OUT_OF_MEMORY,
// CURLE_RECV_ERROR when waiting on the sockets failed, CURLE_FAILED_INIT otherwise) and the
// status it has (0 when no response arrived). Requests queued after that try the multi handle
// again.
class CurlLooper : public ICurlLooper {
 public:
  // The program makes one at start-up and passes it to whoever queues transfers.
  CurlLooper();
  // For tests of the multi handle's failures: the filter sees the name ("curl_multi_perform",
  // "curl_multi_poll", "curl_multi_add_handle", "curl_multi_remove_handle") and result of
  // every such call, and returns the result the engine acts on. Transfer thread.
  using MultiResultFilter = std::function<CURLMcode(std::string_view call, CURLMcode result)>;
  explicit CurlLooper(MultiResultFilter filter);
  ~CurlLooper() override;
  CurlLooper(const CurlLooper&) = delete;
  CurlLooper& operator=(const CurlLooper&) = delete;

  bool Start() override;
  bool Stop() override;
  void AddRequest(std::shared_ptr<CurlRequest> request) override;
  void AddRequests(std::vector<std::shared_ptr<CurlRequest>> requests) override;
  void SetUserAgent(std::string agent) override;

  // How many transfers run at once; the rest wait in the order they were queued. Before Start
  // only.
  void SetMaxRunning(size_t count) { m_maxRunning = count == 0 ? 1 : count; }
  static constexpr size_t kDefaultMaxRunning = 16;
  // The stall time and the unit of the waits between tries; by default from the environment
  // (TransferTimes::FromEnvironment), read when the engine is made. Before Start only.
  void SetTimes(const TransferTimes& times) { m_times = times; }

 private:
  // A request that has started, with its place in the order of queueing.
  struct Held {
    uint64_t order = 0;
    std::shared_ptr<CurlRequest> request;
  };
  struct Retry {
    std::chrono::steady_clock::time_point due;
    Held held;
  };

  // Wakes the transfer thread for new requests, idle or waiting on the sockets.
  void Wake();
  void RunLoop();
  // Moves the queued requests behind those taken in before. When the thread holds nothing,
  // waits for requests first. False when Stop was called.
  bool TakeQueued();
  // One turn: starts what is due and what fits, lets libcurl work, handles every transfer it
  // reports ended and every try that stalled, and waits on the sockets for at most a short
  // bound. CURLM_OK, or the error of the multi handle.
  CURLMcode Turn();
  // A transfer has ended for good: its finish callback, then its done callback.
  void Finish(Held held, CURLcode result);
  // A try ended (its handle detached): the request waits for its next try or finishes.
  void EndTry(Held held, CURLcode result);
  // Starts the request's next try; false when it finished instead (its handle could not be
  // made or attached).
  bool StartTry(Held held);
  // The first request taken in and not started yet, taken out of the queue; null when none.
  std::shared_ptr<CurlRequest> NextQueued();
  // Ends, as timed out, every running try that has received nothing for the stall time.
  CURLMcode EndStalledTries();
  // Finishes every request the thread holds with the result for the multi error.
  void FailAll(CURLMcode error);
  // At the end of the thread: detaches every handle still attached and cancels every request
  // not finished, queued ones included, without a callback.
  void DropAll();
  // The result of a multi call as the engine acts on it (through the test filter), with a
  // failure written to the diagnostic log.
  CURLMcode Checked(std::string_view call, CURLMcode result);

  CURLM* m_multi = nullptr;
  MultiResultFilter m_filter;
  std::unique_ptr<std::thread> m_thread;
  std::atomic<bool> m_stop{false};
  // Guards m_pending and m_userAgent only; never held while libcurl or a callback runs.
  std::mutex m_mutex;
  // Wakes the idle transfer thread for new requests and for Stop (a busy one is woken from
  // its wait on the sockets by curl_multi_wakeup).
  std::condition_variable m_wake;
  std::vector<std::shared_ptr<CurlRequest>> m_pending;
  std::string m_userAgent;  // guarded by m_mutex
  // The transfer thread's copy of m_userAgent, taken with the queued requests.
  std::string m_agentInUse;
  // The transfer thread's own. Taken in and not started yet, in the order of queueing: each
  // vector is what one turn took from m_pending (swapped, not copied: an update queues a
  // hundred thousand requests at once); the front one is started from m_next on, and its
  // started places are empty.
  std::deque<std::vector<std::shared_ptr<CurlRequest>>> m_queue;
  size_t m_next = 0;
  std::map<CURL*, Held> m_running;  // attached easy handle -> its request
  // Between two tries, without a handle: they hold no running place while they wait, and
  // start again, before any request not started yet, once due.
  std::vector<Retry> m_retries;
  uint64_t m_started = 0;  // requests started so far: the order of the next
  size_t m_maxRunning = kDefaultMaxRunning;
  TransferTimes m_times = TransferTimes::FromEnvironment();
};

}  // namespace velquin
