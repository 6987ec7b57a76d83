// The manifest kept from the last check of an installation, so that the next check of the
// same installation and URL asks the server only whether it changed (and fetches a change as a
// patch against it). One file per installation and URL in the updater's state directory,
// <state>/manifests/<SHA-256 hex of the canonical install directory, a line break and the
// URL>, mode 0600 in a directory made 0700; written whole under a temporary name and renamed
// (WriteFileAtomically). Nothing in it is trusted: the manifest is verified again, exactly as
// a fresh one, every time it is used. A record that cannot be read whole and checked is
// dropped and the check goes on without it. Plain functions and values: any thread (the
// fetch uses them on the owner's thread to load and on the transfer thread to write).
//
// The file, all text up to the manifest's and the signature's bytes:
//   velquin-kept-manifest 1\n
//   pointer-etag <value>\n           the validators of version.xml.sha256's answer
//   pointer-modified <value>\n
//   manifest-etag <value>\n          the validators of version.xml's answer
//   manifest-modified <value>\n
//   sha256 <64 hex>\n                 of the manifest's bytes
//   manifest <length>\n<bytes>\n
//   signature <length>\n<bytes>\n     (length 0 for an unsigned installation)
//   check <64 hex>\n                  SHA-256 of everything before this line
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/Expected.h"

namespace velquin {

struct KeptManifest {
  std::string pointerEtag;
  std::string pointerModified;
  std::string manifestEtag;
  std::string manifestModified;
  std::string sha256;
  std::string manifest;
  std::string signature;

  // The manifest limit of a fetch; a record holds one manifest and one signature.
  static constexpr size_t kManifestLimit = size_t{64} << 20;
  static constexpr size_t kSignatureLimit = 64 * 1024;

  // The record's path for this installation and manifest URL; empty without a state
  // directory (StateDirectory).
  static std::string PathFor(const std::string& installDir, const std::string& url);
  // The record at path; nullopt (and the file removed, the reason logged) when there is none,
  // or it is damaged in any way: wrong header, lengths, checksum, or a manifest whose SHA-256
  // is not the one recorded.
  static std::optional<KeptManifest> Load(const std::string& path);
  // Writes the record durably with mode 0600, making the directory (0700) when missing.
  Expected<void> Save(const std::string& path) const;
  // Removes the record (a kept manifest that no longer verifies).
  static void Drop(const std::string& path, const std::string& why);
};

}  // namespace velquin
