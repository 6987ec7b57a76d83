// The manifest's own files beside version.xml for a CDN or an object store, by name and form:
// the pointer version.xml.sha256 (sha256sum's line), the content-addressed objects under
// manifests/ and signatures/ (named by the manifest's SHA-256, never changed once written),
// version.xml.gz for a web server's precompressed copy, and the tool's record of the manifests
// it published, newest first (manifests/history). ManifestPublish writes them, check verifies
// them (ManifestObjectsCheck), prune keeps them. Any thread: plain functions without state.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Expected.h"
#include "publish/ManifestEdit.h"

namespace velquin::publish {

// How many manifests published before the current one get a patch to it, and keep their
// objects.
inline constexpr size_t kDeltaWindow = 4;

inline constexpr char kPointerName[] = "version.xml.sha256";
inline constexpr char kGzipName[] = "version.xml.gz";
inline constexpr char kManifestsDir[] = "manifests";
inline constexpr char kSignaturesDir[] = "signatures";
// The tool's own record; no updater reads it.
inline constexpr char kHistoryName[] = "manifests/history";

// The largest manifest the objects are made or read for (as check reads version.xml).
inline constexpr size_t kMaxObjectManifestBytes = kMaxManifestBytes;

// "<sha256>  version.xml\n": the pointer's one line, as sha256sum writes it.
std::string PointerLine(const std::string& sha256);

// SERVERDIR/manifests/<sha256>.xml.zst, SERVERDIR/signatures/<sha256>.minisig and
// SERVERDIR/manifests/<older>-<newer>.zpatch.
std::string ManifestObjectPath(const std::string& serverDir, const std::string& sha256);
std::string SignatureObjectPath(const std::string& serverDir, const std::string& sha256);
std::string ManifestPatchPath(const std::string& serverDir, const std::string& older,
                              const std::string& newer);

// True for 64 lower-case hexadecimal digits, the form the objects' names hold.
bool IsLowerSha256(std::string_view text);

// Removes the objects in manifests/ and signatures/ that name a SHA-256 not in keep (a patch
// names two); any other file there stays. Gives what it removed ("manifests/<name>"); a
// removal that fails is a note on stderr.
std::vector<std::string> RemoveObjectsOutside(const std::string& serverDir, const std::set<std::string>& keep);

// The SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string Sha256Of(std::string_view bytes);

// The record of published manifests, newest first: one SHA-256 a line. None (no file) is
// an empty list; anything else than such lines is a problem.
Expected<std::vector<std::string>> ReadHistory(const std::string& serverDir);
std::string HistoryText(const std::vector<std::string>& history);

// bytes as one gzip member (zlib, best compression, no name and no time in the header), and
// back: the problem when the data is no gzip, is damaged or would exceed limit bytes.
Expected<std::string> GzipBytes(std::string_view bytes);
Expected<std::string> GunzipBytes(std::string_view gzip, size_t limit);

// Decodes one zstd frame that declares its content size (at most limit), with reference as
// its prefix when not empty, by the updater's own decoder; the problem says why not.
Expected<std::string> DecodeFrame(std::string_view frame, std::string_view reference, size_t limit);

}  // namespace velquin::publish
