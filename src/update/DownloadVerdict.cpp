#include "update/DownloadVerdict.h"

namespace velquin {

DigestWorker::Digests DownloadDigests(bool sha256Listed, bool signedManifest) {
  if (!sha256Listed) return DigestWorker::Digests::Md5;
  return signedManifest ? DigestWorker::Digests::Sha256 : DigestWorker::Digests::Both;
}

DownloadVerdict DecideDownload(const DownloadFacts& f) {
  // A body cut for its length ended the transfer with libcurl's write error, which is our own
  // doing: an HTTP error status (whose page was longer than the file) still says what went
  // wrong.
  if (f.tooLong && f.status == 200) return DownloadVerdict::TooLong;
  if (f.outOfFiles) return DownloadVerdict::FileLimit;
  // A file we could not write whole is our failure, not the network's. A close that failed
  // after a transfer that failed anyway leaves the transfer's failure to be told.
  if (f.writeFailed || (f.result == CURLE_OK && f.closeFailed)) return DownloadVerdict::WriteFailed;
  // The copy was stopped for what it held: that, not the stop, is what went wrong.
  if (f.compressed && f.bodyBad && f.status == 200) return DownloadVerdict::BodyBad;
  if ((f.result != CURLE_OK && !f.tooLong) || f.status != 200) {
    return DownloadVerdict::TransferFailed;
  }
  if (f.modeWrong) return DownloadVerdict::ModeWrong;
  if (f.compressed) {
    // The frame must end with the body, and the file it holds be the listed size: with them,
    // a copy cut short cannot pass even for an entry without a digest.
    if (f.bodyProblem || (f.listedSize > 0 && f.received != f.listedSize)) {
      return DownloadVerdict::RebuiltWrong;
    }
  }
  // The signed size is half of the signed check: a body of another length is never the file,
  // whatever its digest would say. (Kept bytes continued into another length are told by the
  // SHA-256 below, which fetches the file again.)
  if (f.sha256Signed && !f.continuedKept && f.listedSize > 0 && f.received != f.listedSize) {
    return f.compressed ? DownloadVerdict::RebuiltWrong : DownloadVerdict::NotWhole;
  }
  if (!f.listedMd5.empty() || !f.listedSha256.empty()) {
    if (!f.digestsKnown) return DownloadVerdict::NeedsDigests;
    // Under a signature the SHA-256 is the check: an MD5 listed beside it that the file does
    // not have is the publisher's slip, and the file is still the one the signature names.
    const bool md5Wrong = !f.sha256Signed && !f.listedMd5.empty() && f.md5 != f.listedMd5;
    // Listed by a signed manifest: the bytes must be those the publisher signed, whatever
    // the MD5 says.
    const bool sha256Wrong = !f.listedSha256.empty() && f.sha256 != f.listedSha256;
    // Wrong bytes kept from an earlier run are not the server's last word on the file.
    if ((md5Wrong || sha256Wrong) && f.continuedKept) return DownloadVerdict::KeptBytesWrong;
    if (md5Wrong) return DownloadVerdict::Md5Mismatch;
    if (sha256Wrong) return DownloadVerdict::Sha256Mismatch;
    return DownloadVerdict::Installable;
  }
  // Without a digest, only the length tells a whole file from a cut one (a patch or copy was
  // checked by its frame and size above).
  if (!f.compressed && f.notWhole) return DownloadVerdict::NotWhole;
  return DownloadVerdict::Installable;
}

}  // namespace velquin
