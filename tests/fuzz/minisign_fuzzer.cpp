// Feeds any text to every reader of minisign's files: ParsePublicKey, TrustedComment,
// VerifySignature (against a fixed key over the message "fuzz", which the seed signature
// really signs) and ParseSecretKey (with no password, so an encrypted key is never derived).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "trust/Minisign.h"

namespace {

// The public key of the seed corpus's signatures (tests/fuzz/corpus/minisign/public_key).
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 77ADF50FF1A2C8EF\n"
    "RWTvyKLxD/Wtd75ozajtx7aZUtg17gzD0GvKo78ljUOJYdblP74nRQ0z\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::optional<velquin::trust::PublicKey> key =
      velquin::trust::ParsePublicKey(kPublicKey, nullptr);
  if (!key) std::abort();

  std::string why;
  if (const auto parsed = velquin::trust::ParsePublicKey(text, &why)) {
    // Success leaves no reason behind.
    if (!why.empty()) std::abort();
  } else if (why.empty()) {
    std::abort();  // every refusal says why
  }

  const std::optional<std::string> comment = velquin::trust::TrustedComment(text);
  why.clear();
  const bool verified = velquin::trust::VerifySignature(*key, "fuzz", text, &why);
  // A signature that verifies is well-formed, and a refusal always says why.
  if (verified && !comment) std::abort();
  if (!verified && why.empty()) std::abort();
  // A comment that is read back is one line.
  if (comment && comment->find('\n') != std::string::npos) std::abort();

  why.clear();
  int asked = 0;
  const auto secret = velquin::trust::ParseSecretKey(
      text, [&]() -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
      },
      &why);
  // Without a password only an unencrypted key can be read, and nothing is asked twice.
  if (asked > 1 || (secret && asked != 0)) std::abort();
  if (!secret && why.empty()) std::abort();
  return 0;
}
