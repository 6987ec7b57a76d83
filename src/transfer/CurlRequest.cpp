#include "transfer/CurlRequest.h"

#include <cstdlib>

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
  if (m_handle != nullptr) curl_easy_cleanup(m_handle);
}

CURLcode CurlRequest::CreateHandle() {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return CURLE_FAILED_INIT;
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
  if (m_bufferSize > 0) set(CURLOPT_BUFFERSIZE, m_bufferSize);
  if (m_hasWrite) {
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &WriteEntry);
  }
  if (m_hasProgress) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_XFERINFOFUNCTION, &ProgressEntry);
  }
  if (result != CURLE_OK) {
    curl_easy_cleanup(handle);
    return result;
  }
  m_handle = handle;
  return CURLE_OK;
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
  if (m_write) {
    // The dispatch holds its own reference so that the callback may drop any of its own.
    m_write(shared_from_this(), data, static_cast<uint32_t>(size), static_cast<uint32_t>(count));
  }
  // A callback that cancelled refuses these bytes: libcurl stops the transfer now, before it
  // reads more.
  return m_cancelled ? 0 : size * count;
}

int CurlRequest::OnProgress(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                            curl_off_t ulnow) {
  if (m_cancelled) return 1;
  if (m_progress) m_progress(shared_from_this(), dltotal, dlnow, ultotal, ulnow);
  return 0;
}

void CurlRequest::OnFinish(CURLcode result) {
  if (m_handle != nullptr) {
    long status = -1;
    if (curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = -1;
    m_status = static_cast<int>(status);
    m_bodyEnd = ReadBodyEnd(m_handle);
    curl_easy_cleanup(m_handle);
    m_handle = nullptr;
  }
  if (m_finish) m_finish(result, m_status);
}

void CurlRequest::SetBufferSize(long bytes) { m_bufferSize = bytes; }

void CurlRequest::OnDone(CURLcode result) {
  // The loop runs OnFinish first, which kept the status.
  if (m_done) m_done(shared_from_this(), result, m_status);
}

}  // namespace velquin
