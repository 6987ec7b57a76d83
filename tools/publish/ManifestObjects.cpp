/*
 * Builds, reads back and prunes the files that stand beside a published manifest. PublishManifest
 * hashes a body with Sha256Of, asks the path functions where its objects go, and finishes by
 * writing HistoryText and passing that record's digests to RemoveObjectsOutside. Both it and
 * CheckManifestObjects read earlier output back through ReadHistory and DecodeFrame. No state is
 * shared between calls. Failures come back as Expected problems, except in pruning, which notes
 * them on stderr and carries on.
 */
#include "publish/ManifestObjects.h"

#include <zlib.h>
#include <zstd.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/ValueForms.h"
#include "core/ZstdBufferDecoder.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "trust/Sha256.h"

namespace velquin::publish {
namespace {

// A history longer than this is no record this tool wrote.
constexpr size_t kMaxHistoryBytes = 64 << 10;

}  // namespace

bool IsLowerSha256(std::string_view text) {
  if (!IsSha256Text(text)) return false;
  for (const char c : text) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return true;
}

namespace {

// The SHA-256 named by an object's file name in manifests/ or signatures/: one for
// "<sha>.xml.zst" and "<sha>.minisig", two for "<older>-<newer>.zpatch"; none for any other name.
std::vector<std::string> ShasNamed(const std::string& name) {
  auto sha = [](std::string_view text) { return IsLowerSha256(text); };
  const std::string_view view(name);
  for (const std::string_view suffix : {std::string_view(".xml.zst"), std::string_view(".minisig")}) {
    // The length is tested first because substr(64) throws on a shorter name. Both suffixes have 8
    // characters, so a match is exactly 72 long.
    if (view.size() == 64 + suffix.size() && view.substr(64) == suffix && sha(view.substr(0, 64))) {
      return {name.substr(0, 64)};
    }
  }
  constexpr std::string_view kPatch = ".zpatch";
  // Two digests and the dash take 64 + 1 + 64 = 129 characters, so the newer digest starts at 65
  // and the suffix at 129; with the 7 of ".zpatch" the name is 136 long.
  if (view.size() == 129 + kPatch.size() && view[64] == '-' && view.substr(129) == kPatch &&
      sha(view.substr(0, 64)) && sha(view.substr(65, 64))) {
    return {name.substr(0, 64), name.substr(65, 64)};
  }
  // An empty list makes RemoveObjectsOutside leave the file alone, which keeps manifests/history
  // and the entries "." and ".." from being unlinked.
  return {};
}

}  // namespace

// An empty sha256 gives just the 14-character tail, which CheckManifestObjects compares with the
// text after the digest; a full line has 64 + 14 = 78 bytes.
std::string PointerLine(const std::string& sha256) { return sha256 + "  version.xml\n"; }

std::string ManifestObjectPath(const std::string& serverDir, const std::string& sha256) {
  return serverDir + "/" + kManifestsDir + "/" + sha256 + ".xml.zst";
}

std::string SignatureObjectPath(const std::string& serverDir, const std::string& sha256) {
  return serverDir + "/" + kSignaturesDir + "/" + sha256 + ".minisig";
}

std::string ManifestPatchPath(const std::string& serverDir, const std::string& older,
                              const std::string& newer) {
  return serverDir + "/" + kManifestsDir + "/" + older + "-" + newer + ".zpatch";
}

std::string Sha256Of(std::string_view bytes) {
  trust::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.HexDigest();
}

Expected<std::vector<std::string>> ReadHistory(const std::string& serverDir) {
  const std::string path = serverDir + "/" + kHistoryName;
  const std::optional<std::string> text = ReadWholeFile(path, kMaxHistoryBytes);
  if (!text) {
    // Only a missing file counts as no history. If other failures also read as empty,
    // PublishManifest would write a record without the older digests and then remove their
    // objects.
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail("cannot read " + path + ": " + std::strerror(errno), errno);
  }
  std::vector<std::string> history;
  size_t start = 0;
  // A final newline adds no empty line: for one digest and its newline, 65 bytes, end is 64 and
  // start becomes 65, which ends the loop. A blank line before that, or a carriage return, fails
  // the digest test and with it the whole read.
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    if (!IsLowerSha256(line)) return Fail(path + ": \"" + line + "\" is no SHA-256 in lower-case hexadecimal");
    history.push_back(line);
    start = end + 1;
  }
  return history;
}

std::string HistoryText(const std::vector<std::string>& history) {
  std::string text;
  for (const std::string& sha : history) text += sha + "\n";
  return text;
}

Expected<std::string> GzipBytes(std::string_view bytes) {
  z_stream stream{};
  // 16 + 15: the gzip wrapper around the largest window; level 9, the default memory level.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("zlib could not start a gzip stream");
  }
  // deflateBound gives the worst case for this stream's settings, so one deflate call with
  // Z_FINISH has room to end the stream; the buffer is cut to the real size afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const size_t made = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return Fail("zlib could not compress the manifest");
  out.resize(made);
  return out;
}

Expected<std::string> GunzipBytes(std::string_view gzip, size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + 15) != Z_OK) return Fail("zlib could not start reading gzip");
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  char block[1 << 14];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof block;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(block, sizeof block - stream.avail_out);
    // Tested after each block of at most 16 KiB, so input that expands enormously is stopped no
    // more than one block past limit. Exactly limit bytes still pass.
    if (out.size() > limit) {
      inflateEnd(&stream);
      return Fail("holds more than " + std::to_string(limit) + " bytes");
    }
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  // Input left after the stream's end, such as a second gzip member or padding, is refused.
  // Truncated input never gets to Z_STREAM_END: inflate runs dry and returns Z_BUF_ERROR, which
  // ends the loop.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  const std::string why = stream.msg != nullptr ? stream.msg : "";
  inflateEnd(&stream);
  if (result == Z_STREAM_END && !whole) return Fail("bytes follow the gzip data");
  if (!whole) return Fail(why.empty() ? std::string("cut short or no gzip data") : "not gzip data: " + why);
  return out;
}

Expected<std::string> DecodeFrame(std::string_view frame, std::string_view reference, size_t limit) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // zstd's two special results are the highest values of the type, so they are sorted out before
  // the limit test, which would otherwise report them as huge sizes. All three tests come before
  // the buffer is allocated from the declared size.
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Fail("not a zstd frame");
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return Fail("the frame does not declare its content size");
  if (declared > limit) return Fail("the frame declares " + std::to_string(declared) + " bytes, more than " + std::to_string(limit));
  // One byte more than declared, so a frame producing more than it says fails as too long.
  std::string out(static_cast<size_t>(declared) + 1, '\0');
  ZstdBufferDecoder decoder(out.data(), out.size(), reference.empty() ? nullptr : reference.data(),
                            reference.size(), ZstdBufferDecoder::kPatchMaxWindowLog);
  if (!decoder.Feed(frame.data(), frame.size())) return Fail(decoder.Error());
  if (!decoder.Complete()) return Fail("the frame is cut short");
  // A matching length does not prove the content: a patch decoded against the wrong reference can
  // give other bytes. Callers therefore compare the result with the manifest or check its SHA-256.
  if (decoder.Produced() != declared) {
    return Fail("the frame gave " + std::to_string(decoder.Produced()) + " bytes, not the " +
                std::to_string(declared) + " it declares");
  }
  out.resize(decoder.Produced());
  return out;
}

std::vector<std::string> RemoveObjectsOutside(const std::string& serverDir, const std::set<std::string>& keep) {
  std::vector<std::string> removed;
  for (const char* folder : {kManifestsDir, kSignaturesDir}) {
    const std::string dir = serverDir + "/" + folder;
    DIR* listing = opendir(dir.c_str());
    // A server that has only had unsigned manifests may have no signatures/ folder.
    if (listing == nullptr) continue;
    // The names are collected before anything is unlinked, because readdir need not give a
    // consistent listing while entries disappear. Sorting makes the order of the result
    // repeatable.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
    closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::vector<std::string> shas = ShasNamed(name);
      if (shas.empty()) continue;
      // A patch needs both its ends: with A and B in keep, "A-B.zpatch" stays and "C-A.zpatch"
      // goes.
      const bool kept = std::all_of(shas.begin(), shas.end(), [&](const std::string& s) { return keep.count(s) != 0; });
      if (kept) continue;
      const std::string path = dir + "/" + name;
      if (unlink(path.c_str()) == 0 || errno == ENOENT) {
        removed.push_back(std::string(folder) + "/" + name);
      } else {
        std::fprintf(stderr, "velquin-publish: note: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
      }
    }
    // The added "/." makes the folder itself the parent to be synced, so the removals reach the
    // disk.
    if (!SyncParentDirectory(dir + "/.")) {
      std::fprintf(stderr, "velquin-publish: note: cannot sync %s: %s\n", dir.c_str(), std::strerror(errno));
    }
  }
  return removed;
}

}  // namespace velquin::publish
