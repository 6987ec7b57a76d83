// One HTTP or HTTPS GET on its own libcurl easy handle. Configured on the submitter's thread
// before it is queued; from then on used by the transfer thread only. A queued request holds
// only its settings: the transfer thread makes the easy handle when it starts the transfer and
// frees it when the transfer has finished, so a batch of a hundred thousand requests costs a
// few hundred bytes each instead of a handle each.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velquin {

class CurlRequest;

// Receives the body as it arrives: size * count bytes at data (not zero-terminated).
using WriteCallback =
    std::function<void(std::shared_ptr<CurlRequest>, char* data, uint32_t size, uint32_t count)>;
// Byte counts as libcurl reports them: expected download size (0 until announced), bytes
// downloaded, expected upload size, bytes uploaded.
using ProgressCallback = std::function<void(std::shared_ptr<CurlRequest>, int64_t dltotal,
                                            int64_t dlnow, int64_t ultotal, int64_t ulnow)>;
// The outcome: libcurl's result code and the HTTP status of the last response (0 when none
// arrived, -1 when it could not be queried). An HTTP error status is not a transfer failure.
using DoneCallback = std::function<void(std::shared_ptr<CurlRequest>, CURLcode result, int status)>;
// Runs on the transfer thread as soon as the transfer has finished, before the done callback,
// which waits for the end of the whole batch: the place to let go of what the transfer held
// (an open file), so that a large batch never holds more than its running transfers do.
using FinishCallback = std::function<void(CURLcode result, int status)>;

// Percent-escapes every byte of a URL except ASCII letters, digits and the fourteen characters
// ! & ' ( ) * - . / : = ? _ ~ , with upper-case hex digits.
std::string EscapeUrl(std::string_view url);

class CurlRequest : public std::enable_shared_from_this<CurlRequest> {
 public:
  // Requests are always shared-owned: the callbacks receive a shared pointer to the request.
  static std::shared_ptr<CurlRequest> Create(std::string_view url);

  explicit CurlRequest(std::string_view url);
  virtual ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // The settings reach libcurl when the transfer starts; an option libcurl refuses then fails
  // the transfer with libcurl's code, through the finish and done callbacks. Always true.
  bool SetWriteCallback(WriteCallback callback);
  bool SetProgressCallback(ProgressCallback callback);
  bool SetDoneCallback(DoneCallback callback);
  bool SetFinishCallback(FinishCallback callback);
  // Larger reads for large bodies: fewer system calls per byte. Before queueing only.
  void SetBufferSize(long bytes);

  // The easy handle while the transfer runs; null before it started and once it finished.
  CURL* GetHandle() const { return m_handle; }

  // How the last response marked the end of its body, known once the transfer finished (from
  // the finish callback on): the length it declared (Content-Length; -1 when none), and whether
  // the end was declared at all (a Content-Length, chunked encoding, or the end of an HTTP/2 or
  // later stream) rather than shown only by the server closing the connection, which a body cut
  // short looks exactly like. libcurl itself fails a body shorter than its Content-Length, and
  // a chunked body without its last chunk (CURLE_PARTIAL_FILE).
  struct BodyEnd {
    int64_t length = -1;
    bool declared = false;
  };
  const BodyEnd& GetBodyEnd() const { return m_bodyEnd; }

  // The transfer loop's side.
  // Marks the request queued; false when it was queued before: a request runs once. Any thread.
  bool MarkQueued() { return !m_queued.exchange(true); }
  // Makes the easy handle and gives it the URL, the fixed options and every setting above.
  // CURLE_OK, or libcurl's code for what failed (no handle is kept then).
  CURLcode CreateHandle();
  // Called once by the transfer loop when the transfer has finished (or could not start) and
  // the handle is detached: keeps the HTTP status (0 when no response arrived), frees the easy
  // handle (its buffers with it; a batch of thousands would otherwise hold them all until its
  // end) and runs the finish callback.
  void OnFinish(CURLcode result);
  // Reports completion with libcurl's result; called once by the transfer loop.
  void OnDone(CURLcode result);
  // Aborts the transfer: at once when called from the write callback (its bytes are refused),
  // otherwise at the next write or progress dispatch. Transfer thread only.
  void Cancel() { m_cancelled = true; }
  bool IsCancelled() const { return m_cancelled; }

  size_t OnWrite(char* data, size_t size, size_t count);
  int OnProgress(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

 protected:
  // For a request that makes its URL only when its transfer starts (it overrides Url): a
  // batch of a hundred thousand queued requests then holds no URL text each.
  CurlRequest() = default;
  // The URL to ask for, not escaped yet; by default the one given at creation. Called on the
  // transfer thread when the transfer starts.
  virtual std::string Url() const { return m_url; }

 private:
  std::string m_url;  // as given; escaped when the transfer starts
  long m_bufferSize = 0;  // 0: libcurl's default
  bool m_hasWrite = false;
  bool m_hasProgress = false;
  std::atomic<bool> m_queued{false};
  CURL* m_handle = nullptr;
  bool m_cancelled = false;
  int m_status = 0;  // the HTTP status kept when the handle is freed
  BodyEnd m_bodyEnd;  // kept when the handle is freed
  WriteCallback m_write;
  ProgressCallback m_progress;
  DoneCallback m_done;
  FinishCallback m_finish;
};

}  // namespace velquin
