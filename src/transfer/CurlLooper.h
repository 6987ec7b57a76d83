// The process's transfer engine: one transfer thread runs every HTTP transfer on a libcurl multi
// handle, in batches. Start, Stop and AddRequest: any thread (Stop never from a callback);
// everything else: the transfer thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // callback runs after it returns; every request not finished yet (queued, waiting in the
  // running batch or running) is cancelled and dropped without its done callback.
  virtual bool Stop() = 0;
  // Queues a completely configured request; it runs in the next batch. Returns at once. A
  // request runs once: queueing it again, even after it finished, is ignored.
  virtual void AddRequest(std::shared_ptr<CurlRequest> request) = 0;
  // Queues several requests at once: they all run in the same batch.
  virtual void AddRequests(std::vector<std::shared_ptr<CurlRequest>> requests) = 0;
};

// Every request gets exactly one finish and one done callback unless Stop comes first. When
// the multi handle itself fails (curl_multi_perform or curl_multi_poll report an error), the
// batch ends: what finished before keeps its result, and every request still running or
// waiting finishes with an error result (CURLE_OUT_OF_MEMORY, CURLE_RECV_ERROR when waiting on
// the sockets failed, CURLE_FAILED_INIT otherwise) and the status it has (0 when no response
// arrived). The next batch tries the multi handle again.
class CurlLooper : public ICurlLooper {
 public:
  // The program makes one at start-up and passes it to whoever queues transfers.
  CurlLooper();
  // For tests of the multi handle's failures: the filter sees the name ("curl_multi_perform",
  // "curl_multi_poll", "curl_multi_add_handle", "curl_multi_remove_handle") and result of
  // every such call of a batch, and returns the result the engine acts on. Transfer thread.
  using MultiResultFilter = std::function<CURLMcode(std::string_view call, CURLMcode result)>;
  explicit CurlLooper(MultiResultFilter filter);
  ~CurlLooper() override;
  CurlLooper(const CurlLooper&) = delete;
  CurlLooper& operator=(const CurlLooper&) = delete;

  bool Start() override;
  bool Stop() override;
  void AddRequest(std::shared_ptr<CurlRequest> request) override;
  void AddRequests(std::vector<std::shared_ptr<CurlRequest>> requests) override;

  // How many transfers of a batch run at once; the rest wait in the order they were queued.
  // Before Start only.
  void SetMaxRunning(size_t count) { m_maxRunning = count == 0 ? 1 : count; }
  static constexpr size_t kDefaultMaxRunning = 16;
  // The stall time and the unit of the waits between tries; by default from the environment
  // (TransferTimes::FromEnvironment), read when the engine is made. Before Start only.
  void SetTimes(const TransferTimes& times) { m_times = times; }

 private:
  struct Completion {
    size_t index;  // in Batch::requests
    CURLcode result;
  };
  struct Retry {
    std::chrono::steady_clock::time_point due;
    size_t index;  // in Batch::requests
  };
  struct Batch {
    // In queue order. A request leaves (becomes null) when its done callback runs.
    std::vector<std::shared_ptr<CurlRequest>> requests;
    size_t next = 0;                   // the first request not started yet
    std::map<CURL*, size_t> running;   // attached easy handle -> index in requests
    // Requests between two tries, without a handle: they hold no running place while they
    // wait, and start again, before any request not started yet, once due.
    std::vector<Retry> retries;
    std::vector<Completion> finished;  // in the order of finishing
  };

  void RunLoop();
  // Runs the batch until every transfer in it has finished or Stop was called (CURLM_OK), or
  // until the multi handle fails (its error). Runs each finish callback as its transfer ends.
  CURLMcode RunBatch(Batch& batch);
  void Finish(Batch& batch, size_t index, CURLcode result);
  // A try ended (its handle detached): the request waits for its next try or finishes.
  void EndTry(Batch& batch, size_t index, CURLcode result);
  // Starts the request's next try; false when it finished instead (its handle could not be
  // made or attached).
  bool StartTry(Batch& batch, size_t index);
  // Ends, as timed out, every running try that has received nothing for the stall time.
  CURLMcode EndStalledTries(Batch& batch);
  // Finishes every request still running or waiting with the result for the multi error.
  void FailBatch(Batch& batch, CURLMcode error);
  void DeliverCompletions(Batch& batch);
  // Detaches every handle of the batch that is still attached, cancels what did not finish and
  // drops the batch.
  void DropBatch(Batch& batch);
  void CancelPending();
  // The result of a multi call as the engine acts on it (through the test filter), with a
  // failure written to the diagnostic log.
  CURLMcode Checked(std::string_view call, CURLMcode result);

  CURLM* m_multi = nullptr;
  MultiResultFilter m_filter;
  std::unique_ptr<std::thread> m_thread;
  std::atomic<bool> m_stop{false};
  // Guards m_pending only; never held while libcurl or a callback runs.
  std::mutex m_mutex;
  // Wakes the idle transfer thread for new requests and for Stop.
  std::condition_variable m_wake;
  std::vector<std::shared_ptr<CurlRequest>> m_pending;
  size_t m_maxRunning = kDefaultMaxRunning;
  TransferTimes m_times = TransferTimes::FromEnvironment();
};

}  // namespace velquin
