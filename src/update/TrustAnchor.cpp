#include "update/TrustAnchor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/FileSystem.h"

namespace velquin {

TrustAnchor TrustAnchor::Load(const std::string& installDir) {
  TrustAnchor anchor;
  const std::string path = installDir + std::string(kFileName);
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) return anchor;
  // From here on the file is there, or may be: whatever goes wrong refuses every manifest,
  // for a key that is present but unusable must never read as "no key".
  Expected<trust::PublicKey> key = ReadKey(AT_FDCWD, path);
  if (!key) {
    anchor.m_state = State::Broken;
    anchor.m_problem = path + " " + key.problem().what;
    return anchor;
  }
  anchor.m_key = std::move(*key);
  anchor.m_state = State::Signed;
  return anchor;
}

Expected<trust::PublicKey> TrustAnchor::ReadKey(int dir, const std::string& name) {
  const std::optional<std::string> text = ReadWholeFileAt(dir, name, trust::kMaxPublicKeyFileBytes);
  if (!text) return Fail(std::string("cannot be read: ") + std::strerror(errno), errno);
  std::string why;
  std::optional<trust::PublicKey> key = trust::ParsePublicKey(*text, &why);
  if (!key) return Fail("is no public key: " + why);
  return *key;
}

}  // namespace velquin
