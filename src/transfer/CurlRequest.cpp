#include "transfer/CurlRequest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/Text.h"

namespace velquin {
namespace {

bool IsKeptInUrl(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '&': case '\'': case '(': case ')': case '*': case '-':
    case '.': case '/': case ':': case '=': case '?': case '_': case '~':
      return true;
    default:
      return false;
  }
}

size_t WriteEntry(char* data, size_t size, size_t count, void* user) {
  return static_cast<CurlRequest*>(user)->OnWrite(data, size, count);
}

int ProgressEntry(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                  curl_off_t ulnow) {
  return static_cast<CurlRequest*>(user)->OnProgress(dltotal, dlnow, ultotal, ulnow);
}

// A foreign body (an error page) of a retried transfer is read and dropped up to this size;
// a larger one ends the try, as no error page needs more.
constexpr uint64_t kForeignBodyLimit = 1 << 20;
// The most a Retry-After is honoured, in retry units.
constexpr long kMostRetryAfter = 60;
// Tries in a row without a new byte before a transfer is given up.
constexpr int kMostIdleTries = 4;

// A positive number from the environment, or `fallback`.
long PositiveFromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != nullptr && *end == '\0' && value > 0 ? value : fallback;
}

// The first value of a header of the last response, without surrounding blanks; empty when
// it has none.
std::string HeaderValue(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr || header->value == nullptr) {
    return {};
  }
  std::string value = header->value;
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

// The validator a retry may carry in If-Range: a strong ETag, or else the Last-Modified date
// (a weak ETag may not be used there). Empty when the answer has neither.
std::string ValidatorOf(CURL* handle) {
  std::string etag = HeaderValue(handle, "ETag");
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return HeaderValue(handle, "Last-Modified");
}

// The validators of the last response for asking conditionally next time, or none when the
// file changed within the second the response was made (its Last-Modified not before its
// Date): a server that makes them from the time in whole seconds (and the size) would give a
// file replaced within that second the same ones, and a conditional request would keep the
// older bytes for good. A response without Last-Modified keeps its ETag.
CurlRequest::Validators ReadValidators(CURL* handle) {
  CurlRequest::Validators validators{HeaderValue(handle, "ETag"), HeaderValue(handle, "Last-Modified")};
  if (validators.lastModified.empty()) return validators;
  const std::string date = HeaderValue(handle, "Date");
  const time_t modified = curl_getdate(validators.lastModified.c_str(), nullptr);
  const time_t served = date.empty() ? -1 : curl_getdate(date.c_str(), nullptr);
  if (modified == -1 || served == -1 || served <= modified) return {};
  return validators;
}

bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The failures of the network itself, which another try may not meet.
bool IsRetryableResult(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// The statuses of a server that is busy or briefly broken.
bool IsRetryableStatus(long status) {
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

// How the last response's body was delimited (see CurlRequest::BodyEnd).
CurlRequest::BodyEnd ReadBodyEnd(CURL* handle) {
  CurlRequest::BodyEnd end;
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    end.length = length;
    end.declared = true;
    return end;
  }
  // HTTP/2 and later end every body with a frame of their own.
  long version = 0;
  if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
      (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3)) {
    end.declared = true;
    return end;
  }
  // Chunked, as the last response's headers say (the last coding is the one libcurl undoes).
  // Should libcurl have been built without its header API, the end counts as not declared.
  curl_header* header = nullptr;
  if (curl_easy_header(handle, "Transfer-Encoding", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
      header != nullptr && header->value != nullptr) {
    std::string codings = AsciiLower(header->value);
    while (!codings.empty() && (codings.back() == ' ' || codings.back() == '\t')) {
      codings.pop_back();
    }
    end.declared = codings.ends_with("chunked");
  }
  return end;
}

}  // namespace

TransferTimes TransferTimes::FromEnvironment() {
  TransferTimes times;
  times.stallSeconds = PositiveFromEnvironment("VELQUIN_STALL_SECONDS", times.stallSeconds);
  times.retryUnitMs = PositiveFromEnvironment("VELQUIN_RETRY_UNIT_MS", times.retryUnitMs);
  return times;
}

std::string EscapeUrl(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size() + url.size() / 2);
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsKeptInUrl(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::shared_ptr<CurlRequest> CurlRequest::Create(std::string_view url) {
  return std::make_shared<CurlRequest>(url);
}

CurlRequest::CurlRequest(std::string_view url) : m_url(url) {}

CurlRequest::~CurlRequest() {
  // Cleanup also detaches a handle that is still attached to a multi handle.
  // The callbacks, and whatever they hold, go after it with the members.
  FreeHandle();
}

void CurlRequest::FreeHandle() {
  if (m_handle != nullptr) curl_easy_cleanup(m_handle);
  m_handle = nullptr;
  if (m_headers != nullptr) curl_slist_free_all(m_headers);
  m_headers = nullptr;
}

CURLcode CurlRequest::CreateHandle(const TransferTimes& times, const std::string& userAgent) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return CURLE_FAILED_INIT;
  ++m_tries;
  m_answer = Answer::Unknown;
  m_dropped = 0;
  // A retry continues the bytes kept only when the file's first answer named a validator:
  // without one, a file changed on the server between two tries could not be told apart.
  // Nor when the body comes in a content coding: the bytes kept count decoded, a Range counts
  // them as sent (EndTry stops asking for a coding once a body came without one).
  m_tryOffset = m_retries && m_delivered > 0 && !m_validator.empty() && m_acceptEncoding.empty()
                    ? m_delivered
                    : 0;
  CURLcode result = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (result == CURLE_OK) result = curl_easy_setopt(handle, option, value);
  };
  // URLs are UTF-8 already; libcurl keeps its own copy of the escaped text.
  const std::string url = EscapeUrl(Url());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_FOLLOWLOCATION, 1L);
  // (Escaping keeps the scheme.)
  const bool secure = url.size() >= 8 && curl_strnequal(url.data(), "https://", 8);
  // libcurl of this platform follows redirects without limit, so a redirect loop would hang the
  // updater: bound them as newer libcurl does, and only towards HTTP and HTTPS. What was asked
  // for over HTTPS is never fetched over plain HTTP, where anyone on the way could change it.
  set(CURLOPT_MAXREDIRS, 30L);
  set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // The process is multi-threaded: libcurl must not use signals for its timeouts.
  set(CURLOPT_NOSIGNAL, 1L);
  // Over HTTP/2 (which libcurl speaks only over TLS) a burst of requests to one host waits for
  // the first connection and shares it instead of opening one connection each. Not for plain
  // HTTP: there the wait gains nothing, and against a server that closes every connection
  // after one response it runs the transfers one after another.
  if (secure) set(CURLOPT_PIPEWAIT, 1L);
  // The standard variable for a private CA bundle (used by the tests' own CA). Verification
  // of peer and host stays on either way.
  if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle != '\0') {
    set(CURLOPT_CAINFO, bundle);
  }
  // A network that goes quiet while connecting gives up as one that goes quiet later does;
  // the transfer loop watches for the rest (IsStalled).
  set(CURLOPT_CONNECTTIMEOUT, times.stallSeconds);
  if (m_bufferSize > 0) set(CURLOPT_BUFFERSIZE, m_bufferSize);
  // A retried transfer reads every body itself, to drop what is not the file.
  if (m_hasWrite || m_retries) {
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &WriteEntry);
  }
  if (!userAgent.empty()) set(CURLOPT_USERAGENT, userAgent.c_str());
  if (!m_acceptEncoding.empty()) set(CURLOPT_ACCEPT_ENCODING, m_acceptEncoding.c_str());
  std::string range;
  curl_slist* headers = nullptr;
  const auto addHeader = [&](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers, line.c_str());
    if (longer == nullptr) {
      if (result == CURLE_OK) result = CURLE_OUT_OF_MEMORY;
      return;
    }
    headers = longer;
  };
  if (m_tryOffset > 0) {
    range = std::to_string(m_tryOffset) + "-";
    set(CURLOPT_RANGE, range.c_str());
    addHeader("If-Range: " + m_validator);
  }
  for (const std::string& line : m_extraHeaders) addHeader(line);
  if (headers != nullptr) set(CURLOPT_HTTPHEADER, headers);
  if (m_hasProgress) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_XFERINFOFUNCTION, &ProgressEntry);
  }
  if (result != CURLE_OK) {
    curl_easy_cleanup(handle);
    if (headers != nullptr) curl_slist_free_all(headers);
    return result;
  }
  m_handle = handle;
  m_headers = headers;
  m_lastByte = std::chrono::steady_clock::now();
  return CURLE_OK;
}

bool CurlRequest::IsStalled(std::chrono::steady_clock::time_point now,
                            const TransferTimes& times) const {
  return m_handle != nullptr && now - m_lastByte >= std::chrono::seconds(times.stallSeconds);
}

void CurlRequest::AddHeader(std::string line) { m_extraHeaders.push_back(std::move(line)); }

void CurlRequest::SetAcceptEncoding(std::string codings) { m_acceptEncoding = std::move(codings); }

void CurlRequest::EnableRetries(RestartCallback restart) {
  m_restart = std::move(restart);
  m_retries = true;
}

void CurlRequest::ContinueFrom(uint64_t offset, std::string validator, int64_t fileLength) {
  // As if a first try had delivered the bytes and failed: CreateHandle then asks for the rest,
  // and a try that brings nothing new counts as idle.
  m_delivered = offset;
  m_furthest = offset;
  m_validator = std::move(validator);
  m_fileLength = fileLength;
}

bool CurlRequest::ContinuesAtOffset() const {
  // "bytes <first>-<last>/<length or *>", from exactly where the kept bytes end to the end.
  const std::string range = HeaderValue(m_handle, "Content-Range");
  if (!range.starts_with("bytes ")) return false;
  const std::string_view span = std::string_view(range).substr(6);
  const size_t dash = span.find('-');
  const size_t slash = span.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  uint64_t first = 0, last = 0, length = 0;
  if (!ParseNumber(span.substr(0, dash), first) ||
      !ParseNumber(span.substr(dash + 1, slash - dash - 1), last) || first != m_tryOffset ||
      last < first) {
    return false;
  }
  const std::string_view total = span.substr(slash + 1);
  if (total != "*") {
    if (!ParseNumber(total, length) || last + 1 != length) return false;
    if (m_fileLength >= 0 && length != static_cast<uint64_t>(m_fileLength)) return false;
  }
  // A server that names its validator must name the same one: otherwise the file changed,
  // whatever the server thought of our If-Range.
  const std::string etag = HeaderValue(m_handle, "ETag");
  if (!etag.empty() && m_validator.starts_with("\"") && etag != m_validator) return false;
  const std::string modified = HeaderValue(m_handle, "Last-Modified");
  if (!modified.empty() && !m_validator.starts_with("\"") && modified != m_validator) {
    return false;
  }
  return true;
}

void CurlRequest::Resolve() {
  long status = 0;
  if (curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  if (status == 200) {
    // The file from its first byte: whatever was kept goes.
    if (m_delivered > 0 && m_restart) m_restart();
    m_delivered = 0;
    m_answer = Answer::File;
    m_validator = ValidatorOf(m_handle);
    curl_off_t length = -1;
    if (curl_easy_getinfo(m_handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
      length = -1;
    }
    m_fileLength = length;
    return;
  }
  if (status == 206 && m_tryOffset > 0 && ContinuesAtOffset()) {
    m_answer = Answer::Continues;
    return;
  }
  if ((status >= 200 && status < 300) || (m_tryOffset > 0 && status == 416)) {
    // Part of something (or a range the server would not give), but not what follows the kept bytes: they go, and the next try
    // asks for the whole file.
    if (m_delivered > 0 && m_restart) m_restart();
    m_delivered = 0;
    m_validator.clear();
    m_answer = Answer::Refused;
    return;
  }
  m_answer = Answer::Foreign;
}

std::optional<std::chrono::milliseconds> CurlRequest::EndTry(CURLcode result,
                                                             const TransferTimes& times) {
  if (m_handle == nullptr) return std::nullopt;
  if (m_retries && m_answer == Answer::Unknown && result == CURLE_OK) Resolve();
  long status = -1;
  if (curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = -1;
  m_status = static_cast<int>(status);
  m_bodyEnd = ReadBodyEnd(m_handle);
  m_responseValidators = ReadValidators(m_handle);
  // A body that came in no content coding holds the file's own bytes: the tries after it ask
  // for no coding either, so that they can continue those bytes with a Range.
  if (!m_acceptEncoding.empty() && m_delivered > 0) {
    const std::string coding = HeaderValue(m_handle, "Content-Encoding");
    if (coding.empty() || curl_strequal(coding.c_str(), "identity")) m_acceptEncoding.clear();
  }
  curl_off_t retryAfter = 0;
  if (curl_easy_getinfo(m_handle, CURLINFO_RETRY_AFTER, &retryAfter) != CURLE_OK) retryAfter = 0;
  const bool continued = m_answer == Answer::Continues;
  if (continued) {
    // The file was put together across tries: this body is its end.
    if (m_bodyEnd.length >= 0) m_bodyEnd.length += static_cast<int64_t>(m_tryOffset);
    if (m_status == 206) m_status = 200;
  }
  FreeHandle();
  if (!m_retries || m_cancelled) return std::nullopt;
  if (result == CURLE_OK && (m_answer == Answer::File || continued)) return std::nullopt;
  bool retryable = false;
  if (m_answer == Answer::Refused) {
    retryable = true;
  } else if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && m_answer == Answer::Foreign)) {
    retryable = IsRetryableResult(result);
  } else {
    retryable = m_answer == Answer::Foreign && IsRetryableStatus(status);
  }
  if (!retryable) return std::nullopt;
  const bool progressed = m_delivered > m_furthest;
  m_furthest = std::max(m_furthest, m_delivered);
  m_idleTries = progressed ? 0 : m_idleTries + 1;
  if (m_idleTries >= kMostIdleTries) return std::nullopt;
  static constexpr long kWaits[] = {1, 3, 9};
  long units = kWaits[std::clamp(m_idleTries - 1, 0, 2)];
  if (retryAfter > 0) units = std::min<long>(static_cast<long>(retryAfter), kMostRetryAfter);
  return std::chrono::milliseconds(units * times.retryUnitMs);
}

bool CurlRequest::SetWriteCallback(WriteCallback callback) {
  m_write = std::move(callback);
  m_hasWrite = true;
  return true;
}

bool CurlRequest::SetProgressCallback(ProgressCallback callback) {
  m_progress = std::move(callback);
  m_hasProgress = true;
  return true;
}

bool CurlRequest::SetDoneCallback(DoneCallback callback) {
  m_done = std::move(callback);
  return true;
}

bool CurlRequest::SetFinishCallback(FinishCallback callback) {
  m_finish = std::move(callback);
  return true;
}

size_t CurlRequest::OnWrite(char* data, size_t size, size_t count) {
  if (m_cancelled) return 0;
  m_lastByte = std::chrono::steady_clock::now();
  const size_t bytes = size * count;
  if (m_retries) {
    if (m_answer == Answer::Unknown) Resolve();
    // (A restart that could not truncate what was kept cancels.)
    if (m_cancelled || m_answer == Answer::Refused) return 0;
    if (m_answer == Answer::Foreign) {
      m_dropped += bytes;
      return m_dropped > kForeignBodyLimit ? 0 : bytes;
    }
  }
  if (m_write) {
    // The dispatch holds its own reference so that the callback may drop any of its own.
    m_write(shared_from_this(), data, static_cast<uint32_t>(size), static_cast<uint32_t>(count));
  }
  if (m_cancelled) return 0;
  m_delivered += bytes;
  // A callback that cancelled refuses these bytes: libcurl stops the transfer now, before it
  // reads more.
  return bytes;
}

int CurlRequest::OnProgress(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                            curl_off_t ulnow) {
  if (m_cancelled) return 1;
  // A try that continues counts the bytes kept before it.
  if (m_answer == Answer::Continues && dltotal > 0) {
    dltotal += static_cast<curl_off_t>(m_tryOffset);
    dlnow += static_cast<curl_off_t>(m_tryOffset);
  }
  if (m_progress) m_progress(shared_from_this(), dltotal, dlnow, ultotal, ulnow);
  return 0;
}

void CurlRequest::OnFinish(CURLcode result) {
  if (m_handle != nullptr) {
    long status = -1;
    if (curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = -1;
    m_status = static_cast<int>(status);
    m_bodyEnd = ReadBodyEnd(m_handle);
    m_responseValidators = ReadValidators(m_handle);
    FreeHandle();
  }
  if (m_finish) m_finish(result, m_status);
}

void CurlRequest::SetBufferSize(long bytes) { m_bufferSize = bytes; }

void CurlRequest::OnDone(CURLcode result) {
  // The loop runs OnFinish first, which kept the status.
  if (m_done) m_done(shared_from_this(), result, m_status);
}

}  // namespace velquin
