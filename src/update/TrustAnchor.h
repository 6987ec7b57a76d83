// The installation's trust anchor: the publisher's public key in update-key.pub beside the
// program. With it every manifest must carry the publisher's signature; without it the
// installation updates as it always has. Read once on the owner's thread when the session
// starts, then only read (any thread).
#pragma once

#include <optional>
#include <string>

#include "trust/Minisign.h"

namespace velquin {

class TrustAnchor {
 public:
  static constexpr const char* kFileName = "update-key.pub";

  enum class State {
    Unsigned,  // no key file: nothing is verified
    Signed,    // a key: only what it signed is accepted
    Broken,    // a key file that cannot be read or parsed: nothing is accepted
  };

  // Reads installDir (ending in "/") + kFileName.
  static TrustAnchor Load(const std::string& installDir);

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
