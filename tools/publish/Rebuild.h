// Rebuilding a file from a compressed copy or a patch on the server, for check, the way an
// installation rebuilds it: the updater's own decoder (ZstdBufferDecoder) writes straight
// into a temporary file mapped at the listed size (MappedFile::Writable), against the older
// file mapped read-only for a patch, with the window the updater allows for each, and the
// rebuilt bytes are read back from the mapping under the bus-error guard. So a body check
// passes is one an installation can use. Any thread; one call owns everything it opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Expected.h"

namespace velquin::publish {

// The body's own size and digests, and the size and digests of the file it rebuilds.
struct Rebuilt {
  uint64_t bodySize = 0;
  std::string bodyMd5;
  std::string bodySha256;
  uint64_t size = 0;  // the bytes the body rebuilt, at most the size it was rebuilt at
  std::string md5;
  std::string sha256;
};

// bodyPath: the copy or patch. referencePath: the older file for a patch, none for a copy.
// listedSize: the size the manifest lists for the file, which the output is mapped at; none
// when it lists none, and then the size the body's frame declares (a body that declares none
// cannot be rebuilt). The problem, in a few words, when a file cannot be read, the temporary
// file cannot be had, or the decoder refuses the body or finds it cut short.
Expected<Rebuilt> RebuildFile(const std::string& bodyPath, const std::optional<std::string>& referencePath,
                              std::optional<uint64_t> listedSize);

}  // namespace velquin::publish
