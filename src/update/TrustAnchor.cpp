#include "update/TrustAnchor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/FileSystem.h"

namespace velquin {

TrustAnchor TrustAnchor::Load(const std::string& installDir) {
  TrustAnchor anchor;
  const std::string path = installDir + kFileName;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) return anchor;
  // From here on the file is there, or may be: whatever goes wrong refuses every manifest,
  // for a key that is present but unusable must never read as "no key".
  anchor.m_state = State::Broken;
  // A key file is two short lines; anything much larger is not one.
  constexpr size_t kMaxKeyFile = 4096;
  const std::optional<std::string> text = ReadWholeFile(path, kMaxKeyFile);
  if (!text) {
    anchor.m_problem = path + " cannot be read: " + std::strerror(errno);
    return anchor;
  }
  std::string why;
  anchor.m_key = trust::ParsePublicKey(*text, &why);
  if (!anchor.m_key) {
    anchor.m_problem = path + " is no public key: " + why;
    return anchor;
  }
  anchor.m_state = State::Signed;
  return anchor;
}

}  // namespace velquin
