#include "update/CompressedBody.h"

#include "platform/Text.h"

namespace velquin {

CompressedBody::CompressedBody(uint64_t zsize, const std::string& zsha256)
    : m_zsize(zsize), m_zsha256(AsciiLower(zsha256)) {
  if (!m_zsha256.empty()) m_sha256 = std::make_unique<trust::Sha256>();
}

bool CompressedBody::Add(const char* data, size_t size, const ZstdDecoder::Sink& sink) {
  if (Bad()) return false;
  // A server that sends more than listed could send without end: stop at once.
  m_received += size;
  if (m_received > m_zsize) {
    m_problem = "more than the listed " + std::to_string(m_zsize) + " bytes arrived";
    return false;
  }
  if (m_sha256) m_sha256->Update(data, size);
  bool refused = false;
  const bool ok = m_decoder.Feed(data, size, [&](const char* out, size_t bytes) {
    refused = !sink(out, bytes);
    return !refused;
  });
  if (!ok && !refused) m_problem = m_decoder.Error();
  return ok;
}

std::string CompressedBody::Problem() {
  if (Bad()) return m_problem;
  if (!m_decoder.Complete()) return "the body ends inside a zstd frame";
  if (m_sha256) {
    if (const std::string digest = m_sha256->HexDigest(); digest != m_zsha256) {
      return "SHA-256 " + digest + " where the manifest lists " + m_zsha256;
    }
  }
  return {};
}

}  // namespace velquin
