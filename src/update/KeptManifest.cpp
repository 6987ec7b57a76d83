/*
 * Turns a manifest, its signature and the HTTP validators that came with them into one checksummed
 * text record, and reads such a record back. Save writes the fields in a fixed order and Load
 * reads them in that same order through Reader, so the two change together, and kMagic with them.
 * A record that fails a test in Load goes through Drop, and the caller carries on as if none had
 * been kept.
 */
#include "update/KeptManifest.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "trust/Sha256.h"

namespace velquin {

namespace {

constexpr std::string_view kMagic = "velquin-kept-manifest 1\n";
// The text fields besides the two bodies: far beyond any real header value.
constexpr size_t kFieldsLimit = 64 * 1024;

std::string HexSha256(std::string_view bytes) {
  trust::Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

// A header value fits a line of the record only without line breaks; one that has them is
// not kept (the next check asks without it).
std::string OneLine(const std::string& value) {
  // A value such as "a\nsha256 b" would otherwise start a field of its own. The empty text stored
  // instead makes ManifestFetch::Begin leave the conditional header out.
  return value.find_first_of("\r\n") == std::string::npos ? value : std::string();
}

// Reads the record's text piece by piece; any mismatch fails the whole reading.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}
  // m_at moves only on a match, but Field and Body do not put it back when a later part of them
  // fails, so a Reader is given up after its first false.
  bool Literal(std::string_view expected) {
    if (!m_text.substr(m_at).starts_with(expected)) return false;
    m_at += expected.size();
    return true;
  }
  // "<name> <value>\n"
  bool Field(std::string_view name, std::string& value) {
    if (!Literal(name) || !Literal(" ")) return false;
    const size_t end = m_text.find('\n', m_at);
    if (end == std::string_view::npos) return false;
    value.assign(m_text.substr(m_at, end - m_at));
    m_at = end + 1;
    return true;
  }
  // "<name> <length>\n<bytes>\n"
  bool Body(std::string_view name, size_t limit, std::string& bytes) {
    std::string length;
    // Twelve digits at most keep the sum below within a 64-bit size_t.
    if (!Field(name, length) || length.empty() || length.size() > 12) return false;
    size_t count = 0;
    for (const char c : length) {
      if (c < '0' || c > '9') return false;
      count = count * 10 + static_cast<size_t>(c - '0');
    }
    // The length is compared with what remains, not added to m_at. With 100 bytes of text and m_at
    // at 40, a count of 60 passes here and 61 does not; 60 then fails at the closing line break
    // below.
    if (count > limit || count > m_text.size() - m_at) return false;
    bytes.assign(m_text.substr(m_at, count));
    m_at += count;
    return Literal("\n");
  }
  size_t At() const { return m_at; }
  bool AtEnd() const { return m_at == m_text.size(); }

 private:
  std::string_view m_text;
  size_t m_at = 0;
};

bool IsSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string KeptManifest::PathFor(const std::string& installDir, const std::string& url) {
  const std::string state = StateDirectory();
  if (state.empty()) return {};
  const std::string name = HexSha256(installDir + "\n" + url);
  if (name.empty()) return {};
  return state + "/manifests/" + name;
}

std::optional<KeptManifest> KeptManifest::Load(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::optional<std::string> text =
      ReadWholeFile(path, kFieldsLimit + kManifestLimit + kSignatureLimit);
  if (!text) {
    // A missing file is the ordinary case of a first check and is passed over silently.
    if (errno != ENOENT) Drop(path, std::string("unreadable: ") + std::strerror(errno));
    return std::nullopt;
  }
  KeptManifest kept;
  Reader reader(*text);
  std::string check;
  const bool read =
      reader.Literal(kMagic) && reader.Field("pointer-etag", kept.pointerEtag) &&
      reader.Field("pointer-modified", kept.pointerModified) &&
      reader.Field("manifest-etag", kept.manifestEtag) &&
      reader.Field("manifest-modified", kept.manifestModified) &&
      reader.Field("sha256", kept.sha256) &&
      reader.Body("manifest", kManifestLimit, kept.manifest) &&
      reader.Body("signature", kSignatureLimit, kept.signature);
  // Taken before the check line is read, because the checksum covers the text up to that line.
  // AtEnd then refuses bytes after it, which the checksum would not cover.
  const size_t checked = reader.At();
  if (!read || !reader.Field("check", check) || !reader.AtEnd()) {
    Drop(path, "not a whole record");
    return std::nullopt;
  }
  if (check != HexSha256(std::string_view(*text).substr(0, checked))) {
    Drop(path, "its checksum does not match");
    return std::nullopt;
  }
  // ManifestFetch compares this digest with the pointer and builds the patch's name from it, so it
  // must belong to the bytes kept beside it.
  if (!IsSha256Hex(kept.sha256) || HexSha256(kept.manifest) != kept.sha256) {
    Drop(path, "the manifest's SHA-256 is not the one recorded");
    return std::nullopt;
  }
  return kept;
}

Expected<void> KeptManifest::Save(const std::string& path) const {
  if (path.empty()) return Fail("no state directory");
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!CreateDirectoryTree(dir, 0700)) return Fail("cannot make " + dir, errno);
  std::string text(kMagic);
  text += "pointer-etag " + OneLine(pointerEtag) + "\n";
  text += "pointer-modified " + OneLine(pointerModified) + "\n";
  text += "manifest-etag " + OneLine(manifestEtag) + "\n";
  text += "manifest-modified " + OneLine(manifestModified) + "\n";
  text += "sha256 " + sha256 + "\n";
  text += "manifest " + std::to_string(manifest.size()) + "\n";
  text += manifest;
  // The leading line break closes the manifest's bytes, where Body expects it; the length does not
  // count it.
  text += "\nsignature " + std::to_string(signature.size()) + "\n";
  text += signature;
  text += "\n";
  const std::string check = HexSha256(text);
  if (check.empty()) return Fail("the record's checksum could not be made");
  text += "check " + check + "\n";
  const FileWriteResult written = WriteFileAtomically(path, text, 0600);
  if (!written) return Fail("cannot write " + path, written.error);
  return {};
}

void KeptManifest::Drop(const std::string& path, const std::string& why) {
  LogDetail("kept manifest " + path + " dropped: " + why);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    LogDetail("kept manifest " + path + " could not be removed: " + std::strerror(errno));
  }
}

}  // namespace velquin
