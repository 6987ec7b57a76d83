/*
 * Checks the files published beside version.xml against the manifest's bytes, collecting problems
 * instead of stopping at the first. The SHA-256 of body is computed once and names the objects to
 * look for, so a wrong pointer does not lead the other checks astray. The history then tells which
 * older manifests to start from, and their patches are applied and the results compared with body.
 * Nothing is written. ReadFailure words a failed read from errno, so it has to be called before
 * another call can change that.
 */
#include "publish/ManifestObjectsCheck.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/FileSystem.h"
#include "publish/ManifestObjects.h"
#include "publish/Signing.h"

namespace velquin::publish {
namespace {

// A missing file reads as "missing", any other failure with errno's text.
std::string ReadFailure() { return errno == ENOENT ? "missing" : std::string("cannot read: ") + std::strerror(errno); }

}  // namespace

ManifestObjectsResult CheckManifestObjects(const std::string& serverDir, const std::string& body) {
  ManifestObjectsResult result;
  auto report = [&](const std::string& file, const std::string& why) { result.problems.push_back(file + ": " + why); };
  const std::string sha = Sha256Of(body);
  const std::optional<std::string> pointer = ReadWholeFile(serverDir + "/" + kPointerName, 4096);
  // The cause is kept now, as flag and as text, because ReadHistory does its own file access and
  // may overwrite errno before the report below.
  const bool pointerMissing = !pointer && errno == ENOENT;
  const std::string pointerWhy = pointer ? std::string() : ReadFailure();
  Expected<std::vector<std::string>> history = ReadHistory(serverDir);
  // Only a pointer that does not exist together with an absent or empty record ends the check
  // here. An unreadable pointer, or a record that has entries or cannot be parsed, goes on to the
  // full check.
  if (pointerMissing && history && history->empty()) {
    result.notes.push_back(std::string("note: no ") + kPointerName +
                           " (build, set and sign write it with the manifest objects for a CDN)");
    return result;
  }

  // The size is compared before the substr calls, which keeps them in range. Form is judged before
  // value, so a well-formed line with another digest gets its own message.
  if (!pointer) {
    report(kPointerName, pointerWhy);
  } else if (pointer->size() != PointerLine(sha).size() || !IsLowerSha256(pointer->substr(0, 64)) ||
             pointer->substr(64) != PointerLine("")) {
    report(kPointerName, "is not one line \"<SHA-256>  version.xml\" as sha256sum writes it");
  } else if (pointer->substr(0, 64) != sha) {
    report(kPointerName, "names " + pointer->substr(0, 64) + ", but version.xml's SHA-256 is " + sha);
  }

  // The manifest as one frame.
  const std::string objectName = std::string(kManifestsDir) + "/" + sha + ".xml.zst";
  // At most one problem comes out of this chain: frame and decoded stay in scope through the else
  // branches, and each is used only after the step before it succeeded.
  if (const std::optional<std::string> frame = ReadWholeFile(ManifestObjectPath(serverDir, sha), kMaxObjectManifestBytes); !frame) {
    report(objectName, ReadFailure());
  } else if (const Expected<std::string> decoded = DecodeFrame(*frame, {}, kMaxObjectManifestBytes); !decoded) {
    report(objectName, "does not decode: " + decoded.problem().what);
  } else if (*decoded != body) {
    report(objectName, "decodes to other bytes than version.xml");
  }

  // The signature's copy.
  const std::optional<std::string> signature = ReadWholeFile(serverDir + "/" + kSignatureName, 64 << 10);
  if (signature) {
    const std::string copyName = std::string(kSignaturesDir) + "/" + sha + ".minisig";
    const std::optional<std::string> copy = ReadWholeFile(SignatureObjectPath(serverDir, sha), 64 << 10);
    if (!copy) {
      report(copyName, ReadFailure() + " (updaters that follow the pointer take the signature from there)");
    } else if (*copy != *signature) {
      report(copyName, std::string("differs from ") + kSignatureName);
    }
  }

  // The patches from the manifests of the window.
  if (!history) {
    report(kHistoryName, history.problem().what);
  } else if (history->empty() || history->front() != sha) {
    // PublishManifest puts the current digest first. With any other front, the entries after it
    // cannot be taken as this manifest's predecessors, so no patch is looked up.
    report(kHistoryName, "does not begin with version.xml's SHA-256 (edited by hand? publish with set or sign)");
  } else {
    // Entry 0 is the current manifest. With a window of 4, a record of five digests gives four
    // patches to check, one of three gives two, and a single digest gives none.
    for (size_t i = 1; i < history->size() && i <= kDeltaWindow; ++i) {
      const std::string& older = (*history)[i];
      const std::string patchName = std::string(kManifestsDir) + "/" + older + "-" + sha + ".zpatch";
      const std::string olderName = std::string(kManifestsDir) + "/" + older + ".xml.zst";
      const std::optional<std::string> patch = ReadWholeFile(ManifestPatchPath(serverDir, older, sha), kMaxObjectManifestBytes);
      // PublishManifest makes no patch from an older manifest it cannot restore, yet keeps that
      // digest in the record, so such a patch shows up here as missing.
      if (!patch) {
        report(patchName, ReadFailure());
        continue;
      }
      const std::optional<std::string> olderFrame = ReadWholeFile(ManifestObjectPath(serverDir, older), kMaxObjectManifestBytes);
      // A failed read is wrapped in the same type as a failed decode, so one test below covers
      // both.
      Expected<std::string> olderBytes = olderFrame ? DecodeFrame(*olderFrame, {}, kMaxObjectManifestBytes)
                                                    : Expected<std::string>(Fail(ReadFailure()));
      // The reference is proved by its digest before use; otherwise damage in the older object
      // would look like a bad patch.
      if (!olderBytes || Sha256Of(*olderBytes) != older) {
        report(patchName, "its older manifest " + olderName + " is " +
                              (olderBytes ? std::string("another manifest") : olderBytes.problem().what));
        continue;
      }
      const Expected<std::string> rebuilt = DecodeFrame(*patch, *olderBytes, kMaxObjectManifestBytes);
      if (!rebuilt) {
        report(patchName, "does not decode against " + olderName + ": " + rebuilt.problem().what);
      } else if (*rebuilt != body) {
        report(patchName, "rebuilds other bytes than version.xml");
      }
    }
  }

  // The precompressed copy a web server sends in version.xml's place.
  if (const std::optional<std::string> gzip = ReadWholeFile(serverDir + "/" + kGzipName, kMaxObjectManifestBytes); !gzip) {
    report(kGzipName, ReadFailure());
  } else if (const Expected<std::string> plain = GunzipBytes(*gzip, kMaxObjectManifestBytes); !plain) {
    report(kGzipName, "does not decode: " + plain.problem().what);
  } else if (*plain != body) {
    // PublishManifest writes this copy before version.xml, so a run that stops between the two
    // also ends up here, with the copy being the newer one.
    report(kGzipName, "is stale: it holds other bytes than version.xml");
  }
  return result;
}

}  // namespace velquin::publish
