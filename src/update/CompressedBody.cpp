#include "update/CompressedBody.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/ZstdDecoder.h"
#include "platform/BeneathDirectory.h"
#include "platform/Text.h"

namespace velquin {
namespace {
// The rebuilt bytes go to the digest in pieces of this size, as a plain download's arrive:
// one piece of the patch can rebuild hundreds of megabytes.
constexpr size_t kDigestPiece = 64 * 1024;
}  // namespace

CompressedBody::CompressedBody(uint64_t size, const std::string& md5, const std::string& sha256)
    : m_size(size), m_md5Listed(AsciiLower(md5)), m_sha256Listed(AsciiLower(sha256)) {
  if (!m_sha256Listed.empty()) m_sha256 = std::make_unique<trust::Sha256>();
}

CompressedBody::~CompressedBody() = default;

Expected<void> CompressedBody::Begin(int out, uint64_t size, int dir,
                                     const std::string* referenceLeaf) {
  // The body cannot be used: it says why, and so does the problem.
  const auto unusable = [this](std::string why, int error) {
    if (error != 0) why += std::string(": ") + std::strerror(error);
    Fail(why);
    return velquin::Fail(std::move(why), error);
  };
  // The file is rebuilt in place at its listed size: no window of it is held in memory.
  MappedFile output = MappedFile::Writable(out, size);
  if (!output.Valid()) {
    const int error = errno;
    // A full disk: not the body's fault.
    if (error == ENOSPC || error == EDQUOT) {
      return velquin::Fail("the temporary file cannot take the file's size", error);
    }
    // A file system that maps no files for writing still takes the plain file's writes.
    return unusable("the temporary file could not be mapped", error);
  }
  MappedFile reference;
  if (referenceLeaf != nullptr) {
    // The installed file the patch was made against, reached as the download reaches its
    // temporary file: beneath the install directory, through no link, and only a regular
    // file (a FIFO put there would block the open without O_NONBLOCK).
    const FileDescriptor file(
        openat(dir, referenceLeaf->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat installed {};
    if (!file.Valid() || fstat(file.Get(), &installed) != 0) {
      return unusable("the installed file could not be read", errno);
    }
    if (!S_ISREG(installed.st_mode)) return unusable("the installed file is not a regular file", 0);
    reference = MappedFile::ReadOnly(file.Get(), static_cast<size_t>(installed.st_size));
    if (!reference.Valid()) return unusable("the installed file could not be mapped", errno);
  }
  m_out = std::move(output);
  m_maxWindowLog = referenceLeaf != nullptr ? ZstdBufferDecoder::kPatchMaxWindowLog
                                            : ZstdDecoder::kDefaultMaxWindowLog;
  m_reference = std::move(reference);
  NewDecoder();
  return {};
}

Expected<uint64_t> CompressedBody::DigestRebuilt(DigestWorker& digester,
                                                 const std::shared_ptr<DigestWorker::Job>& job) {
  const uint64_t produced = Produced();
  // The digest covers exactly the bytes rebuilt, read back from the mapped file.
  while (m_digested < produced) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kDigestPiece, produced - m_digested));
    const Expected<std::string_view> bytes = ReadOutput(m_digested, piece);
    if (!bytes) {
      Fail(bytes.problem().what);
      return bytes.problem();
    }
    digester.Add(job, bytes->data(), bytes->size());
    m_digested += piece;
  }
  return produced;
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
  m_digested = 0;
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
