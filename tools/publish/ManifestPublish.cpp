#include "publish/ManifestPublish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "publish/ManifestObjects.h"
#include "publish/Patch.h"
#include "publish/Signing.h"

namespace velquin::publish {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// Readable by everybody: the web server has to read them.
constexpr mode_t kServedMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

// A file written in full and synced under a temporary name in the target's directory, waiting
// to be renamed into place; removed unless it was.
class PreparedFile {
 public:
  PreparedFile() = default;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile() {
    if (!m_temp.empty()) unlink(m_temp.c_str());
  }

  Expected<void> Write(const std::string& target, const std::string& bytes) {
    const size_t slash = target.rfind('/');
    std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".velquin-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Fail("cannot create a file next to " + target + ": " + ErrnoText(), errno);
    m_temp = temp;
    m_target = target;
    const bool ok = fchmod(fd, kServedMode) == 0 && WriteAll(fd, bytes) && fsync(fd) == 0;
    const int written = errno;
    if (close(fd) != 0 || !ok) {
      return Fail("cannot write " + temp + ": " + std::strerror(ok ? errno : written));
    }
    return {};
  }

  Expected<void> Place() {
    if (rename(m_temp.c_str(), m_target.c_str()) != 0) {
      return Fail("cannot replace " + m_target + ": " + ErrnoText(), errno);
    }
    m_temp.clear();
    return {};
  }

 private:
  std::string m_temp;
  std::string m_target;
};

Expected<void> WriteDurably(const std::string& path, std::string_view bytes) {
  const FileWriteResult saved = WriteFileAtomically(path, bytes, kServedMode);
  if (saved) return {};
  std::string what;
  switch (saved.failed) {
    case FileWriteResult::Step::Create: what = "cannot create a file beside " + path; break;
    case FileWriteResult::Step::Rename: what = "cannot replace " + path; break;
    case FileWriteResult::Step::SyncDirectory: what = "wrote " + path + " but cannot sync its directory"; break;
    default: what = "cannot write " + saved.tempPath; break;
  }
  return Fail(what + ": " + std::strerror(saved.error), saved.error);
}

// A content-addressed object keeps the bytes it has: written only when missing, or when what
// is there is not what its name stands for (a damaged object, which no cache should keep).
Expected<void> WriteObject(const std::string& path, std::string_view bytes) {
  if (const std::optional<std::string> there = ReadWholeFile(path, bytes.size() + 1); there && *there == bytes) {
    return {};
  }
  return WriteDurably(path, bytes);
}

Expected<void> MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), kDirectoryMode) == 0) {
    if (!SyncParentDirectory(path)) return Fail("cannot sync the directory above " + path + ": " + ErrnoText(), errno);
    return {};
  }
  if (errno == EEXIST && IsDirectory(path)) return {};
  return Fail("cannot make the directory " + path + ": " + ErrnoText(), errno);
}

// The signature to publish: the object already there when it is a good signature of the same
// bytes by the same key (signing the same bytes again gives another trusted comment, and the
// object must not change), otherwise the new one.
std::string SignatureToPublish(const std::string& path, const std::string& body, const std::string& signature,
                               const std::optional<trust::PublicKey>& key) {
  const std::optional<std::string> there = ReadWholeFile(path, 64 << 10);
  if (!there || !key || !trust::VerifySignature(*key, body, *there, nullptr)) return signature;
  return *there;
}

}  // namespace

Expected<void> PublishManifest(const std::string& serverDir, const std::string& body,
                               const std::optional<std::string>& signature,
                               const std::optional<trust::PublicKey>& signer) {
  const std::string sha = Sha256Of(body);
  if (sha.empty()) return Fail("cannot compute the SHA-256 of the manifest");
  Expected<std::vector<std::string>> history = ReadHistory(serverDir);
  if (!history) return Fail(history.problem().what);

  // The manifest on the server now, when the record does not name it, is published too.
  std::optional<std::string> adopted;
  const std::string manifestPath = serverDir + "/version.xml";
  if (std::optional<std::string> current = ReadWholeFile(manifestPath, kMaxObjectManifestBytes)) {
    const std::string currentSha = Sha256Of(*current);
    if (!currentSha.empty() && currentSha != sha && (history->empty() || history->front() != currentSha)) {
      history->erase(std::remove(history->begin(), history->end(), currentSha), history->end());
      history->insert(history->begin(), currentSha);
      adopted = std::move(*current);
    }
  }
  // The window: the manifests published before this one, newest first.
  std::vector<std::string> window;
  for (const std::string& older : *history) {
    if (window.size() == kDeltaWindow) break;
    if (older != sha && std::find(window.begin(), window.end(), older) == window.end()) window.push_back(older);
  }

  // 2. The content-addressed objects.
  if (Expected<void> made = MakeDirectory(serverDir + "/" + kManifestsDir); !made) return made;
  if (signature) {
    if (Expected<void> made = MakeDirectory(serverDir + "/" + kSignaturesDir); !made) return made;
  }
  const Expected<std::string> frame = MakePatchBytes({}, body);
  if (!frame) return Fail("cannot compress the manifest: " + frame.problem().what);
  if (Expected<void> w = WriteObject(ManifestObjectPath(serverDir, sha), *frame); !w) return w;
  std::optional<std::string> published;
  if (signature) {
    const std::string path = SignatureObjectPath(serverDir, sha);
    published = SignatureToPublish(path, body, *signature, signer);
    if (Expected<void> w = WriteObject(path, *published); !w) return w;
  }
  if (adopted) {
    const Expected<std::string> older = MakePatchBytes({}, *adopted);
    if (!older) return Fail("cannot compress the manifest on the server: " + older.problem().what);
    if (Expected<void> w = WriteObject(ManifestObjectPath(serverDir, window.front()), *older); !w) return w;
  }
  for (const std::string& older : window) {
    std::string olderBytes;
    if (adopted && older == window.front()) {
      olderBytes = *adopted;
    } else {
      const std::string path = ManifestObjectPath(serverDir, older);
      const std::optional<std::string> olderFrame = ReadWholeFile(path, kMaxObjectManifestBytes);
      Expected<std::string> decoded = olderFrame ? DecodeFrame(*olderFrame, {}, kMaxObjectManifestBytes)
                                                 : Expected<std::string>(Fail(ErrnoText()));
      if (!decoded || Sha256Of(*decoded) != older) {
        std::fprintf(stderr, "velquin-publish: note: no patch from manifest %s: %s is %s\n", older.c_str(),
                     path.c_str(), decoded ? "not that manifest" : decoded.problem().what.c_str());
        continue;
      }
      olderBytes = std::move(*decoded);
    }
    const Expected<std::string> patch = MakePatchBytes(olderBytes, body);
    if (!patch) return Fail("cannot make the manifest's patch from " + older + ": " + patch.problem().what);
    if (Expected<void> w = WriteObject(ManifestPatchPath(serverDir, older, sha), *patch); !w) return w;
  }

  // 3. The precompressed copy, before the manifest it copies.
  const Expected<std::string> gzip = GzipBytes(body);
  if (!gzip) return Fail(gzip.problem().what);
  if (Expected<void> w = WriteDurably(serverDir + "/" + kGzipName, *gzip); !w) return w;

  // 4. The manifest and its signature: both written in full first, then renamed one right
  // after the other, in the order updaters fetch them, so the time a client can see the new
  // manifest with the old signature is as short as it can be.
  if (published) {
    PreparedFile manifest;
    PreparedFile sig;
    if (Expected<void> w = manifest.Write(manifestPath, body); !w) return w;
    if (Expected<void> w = sig.Write(serverDir + "/" + kSignatureName, *published); !w) return w;
    if (Expected<void> placed = manifest.Place(); !placed) return placed;
    if (Expected<void> placed = sig.Place(); !placed) {
      return Fail("replaced " + manifestPath + " but not its signature (" + placed.problem().what +
                  "): run velquin-publish sign");
    }
    if (!SyncParentDirectory(manifestPath)) {
      return Fail("replaced " + manifestPath + " and its signature but cannot sync the directory: " + ErrnoText());
    }
  } else if (Expected<void> w = WriteDurably(manifestPath, body); !w) {
    return w;
  }

  // 5. The pointer.
  if (Expected<void> w = WriteDurably(serverDir + "/" + kPointerName, PointerLine(sha)); !w) {
    return Fail(w.problem().what + " (version.xml is in place; publish again to write the pointer)");
  }

  // 6. The record, then what fell out of the window.
  std::vector<std::string> record{sha};
  record.insert(record.end(), window.begin(), window.end());
  if (Expected<void> w = WriteDurably(serverDir + "/" + kHistoryName, HistoryText(record)); !w) {
    return Fail(w.problem().what + " (the manifest and its pointer are in place)");
  }
  RemoveObjectsOutside(serverDir, std::set<std::string>(record.begin(), record.end()));
  return {};
}

}  // namespace velquin::publish
