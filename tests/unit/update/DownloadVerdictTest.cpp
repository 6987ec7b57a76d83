// The order of the verdicts at the end of a download, as a table: each row is a finished
// download that went wrong in one or more ways, and the verdict it is reported with.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "update/DownloadVerdict.h"

namespace velquin {
namespace {

// A plain download that went right: status 200, the listed MD5 found.
DownloadFacts Whole() {
  DownloadFacts f;
  f.result = CURLE_OK;
  f.status = 200;
  f.received = 10;
  f.listedSize = 10;
  f.listedMd5 = "aaaa";
  f.digestsKnown = true;
  f.md5 = "aaaa";
  return f;
}

TEST(DownloadVerdictTest, TheFirstFailureInTheOrderIsTheOneReported) {
  using V = DownloadVerdict;
  const struct {
    const char* name;
    std::function<void(DownloadFacts&)> change;
    DownloadVerdict verdict;
  } cases[] = {
      {"Whole", [](DownloadFacts&) {}, V::Installable},
      // The digests are waited for only once nothing else failed.
      {"DigestsNotYetKnown", [](DownloadFacts& f) { f.digestsKnown = false; }, V::NeedsDigests},
      {"Md5Differs", [](DownloadFacts& f) { f.md5 = "bbbb"; }, V::Md5Mismatch},
      {"Sha256Differs",
       [](DownloadFacts& f) {
         f.listedSha256 = "cccc";
         f.sha256 = "dddd";
       },
       V::Sha256Mismatch},
      {"Md5BeforeSha256",
       [](DownloadFacts& f) {
         f.md5 = "bbbb";
         f.listedSha256 = "cccc";
         f.sha256 = "dddd";
       },
       V::Md5Mismatch},
      // Bytes an earlier run kept, continued into a file of other digests: a verdict of its
      // own (the file is fetched again), whichever digest differs; right or cut, the same
      // verdicts as any download.
      {"ContinuedKeptBytesMd5Differs",
       [](DownloadFacts& f) {
         f.continuedKept = true;
         f.md5 = "bbbb";
       },
       V::KeptBytesWrong},
      {"ContinuedKeptBytesSha256Differs",
       [](DownloadFacts& f) {
         f.continuedKept = true;
         f.listedSha256 = "cccc";
         f.sha256 = "dddd";
       },
       V::KeptBytesWrong},
      {"ContinuedKeptBytesWhole", [](DownloadFacts& f) { f.continuedKept = true; }, V::Installable},
      {"ContinuedKeptBytesCut",
       [](DownloadFacts& f) {
         f.continuedKept = true;
         f.result = CURLE_PARTIAL_FILE;
         f.md5 = "bbbb";
       },
       V::TransferFailed},
      {"OnlySha256ListedAndFound",
       [](DownloadFacts& f) {
         f.listedMd5.clear();
         f.listedSha256 = "cccc";
         f.sha256 = "cccc";
       },
       V::Installable},
      // Under a verified signature the SHA-256 (with the size) is the check: the MD5 of the
      // bytes was not computed, and the listed one is not compared; a SHA-256 that differs
      // fails whatever the MD5 says, and so do kept bytes that do not make the signed file.
      {"SignedSha256FoundMd5NotComputed",
       [](DownloadFacts& f) {
         f.sha256Signed = true;
         f.md5.clear();
         f.listedSha256 = "cccc";
         f.sha256 = "cccc";
       },
       V::Installable},
      {"SignedSha256FoundListedMd5Wrong",
       [](DownloadFacts& f) {
         f.sha256Signed = true;
         f.md5 = "bbbb";
         f.listedSha256 = "cccc";
         f.sha256 = "cccc";
       },
       V::Installable},
      {"SignedSha256DiffersMd5Right",
       [](DownloadFacts& f) {
         f.sha256Signed = true;
         f.listedSha256 = "cccc";
         f.sha256 = "dddd";
       },
       V::Sha256Mismatch},
      {"SignedSha256NotComputed",
       [](DownloadFacts& f) {
         f.sha256Signed = true;
         f.md5.clear();
         f.listedSha256 = "cccc";
       },
       V::Sha256Mismatch},
      // The size is checked with the SHA-256, before its digest is even waited for.
      {"SignedShorterThanListed",
       [](DownloadFacts& f) {
         f.sha256Signed = true;
         f.listedSha256 = "cccc";
         f.received = 9;
         f.digestsKnown = false;
       },
       V::NotWhole},
      {"SignedContinuedKeptBytesSha256Differs",
       [](DownloadFacts& f) {
         f.sha256Signed = true;
         f.continuedKept = true;
         f.md5.clear();
         f.listedSha256 = "cccc";
         f.sha256 = "dddd";
       },
       V::KeptBytesWrong},
      {"SizeAloneDecidesNothingWhenADigestIsListed",
       [](DownloadFacts& f) { f.notWhole = true; }, V::Installable},
      // Cut for its length: that is what went wrong, not the write error the cut caused, nor
      // anything after it.
      {"TooLong",
       [](DownloadFacts& f) {
         f.tooLong = true;
         f.result = CURLE_WRITE_ERROR;
         f.outOfFiles = true;
         f.writeFailed = true;
       },
       V::TooLong},
      // ...unless the server answered with an error page longer than the file.
      {"TooLongErrorPage",
       [](DownloadFacts& f) {
         f.tooLong = true;
         f.result = CURLE_WRITE_ERROR;
         f.status = 404;
       },
       V::TransferFailed},
      {"OutOfFilesBeforeWriting",
       [](DownloadFacts& f) {
         f.outOfFiles = true;
         f.writeFailed = true;
         f.result = CURLE_WRITE_ERROR;
       },
       V::FileLimit},
      {"WriteFailedBeforeTheTransfer",
       [](DownloadFacts& f) {
         f.writeFailed = true;
         f.result = CURLE_WRITE_ERROR;
         f.status = 500;
       },
       V::WriteFailed},
      {"CloseFailedAfterAWholeTransfer", [](DownloadFacts& f) { f.closeFailed = true; },
       V::WriteFailed},
      {"CloseFailedAfterAFailedTransfer",
       [](DownloadFacts& f) {
         f.closeFailed = true;
         f.result = CURLE_RECV_ERROR;
       },
       V::TransferFailed},
      {"ConnectFailed",
       [](DownloadFacts& f) {
         f.result = CURLE_COULDNT_CONNECT;
         f.status = 0;
       },
       V::TransferFailed},
      {"Status500", [](DownloadFacts& f) { f.status = 500; }, V::TransferFailed},
      // A body stopped for what it held: that, not the stop (a write error), is told.
      {"CompressedBodyBad",
       [](DownloadFacts& f) {
         f.compressed = true;
         f.bodyBad = true;
         f.bodyProblem = true;
         f.result = CURLE_WRITE_ERROR;
       },
       V::BodyBad},
      {"CompressedBodyBadUnderAnErrorStatus",
       [](DownloadFacts& f) {
         f.compressed = true;
         f.bodyBad = true;
         f.status = 404;
       },
       V::TransferFailed},
      {"ModeWrongBeforeTheDigest",
       [](DownloadFacts& f) {
         f.modeWrong = true;
         f.md5 = "bbbb";
       },
       V::ModeWrong},
      {"TransferFailedBeforeTheMode",
       [](DownloadFacts& f) {
         f.modeWrong = true;
         f.result = CURLE_PARTIAL_FILE;
       },
       V::TransferFailed},
      // A patch or copy that did not end its frame is refused before its digests are waited
      // for, and whatever size was listed.
      {"RebuiltFrameUnfinished",
       [](DownloadFacts& f) {
         f.compressed = true;
         f.bodyProblem = true;
         f.digestsKnown = false;
       },
       V::RebuiltWrong},
      {"RebuiltOtherSize",
       [](DownloadFacts& f) {
         f.compressed = true;
         f.received = 9;
       },
       V::RebuiltWrong},
      {"ModeWrongBeforeTheRebuiltSize",
       [](DownloadFacts& f) {
         f.compressed = true;
         f.received = 9;
         f.modeWrong = true;
       },
       V::ModeWrong},
      {"RebuiltWithoutListedSizeOrDigest",
       [](DownloadFacts& f) {
         f.compressed = true;
         f.listedSize = 0;
         f.received = 9;
         f.listedMd5.clear();
         f.notWhole = true;
       },
       V::Installable},
      // Without a digest only the length tells a whole plain file from a cut one.
      {"PlainWithoutDigestCut",
       [](DownloadFacts& f) {
         f.listedMd5.clear();
         f.notWhole = true;
       },
       V::NotWhole},
      {"PlainWithoutDigestWhole", [](DownloadFacts& f) { f.listedMd5.clear(); }, V::Installable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFacts facts = Whole();
    c.change(facts);
    EXPECT_EQ(static_cast<int>(DecideDownload(facts)), static_cast<int>(c.verdict));
  }
}

}  // namespace
}  // namespace velquin
