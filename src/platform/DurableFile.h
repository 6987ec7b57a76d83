// Putting a file in place so that a reader, a crash or a power cut finds either the old file
// or the new one, never a mixture or an empty file. Any thread: plain functions without
// state.
//
// What must survive a power cut, and why:
//  - version.ini: it records which version is installed, beside the installation's other
//    settings (its gray-release id among them). Empty after a power cut, all of them are lost
//    and the next start offers the update again.
//  - the manifest the publisher writes (version.xml): every installation reads it. Empty, the
//    update site is broken for everybody; pointing at files that did not reach the disk, it
//    sends every client bytes that fail their digest.
//  - every file the publisher copies to the update site, before the manifest that names it.
//  - every installed file: the updater records the new version once the files are in place,
//    and that record is durable, so the files must be too, or a power cut leaves a "current"
//    installation with empty or old files that no later update would replace.
// So each of these files is written under a temporary name beside it, synced (fsync) before
// the rename puts it in place, and its directory is synced after the rename, which is what
// makes the rename itself durable. Without the first sync, a file system may commit the
// rename before the data and leave an empty file under the final name; without the second,
// the rename may be lost and the old file come back.
// The installed files are the one exception in how, not whether: an update of thousands of
// files would spend seconds in one fsync each (some 4 ms apiece on an ordinary disk, one after
// another on the transfer thread). They are renamed into place as they arrive, and after the
// last one every file the update wrote and every directory whose entries it changed are
// synced, many at once (update/WrittenSet.h), before version.ini records the new version.
// Never the whole file system: that would also wait for every other program's unwritten data.
// A power cut before those syncs leaves the old version.ini, so the next run is offered the
// same update again and replaces, by its MD5, every file that did not reach the disk whole.
// The manifest the updater keeps from its last check (update/KeptManifest.h) is written the
// same way, though losing it costs only one whole fetch: a torn record would be dropped
// anyway, but a whole one keeps the next check cheap.
// Nothing else is synced: a partial download before its rename is fetched again when lost,
// and the diagnostic log may lose its last lines.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace velquin {

// The outcome of putting a file in place. On failure, which step failed and errno of the
// failing call.
struct FileWriteResult {
  enum class Step {
    None,           // success
    Create,         // the temporary file could not be made or given its mode
    Write,          // writing the bytes failed (a full disk, say)
    Sync,           // the bytes could not be synced, or the temporary file not closed
    Rename,         // the rename into place failed
    SyncDirectory,  // the file is in place, but the rename may not survive a power cut
  };
  Step failed = Step::None;
  int error = 0;
  // The temporary file's name (empty when none was made). Removed again on failure.
  std::string tempPath;

  bool Ok() const { return failed == Step::None; }
  explicit operator bool() const { return Ok(); }
};

// Replaces path with a file holding bytes and having exactly the given permissions (not
// reduced by the umask), durably (see above). The temporary file is TemporaryPathFor(path),
// made with O_CREAT | O_EXCL | O_NOFOLLOW, so a link planted under that name is never
// followed; whatever an earlier run left there is removed first (no live thread but the
// calling one uses that name). Up to the rename, a failure leaves the old file as it was and
// removes the temporary file.
FileWriteResult WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// The temporary name WriteFileAtomically uses for path on the calling thread: a hidden name
// in the same directory, made from the file's name and the thread's id (unique among the
// system's live threads): ".version.ini.tmp-1234" for "dir/version.ini".
std::string TemporaryPathFor(const std::string& path);

// The last steps of the same for a file the caller wrote itself: syncs fd (the open
// temporary file, which the caller still closes), renames tempPath to finalPath and syncs
// finalPath's directory. On failure the temporary file is left to the caller.
FileWriteResult SyncAndRename(int fd, const std::string& tempPath, const std::string& finalPath);

// Syncs the directory that holds path, so that a rename or creation in it is durable. True as
// well when the file system cannot sync directories at all (EINVAL).
bool SyncParentDirectory(const std::string& path);

// Asks the kernel to start writing fd's data to the disk now, without waiting for it, so that
// the disk works while later files still arrive and the syncs at the end have less left to
// do. Only a hint: nothing is promised until the file's own sync, which reports any write that
// fails, so the call's own result does not matter.
void StartWriteBack(int fd);

}  // namespace velquin
