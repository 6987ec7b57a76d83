// The process's transfer engine: one transfer thread runs every HTTP transfer on a libcurl multi
// handle, in batches. Start, Stop and AddRequest: any thread (Stop never from a callback);
// everything else: the transfer thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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
  // callback runs after it returns; requests still queued are cancelled and dropped.
  virtual bool Stop() = 0;
  // Queues a completely configured request; it runs in the next batch. Returns at once.
  virtual void AddRequest(std::shared_ptr<CurlRequest> request) = 0;
  // Queues several requests at once: they all run in the same batch.
  virtual void AddRequests(std::vector<std::shared_ptr<CurlRequest>> requests) = 0;
};

class CurlLooper : public ICurlLooper {
 public:
  // The one engine of the process, created on first use.
  static ICurlLooper* GetInstance();

  // Public so that tests can run engines of their own; the program uses GetInstance.
  CurlLooper();
  ~CurlLooper() override;
  CurlLooper(const CurlLooper&) = delete;
  CurlLooper& operator=(const CurlLooper&) = delete;

  bool Start() override;
  bool Stop() override;
  void AddRequest(std::shared_ptr<CurlRequest> request) override;
  void AddRequests(std::vector<std::shared_ptr<CurlRequest>> requests) override;

  // How many transfers of a batch run at once; the rest wait in key order. Before Start only.
  void SetMaxRunning(size_t count) { m_maxRunning = count == 0 ? 1 : count; }
  static constexpr size_t kDefaultMaxRunning = 16;

 private:
  using RequestMap = std::map<CURL*, std::shared_ptr<CurlRequest>>;
  struct Completion {
    CURL* handle;
    CURLcode result;
  };

  void RunLoop();
  // Runs one batch until every transfer in it has finished or Stop was called; records each
  // completion in the order libcurl reports it.
  void RunBatch(RequestMap& batch, std::vector<Completion>& finished);
  void DeliverCompletions(RequestMap& batch, const std::vector<Completion>& finished);
  // Detaches every handle of the batch that is still attached and drops the batch.
  void DropBatch(RequestMap& batch);
  void CancelPending();

  CURLM* m_multi = nullptr;
  std::unique_ptr<std::thread> m_thread;
  std::atomic<bool> m_stop{false};
  // Guards m_pending only; never held while libcurl or a callback runs.
  std::mutex m_mutex;
  // Wakes the idle transfer thread for new requests and for Stop.
  std::condition_variable m_wake;
  RequestMap m_pending;
  size_t m_maxRunning = kDefaultMaxRunning;
};

}  // namespace velquin
