/*
 * Makes a signing key pair and writes it as two new files, both or neither. RunKeygen looks for
 * existing files first, then asks for the password, generates the pair in memory and claims both
 * names through CreateNew before WriteAndClose puts a byte in either. A failure after that point
 * removes what this run created.
 */
#include "publish/Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "publish/Password.h"
#include "trust/Crypto.h"
#include "trust/Minisign.h"

namespace velquin::publish {
namespace {

// Creates path for writing with the mode, failing when anything is already there (a key is
// never overwritten, nor a link followed).
int CreateNew(const std::string& path, mode_t mode, std::string& error) {
  // O_EXCL makes the existence test and the creation one step, so a file that appeared since the
  // earlier check is still not overwritten. The mode applies from creation, so the secret key is
  // at no moment readable by others.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error = errno == EEXIST ? path + " exists; a key file is never overwritten (move it away first)"
                            : "cannot create " + path + ": " + ErrnoText();
  }
  return fd;
}

// Takes over the descriptor: it is closed even when the write or the fsync failed, so the caller
// must not close it again.
bool WriteAndClose(int fd, const std::string& path, const std::string& bytes, std::string& error) {
  bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) error = "cannot write " + path + ": " + ErrnoText();
  return ok;
}

}  // namespace

int RunKeygen(const std::string& outDir, bool withPassword) {
  const std::string publicPath = outDir + "/update-key.pub";
  const std::string secretPath = outDir + "/update-key.sec";
  // Checked before the password is asked; CreateNew checks again when it counts.
  for (const std::string& path : {publicPath, secretPath}) {
    // lstat looks at the name itself, so a link whose target is missing counts as existing too.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      return FailCommand(path + " exists; a key file is never overwritten (move it away first)");
    }
  }
  if (!CreateDirectoryTree(outDir)) return FailCommand("cannot create directory " + outDir);
  std::string error;
  std::optional<std::string> password;
  if (withPassword) {
    password = KeyPassword(/*confirm=*/true, error);
    if (!password) return FailCommand(error + " (or give --no-password for a key without one)");
  }
  std::optional<trust::KeyFiles> files = trust::GenerateKeyPair(password, &error);
  // Wiped before the result is looked at, so a failed generation does not leave the password
  // behind in this string.
  if (password) trust::Wipe(password->data(), password->size());
  if (!files) return FailCommand(error);

  const int secretFd = CreateNew(secretPath, 0600, error);
  if (secretFd < 0) return FailCommand(error);
  const int publicFd = CreateNew(publicPath, 0644, error);
  if (publicFd < 0) {
    close(secretFd);
    unlink(secretPath.c_str());
    return FailCommand(error);
  }
  const bool secretOk = WriteAndClose(secretFd, secretPath, files->secretText, error);
  const bool publicOk = WriteAndClose(publicFd, publicPath, files->publicText, error);
  trust::Wipe(files->secretText.data(), files->secretText.size());
  if (!secretOk || !publicOk || !SyncParentDirectory(secretPath)) {
    if (error.empty()) error = "cannot sync directory " + outDir + ": " + ErrnoText();
    // Both names were created by this run, so removing them cannot destroy an older key. One
    // directory sync covers both, as they share outDir.
    unlink(secretPath.c_str());
    unlink(publicPath.c_str());
    return FailCommand(error);
  }
  // The public text is parsed back only to print its id; if that fails, "?" is shown and the
  // command still succeeds.
  std::string why;
  const std::optional<trust::PublicKey> key = trust::ParsePublicKey(files->publicText, &why);
  std::printf("key %s written:\n  %s  the public key, for the updater\n  %s  the secret key%s; "
              "keep it off the update server\n",
              key ? trust::KeyIdText(key->id).c_str() : "?", publicPath.c_str(),
              secretPath.c_str(), withPassword ? " (encrypted)" : " (NOT encrypted)");
  return 0;
}

}  // namespace velquin::publish
