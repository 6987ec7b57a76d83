// A plain download kept across runs: when a run ends without the file installed (the window
// closed, the transfer failed after its retries, the process killed or the power cut), its
// temporary file (name + ".bak") stays beside the target with a small record beside it (name +
// ".bak.resume", FileLocations::RecordPath) that says what the bytes are: the entry they belong
// to (its name, listed MD5, SHA-256 and size), the server's validator (strong ETag or
// Last-Modified) they were answered with, the boot they were written in and how many of them
// are known to be on the disk (synced). The next run that downloads the same entry continues
// the bytes it can trust (FileDownload::TakeOverPartial); any other run removes what it finds
// for its entries. Only names that belong to entries of the manifest are ever looked at, each
// reached beneath the install directory without following a link.
// Plain functions over a directory descriptor: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/FileItem.h"

namespace velquin {

struct PartialRecord {
  std::string name;       // the entry's name as listed
  std::string md5;        // listed, lower case; empty when none
  std::string sha256;     // listed, lower case; empty when none
  uint64_t size = 0;      // listed; 0 when none
  std::string validator;  // the ETag (with its quotes) or the Last-Modified date
  std::string boot;       // BootId() when the bytes were written; empty when unknown
  uint64_t synced = 0;    // the partial's first bytes known to be on the disk (fdatasync)
};

// A record holds a few short lines; anything longer is not one.
constexpr size_t kMostRecordBytes = 8192;

// Only a plain download of an entry with a listed digest is kept: its bytes can then be
// proven whole at the end whatever happened between two runs. (A compressed copy or a patch
// is decoded as it arrives, and a decoder's state cannot be kept.)
bool MayKeepPartial(const tagFileItem& entry);

// The record as text; empty when a field holds a line break or a NUL and so cannot be
// written.
std::string FormatPartialRecord(const PartialRecord& record);
// The record the text holds; nullopt for anything else (any other first line, a missing,
// repeated or unknown field, a number that is not one).
std::optional<PartialRecord> ParsePartialRecord(std::string_view text);
// True when the record describes a partial download of this very entry, listed with
// `listedSize` (0: none).
bool RecordMatches(const PartialRecord& record, const tagFileItem& entry, uint64_t listedSize);
// How many of the partial's `fileBytes` can be trusted: all of them when they were written in
// this boot (a killed process leaves its written bytes in the system's cache), only the synced
// ones after a restart (a power cut may have lost or garbled the rest).
uint64_t TrustedBytes(const PartialRecord& record, uint64_t fileBytes, const std::string& bootId);

// Replaces the record `name` in `dir`: what had the name goes first (a link or a second name
// of another file there is never written through), then a new file gets the text. False,
// with errno set, when it could not be written (what was written is removed).
bool WritePartialRecord(int dir, const std::string& name, const PartialRecord& record);
// The record `name` in `dir`. nullopt with errno ENOENT when there is none; with another
// errno (ELOOP for a link, EINVAL for what is not a regular file or not a record, EFBIG for
// a file too long to be one) when something else has the name.
std::optional<PartialRecord> ReadPartialRecord(int dir, const std::string& name);
// Removes the kept partial download of the file `leaf` in `dir` and its record, when a record
// (or something in its place) is there: a file that merely has the temporary name, without a
// record, may be someone's own and is left alone. Never follows a link (a link is removed
// itself); a directory in the record's place is left. True when a record was removed.
bool RemoveKeptPartial(int dir, const std::string& leaf);

}  // namespace velquin
