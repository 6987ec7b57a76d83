// One HTTP or HTTPS GET on its own libcurl easy handle. Configured on the submitter's thread
// before it is queued; from then on used by the transfer thread only. A queued request holds
// only its settings: the transfer thread makes the easy handle when it starts the transfer and
// frees it when the transfer has finished, so a hundred thousand queued requests cost a
// few hundred bytes each instead of a handle each.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Runs on the transfer thread as soon as the transfer has finished, right before the done
// callback: the place to let go of what the transfer held (an open file) and to finish its
// work; the done callback then reports the outcome.
using FinishCallback = std::function<void(CURLcode result, int status)>;

// The bytes received so far are void: the body starts again from its first byte (a retry
// whose server could not or would not continue where the last try stopped).
using RestartCallback = std::function<void()>;

// How long the engine waits for a network that has gone quiet, and how long between tries.
struct TransferTimes {
  // A try that receives no byte for this long fails as timed out; connecting gives up after
  // it too. VELQUIN_STALL_SECONDS changes it.
  long stallSeconds = 30;
  // The unit of the waits between tries (1, 3 and 9 units; a Retry-After of up to 60 units):
  // a second. VELQUIN_RETRY_UNIT_MS changes it, for the tests, which cannot wait seconds for
  // every broken transfer they try.
  long retryUnitMs = 1000;
  // The defaults, changed by the environment variables above where they hold a positive
  // number.
  static TransferTimes FromEnvironment();
};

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
  // Retries a transfer that a flaky network broke, as one transfer to the callbacks: after a
  // failure to connect, a reset, a time-out, a body cut short, or HTTP 408, 429, 500, 502, 503
  // or 504, it tries again after 1, 3 and 9 units (see TransferTimes; a Retry-After up to 60
  // units is honoured), and gives up after 4 tries in a row that brought no new byte (a try
  // that brought some starts the count again). No retry after any other status, a cancel or a
  // failure of the multi handle. A retry asks only for the missing bytes (Range, with
  // If-Range carrying the first response's strong ETag or its Last-Modified) and continues
  // when the answer is 206 with the expected Content-Range and validator; a 200 goes on from
  // the first byte after `restart` was called; any other answer is given up and the next try
  // starts over. The write callback gets only the bytes of the file (the bodies of 200 and of
  // continuing 206 answers); other bodies are read and dropped. The finish and done callbacks
  // come once, after the last try, with its result and status (a 206 that completed the
  // file counts as 200). Before queueing only.
  void EnableRetries(RestartCallback restart);
  // For a file whose first `offset` bytes an earlier run kept (after EnableRetries): the first
  // try already asks only for the rest, with If-Range carrying `validator` (the strong ETag or
  // Last-Modified that run was answered with), and continues exactly as a retry does; any
  // other answer than the expected 206 starts the file over. fileLength: the whole file's
  // length when known (a Content-Range naming another is refused), else -1. Before queueing
  // only.
  void ContinueFrom(uint64_t offset, std::string validator, int64_t fileLength);
  // The validator of the file's answer (the first 200, or the one ContinueFrom gave while it
  // holds); empty when the server named none. Transfer thread, from the first byte of the
  // file on.
  const std::string& Validator() const { return m_validator; }

  // A header line ("If-None-Match: \"abc\"") every try of the request sends. Before queueing
  // only.
  void AddHeader(std::string line);
  // Asks for the body in one of these content codings ("zstd, gzip"), which libcurl undoes:
  // the write callback gets the decoded bytes. A retry after a coded body never continues it
  // where it stopped (the decoded bytes count differently from the sent ones): it starts it
  // over. After a body that came without a coding, the retries ask for none and continue it.
  // Before queueing only.
  void SetAcceptEncoding(std::string codings);
  // The validators of the last response, as it named them (empty when it did not, or when it
  // was made within the second its file last changed: see ReadValidators), for asking
  // conditionally next time: known from the finish callback on.
  struct Validators {
    std::string etag;
    std::string lastModified;
  };
  const Validators& ResponseValidators() const { return m_responseValidators; }

  // The easy handle while the transfer runs; null before it started and once it finished.
  CURL* GetHandle() const { return m_handle; }

  // How the last response marked the end of its body, known once the transfer finished (from
  // the finish callback on): the length it declared (Content-Length; -1 when none), and whether
  // the end was declared at all (a Content-Length, chunked encoding, or the end of an HTTP/2 or
  // later stream) rather than shown only by the server closing the connection, which a body cut
  // short looks exactly like. libcurl itself fails a body shorter than its Content-Length, and
  // a chunked body without its last chunk (CURLE_PARTIAL_FILE).
  // For a transfer completed by a continuing 206, the length is that of the whole file
  // (where the try started plus its Content-Length).
  struct BodyEnd {
    int64_t length = -1;
    bool declared = false;
  };
  const BodyEnd& GetBodyEnd() const { return m_bodyEnd; }

  // The transfer loop's side.
  // Marks the request queued; false when it was queued before: a request runs once. Any thread.
  bool MarkQueued() { return !m_queued.exchange(true); }
  // Makes the easy handle of the next try and gives it the URL, the fixed options, every
  // setting above and, for a retry that can continue, the Range it asks for. CURLE_OK, or
  // libcurl's code for what failed (no handle is kept then).
  // userAgent: the User-Agent header to send (empty: none).
  CURLcode CreateHandle(const TransferTimes& times = TransferTimes(),
                        const std::string& userAgent = std::string());
  // True when the running try has received no byte for the stall time (its start counts as a
  // byte).
  bool IsStalled(std::chrono::steady_clock::time_point now,
                 const TransferTimes& times) const;
  // Called by the transfer loop when a try has ended and its handle is detached: frees the
  // handle and, when the request retries and this try may be retried, returns the wait
  // before the next one (the request then waits for CreateHandle again); nullopt when the
  // transfer has ended (OnFinish follows).
  std::optional<std::chrono::milliseconds> EndTry(CURLcode result, const TransferTimes& times);
  // Called once by the transfer loop when the transfer has finished (or could not start) and
  // the handle is detached: keeps the HTTP status (0 when no response arrived), frees the easy
  // handle (its buffers with it: thousands of finished requests still held would otherwise
  // hold them all) and runs the finish callback.
  void OnFinish(CURLcode result);
  // Reports completion with libcurl's result; called once by the transfer loop.
  void OnDone(CURLcode result);
  // Aborts the transfer: at once when called from the write callback (its bytes are refused),
  // otherwise at the next write or progress dispatch. Transfer thread only.
  void Cancel() { m_cancelled = true; }
  bool IsCancelled() const { return m_cancelled; }

  size_t OnWrite(char* data, size_t size, size_t count);
  // How many tries the transfer took so far (1 for the first).
  int Tries() const { return m_tries; }
  int OnProgress(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

 protected:
  // For a request that makes its URL only when its transfer starts (it overrides Url): a
  // hundred thousand queued requests then hold no URL text each.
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

  // What this try's answer is to the body (decided at its first byte, or at its end).
  enum class Answer {
    Unknown,    // no byte and no end yet
    File,       // the file from its first byte (200)
    Continues,  // the file from m_tryOffset on (206 with the expected range)
    Foreign,    // not the file (an error status or a redirect): read and dropped
    Refused,    // the file, but not where it should continue: the try is given up
  };
  // Reads the try's answer from its headers; for File, the bytes kept so far are void.
  void Resolve();
  bool ContinuesAtOffset() const;
  // Frees the easy handle and the headers it was given.
  void FreeHandle();
  RestartCallback m_restart;
  curl_slist* m_headers = nullptr;  // the running try's If-Range and extra headers
  std::vector<std::string> m_extraHeaders;
  std::string m_acceptEncoding;
  Validators m_responseValidators;  // kept when the handle is freed
  bool m_retries = false;
  int m_tries = 0;
  int m_idleTries = 0;            // tries in a row that brought no new byte
  uint64_t m_delivered = 0;       // bytes of the file given to the write callback
  uint64_t m_furthest = 0;        // the most ever delivered: beyond it a byte is new
  uint64_t m_tryOffset = 0;       // where this try asked to start (0: no Range)
  uint64_t m_dropped = 0;         // bytes of this try's foreign body dropped
  Answer m_answer = Answer::Unknown;
  std::string m_validator;        // the strong ETag or Last-Modified of the file's first answer
  int64_t m_fileLength = -1;      // the whole file's length, when an answer said it
  std::chrono::steady_clock::time_point m_lastByte{};  // the try's start or its last byte
};

}  // namespace velquin
