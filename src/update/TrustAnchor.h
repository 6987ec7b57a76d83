// The installation's trust anchor: the publisher's public key in update-key.pub beside the
// program. With it every manifest must carry the publisher's signature; without it the
// installation updates as it always has. Read once on the owner's thread when the session
// starts, then only read (any thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Manifest.h"
#include "platform/Expected.h"
#include "trust/Minisign.h"

namespace velquin {

class TrustAnchor {
 public:
  static constexpr std::string_view kFileName = kKeyFileName;

  enum class State {
    Unsigned,  // no key file: nothing is verified
    Signed,    // a key: only what it signed is accepted
    Broken,    // a key file that cannot be read or parsed: nothing is accepted
  };

  // Reads installDir (ending in "/") + kFileName.
  static TrustAnchor Load(const std::string& installDir);

  // The key in the file `name` of the directory `dir` (AT_FDCWD: name is a path), read as the
  // installation's key file is read: a regular file of a few lines, in minisign's format.
  // The problem says why it is no key (for the log). Both the key an installation holds and
  // one that a release would put in its place are read by it.
  static Expected<trust::PublicKey> ReadKey(int dir, const std::string& name);

  State GetState() const { return m_state; }
  // The key; only with Signed.
  const trust::PublicKey& Key() const { return *m_key; }
  // Why the key file is no key, for the log; only with Broken.
  const std::string& Problem() const { return m_problem; }

 private:
  State m_state = State::Unsigned;
  std::optional<trust::PublicKey> m_key;
  std::string m_problem;
};

}  // namespace velquin
