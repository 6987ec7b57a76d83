// The order of the verdicts at the end of one download: when several things went wrong, which
// one the entry is reported with, and when the digests of the bytes written are compared at
// all. Stated once, as a pure function of what the download saw, so that the order is read
// and tested in one place (FileDownload::Install asks it, then says what the verdict means
// for the entry). Any thread: nothing is kept.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "update/DigestWorker.h"

namespace velquin {

enum class DownloadVerdict : char {
  Installable,     // whole and verified: it may be put in place
  TooLong,         // more bytes than listed came with status 200: the transfer was cut
  FileLimit,       // the temporary file could not be opened: the process ran out of files
  WriteFailed,     // the temporary file could not be written whole (opened, written, closed)
  BodyBad,         // a patch or compressed copy was stopped for what it held (status 200)
  TransferFailed,  // libcurl's failure, or an HTTP status other than 200
  ModeWrong,       // the file does not have the mode the manifest lists
  RebuiltWrong,    // a patch or copy did not end its frame, has other digests, or rebuilt
                   // another size than listed
  NeedsDigests,    // everything else holds: ask again with the digests of the bytes written
  Md5Mismatch,
  Sha256Mismatch,
  // Either digest differs, and the file began with bytes an earlier run kept: those bytes, or
  // the server's file changed under the same validator, were not the entry's. Fetched again
  // from the first byte, once, the file may still arrive whole.
  KeptBytesWrong,
  NotWhole,        // no digest listed, and the length does not show the body whole; or a
                   // signed SHA-256 listed, and the body is not the listed size
};

// What a finished download saw, as FileDownload gathers it.
struct DownloadFacts {
  CURLcode result = CURLE_OK;  // libcurl's result of the last try
  int status = 0;              // its HTTP status
  bool tooLong = false;        // more bytes arrived than listed, and the transfer was cut
  bool outOfFiles = false;     // opening the temporary file failed with EMFILE or ENFILE
  bool writeFailed = false;    // opening or writing the temporary file failed
  bool closeFailed = false;    // closing it failed
  bool compressed = false;     // a patch or compressed copy was fetched
  bool bodyBad = false;        // ... and was stopped for what it held (CompressedBody::Bad)
  bool bodyProblem = false;    // ... and is not the one listed (CompressedBody::Problem)
  bool modeWrong = false;      // the file's mode is not the listed one
  uint64_t received = 0;       // the file's bytes (rebuilt, for a patch or copy)
  uint64_t listedSize = 0;     // 0: none listed
  std::string listedMd5;       // lower case; empty: none listed
  std::string listedSha256;    // lower case; empty: none listed
  // The listed SHA-256 is covered by a verified signature: it and the size are the check, and
  // the MD5 of the bytes written is neither computed nor compared (DownloadDigests).
  bool sha256Signed = false;
  bool digestsKnown = false;   // the two below hold the digests of the bytes written
  std::string md5;             // unless sha256Signed
  std::string sha256;          // only when a SHA-256 is listed
  bool notWhole = false;       // a plain body whose end or length does not show it whole
  bool continuedKept = false;  // the file began with bytes an earlier run kept
};

// The digests a download is verified by, and so the only ones computed over its bytes (a
// plain file's, a compressed copy's or patch's, and the file either rebuilds): with a SHA-256
// listed that a verified signature covers (`signedManifest`), that SHA-256 alone, since the
// signature covers the size and the MD5 as well and the MD5 would add nothing but a second
// pass over every byte; without, the MD5, and the SHA-256 too when one is listed (an unsigned
// installation reading a manifest that lists them: both checked, as they always were).
DigestWorker::Digests DownloadDigests(bool sha256Listed, bool signedManifest);

// The verdict: the first failure in this order, or Installable. NeedsDigests when only the
// digests are left to compare and `digestsKnown` is false; the caller waits for them and asks
// again.
DownloadVerdict DecideDownload(const DownloadFacts& facts);

}  // namespace velquin
