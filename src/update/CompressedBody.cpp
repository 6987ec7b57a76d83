#include "update/CompressedBody.h"

#include "platform/Text.h"

namespace velquin {

CompressedBody::CompressedBody(uint64_t size, const std::string& md5, const std::string& sha256)
    : m_size(size), m_md5Listed(AsciiLower(md5)), m_sha256Listed(AsciiLower(sha256)) {
  if (!m_sha256Listed.empty()) m_sha256 = std::make_unique<trust::Sha256>();
}

CompressedBody::~CompressedBody() = default;

void CompressedBody::Begin(MappedFile out, MappedFile reference, int maxWindowLog) {
  m_out = std::move(out);
  m_maxWindowLog = maxWindowLog;
  m_reference = std::move(reference);
  NewDecoder();
}

void CompressedBody::NewDecoder() {
  m_decoder = std::make_unique<ZstdBufferDecoder>(m_out, m_reference, m_maxWindowLog);
}

Expected<std::string_view> CompressedBody::ReadOutput(uint64_t offset, size_t size) {
  // Copied out under the bus-error guard before anyone reads it: the digest's own code holds
  // a lock and allocates, which a jump out of it would leave behind.
  if (m_readBuffer.size() < size) m_readBuffer.resize(size);
  if (const Expected<void> copied = m_out.CopyOut(static_cast<size_t>(offset), m_readBuffer.data(), size);
      !copied) {
    return velquin::Fail("the output file changed size while it was read", copied.problem().error);
  }
  return std::string_view(m_readBuffer.data(), size);
}

void CompressedBody::Release() {
  // The decoder stays for what it knows (whether its frame ended); it is never fed again.
  m_out.Reset();
  m_reference.Reset();
}

void CompressedBody::Restart() {
  if (m_decoder) NewDecoder();
  digested = 0;
  m_md5.Reset();
  if (m_sha256) m_sha256->Reset();
  m_received = 0;
  m_problem.clear();
}

bool CompressedBody::Add(const char* data, size_t size) {
  if (Bad()) return false;
  // A server that sends more than listed could send without end: stop at once.
  m_received += size;
  if (m_received > m_size) {
    m_problem = "more than the listed " + std::to_string(m_size) + " bytes arrived";
    return false;
  }
  if (!m_md5Listed.empty()) m_md5.Update(data, size);
  if (m_sha256) m_sha256->Update(data, size);
  if (m_decoder == nullptr) {
    m_problem = "the zstd decoder was not started";
    return false;
  }
  if (!m_decoder->Feed(data, size)) {
    m_problem = m_decoder->Error();
    return false;
  }
  return true;
}

std::string CompressedBody::Problem() {
  if (Bad()) return m_problem;
  if (m_decoder == nullptr || !m_decoder->Complete()) return "the body ends inside a zstd frame";
  if (!m_md5Listed.empty()) {
    if (const std::string digest = m_md5.HexDigest(); digest != m_md5Listed) {
      return "MD5 " + digest + " where the manifest lists " + m_md5Listed;
    }
  }
  if (m_sha256) {
    if (const std::string digest = m_sha256->HexDigest(); digest != m_sha256Listed) {
      return "SHA-256 " + digest + " where the manifest lists " + m_sha256Listed;
    }
  }
  return {};
}

}  // namespace velquin
