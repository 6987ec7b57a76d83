// minisign's key and signature files: reading public and secret keys, verifying and making
// signatures, making key pairs. Files made here are read by minisign and the other way round.
// Any thread: plain functions; a SecretKey is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velquin::trust {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

// The public-key file's text (line 1 "untrusted comment: ...", line 2 base64 of "Ed"+id+key;
// CRLF accepted; trailing newline optional). What editors leave is taken: a UTF-8 byte-order
// mark at the start, blanks and tabs at the ends of the two lines; lines after the key are
// ignored, as minisign ignores them, so a file holds one key. nullopt and *why (a few plain
// words, for a log line) when it is not one. why may be null.
std::optional<PublicKey> ParsePublicKey(std::string_view fileText, std::string* why);

// A public key file is two short lines; a reader takes no larger file for one.
inline constexpr size_t kMaxPublicKeyFileBytes = 4096;

// Verifies a .minisig file's text over the message bytes: algorithm "ED" (Ed25519 over
// BLAKE2b-512 of the message) or "Ed" (over the message itself), the key id must equal key.id,
// the signature must verify, and the global signature (over the 64 signature bytes followed
// by the trusted comment's text after "trusted comment: ") must verify. Lines may end in CRLF;
// lines after the fourth are ignored, as minisign ignores them. False and *why on any failure,
// which names the kind: "malformed signature file: ...", "key id mismatch ...", "signature
// does not verify", "global signature does not verify (trusted comment changed?)".
bool VerifySignature(const PublicKey& key, std::string_view message,
                     std::string_view signatureText, std::string* why);

// The trusted comment text of a signature file (for logs / check output); nullopt when
// malformed. Not verified: call VerifySignature first to trust it.
std::optional<std::string> TrustedComment(std::string_view signatureText);

// Ed25519 seed followed by the public key, as minisign stores it. Wiped when destroyed.
struct SecretKey {
  KeyId id{};
  std::array<uint8_t, 64> key{};
  ~SecretKey();
};

// Parses a minisign secret key file (as written by `minisign -G`, with or without password:
// kdf "Sc" with scrypt salt/opslimit/memlimit, or no kdf "\0\0" for `-W`) and checks its
// BLAKE2b checksum (an unencrypted key may carry zeros instead, as minisign writes it) and
// that the stored public half belongs to the seed. password is asked
// only when the key is encrypted; returning nullopt gives up. A wrong password shows as
// "wrong password". Deriving minisign's key takes 1 GiB of memory and a few seconds.
std::optional<SecretKey> ParseSecretKey(std::string_view fileText,
                                        const std::function<std::optional<std::string>()>& password,
                                        std::string* why);

// The public key that belongs to a secret key.
PublicKey PublicOf(const SecretKey& key);

// Signs the message; returns the complete .minisig text in the prehashed "ED" form, with the
// given comments (line breaks in them become spaces, so each stays one line). Empty only when
// the crypto library fails.
std::string Sign(const SecretKey& key, std::string_view message, std::string_view untrustedComment,
                 std::string_view trustedComment);

// The trusted comment minisign writes by default: "timestamp:<unix>\tfile:<name>\thashed".
std::string DefaultTrustedComment(std::string_view fileName, std::time_t now);

struct KeyFiles {
  std::string publicText;
  std::string secretText;
};

// A new key pair, secret part encrypted with the password (scrypt with minisign's parameters:
// 1 GiB of memory, a few seconds) or unencrypted when nullopt.
std::optional<KeyFiles> GenerateKeyPair(const std::optional<std::string>& password,
                                        std::string* why);

// The key id as minisign prints it: the number in upper-case hexadecimal digits without
// leading zeros (at most 16), last byte first.
std::string KeyIdText(const KeyId& id);

}  // namespace velquin::trust
