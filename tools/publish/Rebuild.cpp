#include "publish/Rebuild.h"

#include <fcntl.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/Md5.h"
#include "core/ZstdBufferDecoder.h"
#include "core/ZstdDecoder.h"
#include "platform/MappedFile.h"
#include "publish/Handles.h"
#include "trust/Sha256.h"

namespace velquin::publish {
namespace {

constexpr size_t kBlock = 1 << 20;

// Closes a descriptor when it goes.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// An unnamed file to rebuild into: beside the body (the same file system as the release, which
// has room for files of this size), or in the temporary directory when the server directory
// cannot be written. It is gone when closed.
Expected<int> UnnamedFile(const std::string& bodyPath) {
  const size_t slash = bodyPath.rfind('/');
  const std::string beside = slash == std::string::npos ? "." : bodyPath.substr(0, slash + 1);
  const char* tmp = std::getenv("TMPDIR");
  int firstError = 0;
  for (const std::string& dir : {beside, std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp")}) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (firstError == 0) firstError = errno;
  }
  return Fail(std::string("cannot make a temporary file to rebuild it in: ") + std::strerror(firstError),
              firstError);
}

// The size the frame at the start of the body declares, when it declares one.
std::optional<uint64_t> DeclaredSize(FILE* body) {
  // The longest frame header (ZSTD_FRAMEHEADERSIZE_MAX, in libzstd's experimental section).
  unsigned char header[18] = {};
  const size_t n = std::fread(header, 1, sizeof header, body);
  std::rewind(body);
  const unsigned long long size = ZSTD_getFrameContentSize(header, n);
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

}  // namespace

Expected<Rebuilt> RebuildFile(const std::string& bodyPath, const std::optional<std::string>& referencePath,
                              std::optional<uint64_t> listedSize) {
  std::unique_ptr<FILE, FileClose> body(std::fopen(bodyPath.c_str(), "rbe"));
  if (!body) return Fail(std::string("cannot read: ") + std::strerror(errno), errno);
  if (!listedSize) listedSize = DeclaredSize(body.get());
  if (!listedSize) return Fail("the manifest lists no size to rebuild it at and its frame declares none");
  if (*listedSize > SIZE_MAX) return Fail("too large to map");
  const size_t size = static_cast<size_t>(*listedSize);

  // The older file, mapped read-only as the updater maps the installed file.
  MappedFile reference;
  if (referencePath) {
    Expected<MappedFile> mapped = MappedFile::ReadWhole(*referencePath);
    if (!mapped) return mapped.problem();
    reference = std::move(*mapped);
  }

  const Expected<int> unnamed = UnnamedFile(bodyPath);
  if (!unnamed) return unnamed.problem();
  const Descriptor outFile(*unnamed);
  MappedFile out = MappedFile::Writable(outFile.fd, size);
  if (!out.Valid()) {
    return Fail("cannot map a temporary file of " + std::to_string(size) + " bytes: " + std::strerror(errno),
                errno);
  }

  // The window each kind of body may ask for is the updater's (FileDownload::BeginDecoding).
  ZstdBufferDecoder decoder(out, reference,
                            referencePath ? ZstdBufferDecoder::kPatchMaxWindowLog
                                          : ZstdDecoder::kDefaultMaxWindowLog);
  Rebuilt rebuilt;
  Md5 bodyMd5;
  trust::Sha256 bodySha256;
  std::vector<char> block(kBlock);
  size_t n = 0;
  while ((n = std::fread(block.data(), 1, block.size(), body.get())) > 0) {
    bodyMd5.Update(block.data(), n);
    bodySha256.Update(block.data(), n);
    rebuilt.bodySize += n;
    if (!decoder.Feed(block.data(), n)) return Fail(decoder.Error());
  }
  if (std::ferror(body.get())) return Fail(std::string("cannot read: ") + std::strerror(errno), errno);
  if (!decoder.Complete()) return Fail("ends inside a zstd frame");

  // The rebuilt bytes read back from the mapping, as the updater digests them.
  Md5 md5;
  trust::Sha256 sha256;
  rebuilt.size = decoder.Produced();
  for (size_t at = 0; at < rebuilt.size;) {
    const size_t piece = std::min(block.size(), static_cast<size_t>(rebuilt.size) - at);
    if (const Expected<void> copied = out.CopyOut(at, block.data(), piece); !copied) {
      return Fail("the temporary file it was rebuilt in changed size while it was read");
    }
    md5.Update(block.data(), piece);
    sha256.Update(block.data(), piece);
    at += piece;
  }
  rebuilt.bodyMd5 = bodyMd5.HexDigest();
  rebuilt.bodySha256 = bodySha256.HexDigest();
  rebuilt.md5 = md5.HexDigest();
  rebuilt.sha256 = sha256.HexDigest();
  if (rebuilt.bodySha256.empty() || rebuilt.sha256.empty()) return Fail("cannot compute a SHA-256");
  return rebuilt;
}

}  // namespace velquin::publish
