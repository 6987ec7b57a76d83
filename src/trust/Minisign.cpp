/*
 * Converts key and signature files between text and fixed-size structures, and makes and checks
 * Ed25519 signatures. Readers split the text into lines, decode the base64, check the exact byte
 * count and then copy fields from fixed offsets. Writers build the same layouts, so an offset
 * changed on one side must change on the other. An encrypted secret key block is XORed with a
 * scrypt stream, whose cost follows from the limits stored beside it. Nothing is kept between
 * calls.
 */
#include "trust/Minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "trust/Base64.h"
#include "trust/Crypto.h"

namespace velquin::trust {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";     // public and secret keys; legacy signatures
constexpr std::string_view kHashedAlgorithm = "ED";  // signatures over BLAKE2b-512 of the message
constexpr std::string_view kScryptKdf = "Sc";
// The length is given because both characters are zero: built from the literal alone, the view
// would stop at the first and be empty.
constexpr std::string_view kNoKdf{"\0\0", 2};
constexpr std::string_view kChecksumAlgorithm = "B2";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The secret key file's binary line: algorithm, kdf and checksum names, the scrypt salt and
// limits, then the block that the password's keystream covers: key id, seed + public key and
// the checksum of "Ed" + key id + seed + public key.
constexpr size_t kSaltSize = 32;
constexpr size_t kChecksumSize = 32;
// Comes to 54 bytes: names at 0, 2 and 4, salt at 6, operations limit at 38, memory limit at 46.
// ParseSecretKey reads at these offsets and GenerateKeyPair appends in this order.
constexpr size_t kHeaderSize = 2 + 2 + 2 + kSaltSize + 8 + 8;
constexpr size_t kSealedSize = 8 + 64 + kChecksumSize;
constexpr size_t kSecretFileBytes = kHeaderSize + kSealedSize;

// The scrypt limits minisign writes ("sensitive": N = 2^20, r = 8, p = 1, 1 GiB).
constexpr uint64_t kOpsLimit = 33554432;
constexpr uint64_t kMemLimit = 1073741824;
// minisign reads no key with N above 2^20; the total work is bounded as well, so a key file
// cannot make the reader compute for minutes.
constexpr unsigned kMaxNLog2 = 20;
constexpr uint64_t kMaxScryptWork = uint64_t{1} << 33;

void Say(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// The first count lines, each without its "\n" and one "\r" before it; the last may lack its
// "\n". Fewer when the text has fewer.
std::vector<std::string_view> FirstLines(std::string_view text, size_t count) {
  // The views point into text, which must outlive them. "a\r\nb\n" with count 2 gives "a" and "b";
  // a final line break starts no further empty line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (lines.size() < count && start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// No bounds check: callers compare the decoded size first.
std::string_view View(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
  return AsView(bytes.data() + offset, size);
}

// Shifts the highest byte in first, so the result does not depend on the machine's byte order: 00
// 00 00 02 and four zero bytes give 33554432.
uint64_t ReadLittleEndian64(const uint8_t* data) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
  return value;
}

void AppendLittleEndian64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// How minisign's crypto library turns the limits stored in a key into scrypt's N, r and p.
struct ScryptParameters {
  unsigned nLog2 = 0;
  uint32_t r = 8;
  uint32_t p = 1;
};

// Reader and writer must arrive at the same N, r and p or the keystream differs, so this
// arithmetic is part of the file format. For kOpsLimit 2^25 and kMemLimit 2^30, memLimit / 32 is
// also 2^25, so memory decides: maxN = 2^30 / 1024 = 2^20, nLog2 = 20, maxRp = 2^23 >> 20 = 8 and
// p = 1.
ScryptParameters FromLimits(uint64_t opsLimit, uint64_t memLimit) {
  ScryptParameters params;
  opsLimit = std::max<uint64_t>(opsLimit, 32768);
  // The tighter limit bounds N. With opsLimit 2^20 and memLimit 2^30 it is the operations: maxN =
  // 2^20 / 32 = 32768, nLog2 = 15, and p keeps its default of 1.
  const uint64_t maxN = opsLimit < memLimit / 32 ? opsLimit / (params.r * 4)
                                                 : memLimit / (uint64_t{params.r} * 128);
  // Finds the largest power of two not above maxN by stopping at the first one above half of it; a
  // maxN below 2 still gives nLog2 = 1.
  for (params.nLog2 = 1; params.nLog2 < 63; ++params.nLog2) {
    if ((uint64_t{1} << params.nLog2) > maxN / 2) break;
  }
  if (opsLimit >= memLimit / 32) {
    // Where memory bounds N, the operations left over become parallelism. The cap keeps the value
    // within 32 bits before the cast.
    const uint64_t maxRp = std::min<uint64_t>((opsLimit / 4) >> params.nLog2, 0x3fffffff);
    params.p = static_cast<uint32_t>(maxRp) / params.r;
  }
  return params;
}

// A comment as one line: a line break would end it early and break the file.
std::string OneLine(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return line;
}

// trustedComment points into the text given to ParseSignatureFile, so a result must not outlive
// that text; the other fields are copies.
struct ParsedSignature {
  bool hashed = false;
  KeyId id{};
  Ed25519Signature signature{};
  std::string_view trustedComment;
  Ed25519Signature globalSignature{};
};

std::optional<ParsedSignature> ParseSignatureFile(std::string_view text, std::string* why) {
  const std::vector<std::string_view> lines = FirstLines(text, 4);
  auto malformed = [&](const char* what) {
    Say(why, std::string("malformed signature file: ") + what);
    return std::nullopt;
  };
  if (lines.size() < 4) return malformed("fewer than four lines");
  if (!StartsWith(lines[0], kUntrustedPrefix)) return malformed("no untrusted comment line");
  if (!StartsWith(lines[2], kTrustedPrefix)) return malformed("no trusted comment line");
  const auto sig = DecodeBase64(lines[1]);
  // 74 bytes: algorithm name at 0, key id at 2, signature at 10. The exact size keeps the
  // fixed-offset copies below inside the buffer.
  if (!sig || sig->size() != 2 + 8 + 64) return malformed("the signature line is not a signature");
  const auto global = DecodeBase64(lines[3]);
  if (!global || global->size() != 64) {
    return malformed("the global signature line is not a signature");
  }
  ParsedSignature parsed;
  const std::string_view algorithm = View(*sig, 0, 2);
  if (algorithm == kHashedAlgorithm) {
    parsed.hashed = true;
  } else if (algorithm != kKeyAlgorithm) {
    return malformed("unknown signature algorithm");
  }
  std::memcpy(parsed.id.data(), sig->data() + 2, 8);
  std::memcpy(parsed.signature.data(), sig->data() + 10, 64);
  parsed.trustedComment = lines[2].substr(kTrustedPrefix.size());
  std::memcpy(parsed.globalSignature.data(), global->data(), 64);
  return parsed;
}

// Secret key material on the stack, wiped when it goes.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(bytes.data(), bytes.size()); }
};

struct WipedString {
  std::string text;
  // Reaches only the buffer the string holds at the end, not one it outgrew, so code that appends
  // secrets reserves the full size first.
  ~WipedString() { Wipe(text.data(), text.size()); }
};

bool Checksum(const KeyId& id, const std::array<uint8_t, 64>& key,
              std::array<uint8_t, kChecksumSize>& checksum) {
  WipedString input;
  input.text.reserve(2 + id.size() + key.size());
  input.text.append(kKeyAlgorithm);
  input.text.append(AsView(id.data(), id.size()));
  input.text.append(AsView(key.data(), key.size()));
  return Blake2b256(input.text, checksum);
}

}  // namespace

// Declaring this destructor leaves SecretKey without a move constructor, so handing one on copies
// it, and each copy wipes its own bytes.
SecretKey::~SecretKey() { Wipe(key.data(), key.size()); }

std::optional<PublicKey> ParsePublicKey(std::string_view fileText, std::string* why) {
  // A key file is one a person may open in an editor, which can leave a byte-order mark,
  // blanks at the ends of the lines and blank lines after the key: all taken, so that saving
  // the file does not turn a good key into one that refuses every manifest.
  if (StartsWith(fileText, kByteOrderMark)) fileText.remove_prefix(kByteOrderMark.size());
  std::vector<std::string_view> lines = FirstLines(fileText, 2);
  for (std::string_view& line : lines) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
  }
  if (lines.size() < 2 || !StartsWith(lines[0], kUntrustedPrefix)) {
    Say(why, "not a public key file: no comment line and key line");
    return std::nullopt;
  }
  const auto bytes = DecodeBase64(lines[1]);
  if (!bytes || bytes->size() != 2 + 8 + 32) {
    Say(why, "not a public key file: the key line is not a key");
    return std::nullopt;
  }
  if (View(*bytes, 0, 2) != kKeyAlgorithm) {
    Say(why, "not an Ed25519 public key");
    return std::nullopt;
  }
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, key.id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

bool VerifySignature(const PublicKey& key, std::string_view message,
                     std::string_view signatureText, std::string* why) {
  const std::optional<ParsedSignature> parsed = ParseSignatureFile(signatureText, why);
  if (!parsed) return false;
  // Compared first, so that a signature by another key is reported as such and not as a failed
  // verification. The id is only a label in the file; the signature checks below decide.
  if (parsed->id != key.id) {
    Say(why, "key id mismatch: signed with key " + KeyIdText(parsed->id) + ", expected " +
                 KeyIdText(key.id));
    return false;
  }
  std::array<uint8_t, 64> prehash{};
  if (parsed->hashed && !Blake2b512(message, prehash)) {
    Say(why, "cannot hash the message");
    return false;
  }
  const std::string_view signedBytes =
      parsed->hashed ? AsView(prehash.data(), prehash.size()) : message;
  if (!Ed25519Verify(key.key, signedBytes, parsed->signature)) {
    Say(why, "signature does not verify");
    return false;
  }
  // Covering the signature as well as the comment ties the two together: a trusted comment moved
  // to another signature's file no longer verifies.
  std::string global(AsView(parsed->signature.data(), parsed->signature.size()));
  global.append(parsed->trustedComment);
  if (!Ed25519Verify(key.key, global, parsed->globalSignature)) {
    Say(why, "global signature does not verify (trusted comment changed?)");
    return false;
  }
  return true;
}

std::optional<std::string> TrustedComment(std::string_view signatureText) {
  const std::optional<ParsedSignature> parsed = ParseSignatureFile(signatureText, nullptr);
  if (!parsed) return std::nullopt;
  return std::string(parsed->trustedComment);
}

std::optional<SecretKey> ParseSecretKey(std::string_view fileText,
                                        const std::function<std::optional<std::string>()>& password,
                                        std::string* why) {
  auto fail = [&](std::string text) {
    Say(why, std::move(text));
    return std::nullopt;
  };
  const std::vector<std::string_view> lines = FirstLines(fileText, 2);
  if (lines.size() < 2 || !StartsWith(lines[0], kUntrustedPrefix)) {
    return fail("not a secret key file: no comment line and key line");
  }
  auto bytes = DecodeBase64(lines[1]);
  if (!bytes || bytes->size() != kSecretFileBytes) {
    return fail("not a secret key file: the key line is not a key");
  }
  // Wipes the decoded bytes on every return below, failures included. It is declared after bytes
  // and so destroyed first, while the vector it refers to still exists.
  struct WipeVector {
    std::vector<uint8_t>& v;
    ~WipeVector() { Wipe(v.data(), v.size()); }
  } wipeBytes{*bytes};
  if (View(*bytes, 0, 2) != kKeyAlgorithm) return fail("not an Ed25519 secret key");
  if (View(*bytes, 4, 2) != kChecksumAlgorithm) return fail("unknown checksum algorithm");
  const std::string_view kdf = View(*bytes, 2, 2);
  uint8_t* sealed = bytes->data() + kHeaderSize;
  if (kdf == kScryptKdf) {
    const uint8_t* salt = bytes->data() + 6;
    const ScryptParameters params = FromLimits(ReadLittleEndian64(bytes->data() + 6 + kSaltSize),
                                               ReadLittleEndian64(bytes->data() + 14 + kSaltSize));
    // The default limits give 1024 << 20 = 2^30, an eighth of the bound. p stays below 2^27, so
    // the product fits 64 bits for an nLog2 up to 20; a larger shift may wrap, but the nLog2 test
    // refuses it first.
    const uint64_t work = (uint64_t{128} * params.r * params.p) << params.nLog2;
    if (params.nLog2 > kMaxNLog2 || params.p == 0 || work > kMaxScryptWork) {
      return fail("the key's password derivation is too costly to accept");
    }
    // Tested after the cost, so a key that is refused asks for no password. An empty function
    // object counts as no password, since calling one throws.
    if (!password) return fail("the key is encrypted and no password was given");
    std::optional<std::string> given = password();
    if (!given) return fail("no password given");
    WipedString text{*given};
    Wipe(given->data(), given->size());
    Secret<kSealedSize> stream;
    if (!Scrypt(text.text, salt, kSaltSize, params.nLog2, params.r, params.p, stream.bytes.data(),
                stream.bytes.size())) {
      return fail("cannot derive the key from the password (out of memory?)");
    }
    // XOR is its own inverse, so this undoes the same step in GenerateKeyPair. A wrong password
    // gives no error here, just other bytes, which the checksum comparison then catches.
    for (size_t i = 0; i < kSealedSize; ++i) sealed[i] ^= stream.bytes[i];
  } else if (kdf != kNoKdf) {
    return fail("unknown key encryption");
  }
  SecretKey key;
  std::memcpy(key.id.data(), sealed, key.id.size());
  std::memcpy(key.key.data(), sealed + 8, key.key.size());
  std::array<uint8_t, kChecksumSize> checksum{};
  if (!Checksum(key.id, key.key, checksum)) return fail("cannot compute the key's checksum");
  // minisign writes an unencrypted key with a checksum of zeros; the check of the public half
  // below still catches a damaged secret there.
  const std::array<uint8_t, kChecksumSize> zeros{};
  // Zeros are accepted only without encryption; in a decrypted block they are compared like any
  // other checksum value.
  const bool noChecksum =
      kdf == kNoKdf && std::memcmp(zeros.data(), sealed + 8 + 64, kChecksumSize) == 0;
  if (!noChecksum && std::memcmp(checksum.data(), sealed + 8 + 64, kChecksumSize) != 0) {
    return fail(kdf == kScryptKdf ? "wrong password" : "the key's checksum does not match");
  }
  // The checksum covers what is stored; the public half must also be the seed's own, or every
  // signature made with the key would fail to verify.
  Secret<32> seed;
  std::memcpy(seed.bytes.data(), key.key.data(), 32);
  Ed25519Public derived{};
  if (!Ed25519PublicOf(seed.bytes, derived) ||
      std::memcmp(derived.data(), key.key.data() + 32, 32) != 0) {
    return fail("the key's public half does not belong to its secret half");
  }
  return key;
}

// Copies the stored second half without deriving it. ParseSecretKey has checked that half for the
// keys it returns; a SecretKey filled in another way is taken as it is.
PublicKey PublicOf(const SecretKey& key) {
  PublicKey result;
  result.id = key.id;
  std::memcpy(result.key.data(), key.key.data() + 32, result.key.size());
  return result;
}

std::string Sign(const SecretKey& key, std::string_view message, std::string_view untrustedComment,
                 std::string_view trustedComment) {
  Secret<32> seed;
  std::memcpy(seed.bytes.data(), key.key.data(), 32);
  std::array<uint8_t, 64> prehash{};
  Ed25519Signature signature{};
  if (!Blake2b512(message, prehash) ||
      !Ed25519Sign(seed.bytes, AsView(prehash.data(), prehash.size()), signature)) {
    return {};
  }
  // Made one line before signing, since the global signature must cover the very text written to
  // the file; signing the raw comment would make verification fail whenever it held a line break.
  const std::string comment = OneLine(trustedComment);
  std::string global(AsView(signature.data(), signature.size()));
  global += comment;
  Ed25519Signature globalSignature{};
  if (!Ed25519Sign(seed.bytes, global, globalSignature)) return {};

  std::vector<uint8_t> line(kHashedAlgorithm.begin(), kHashedAlgorithm.end());
  line.insert(line.end(), key.id.begin(), key.id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  std::string text;
  // Neither signature covers this first comment, so changing its text does not affect
  // verification.
  text.append(kUntrustedPrefix).append(OneLine(untrustedComment)).append("\n");
  text.append(EncodeBase64(line.data(), line.size())).append("\n");
  text.append(kTrustedPrefix).append(comment).append("\n");
  text.append(EncodeBase64(globalSignature.data(), globalSignature.size())).append("\n");
  return text;
}

std::string DefaultTrustedComment(std::string_view fileName, std::time_t now) {
  return "timestamp:" + std::to_string(static_cast<long long>(now)) + "\tfile:" +
         OneLine(fileName) + "\thashed";
}

std::optional<KeyFiles> GenerateKeyPair(const std::optional<std::string>& password,
                                        std::string* why) {
  auto fail = [&](const char* text) {
    Say(why, text);
    return std::nullopt;
  };
  SecretKey key;
  Secret<32> seed;
  Ed25519Public publicKey{};
  // The id is drawn at random, not computed from the key, so the same id has to go into both files
  // for signatures to match the public key.
  if (!RandomBytes(key.id.data(), key.id.size()) || !Ed25519Generate(seed.bytes, publicKey)) {
    return fail("cannot make a key: no random bytes");
  }
  std::memcpy(key.key.data(), seed.bytes.data(), 32);
  std::memcpy(key.key.data() + 32, publicKey.data(), 32);

  // Block layout: id at 0, seed and public key at 8, checksum at 72, 104 bytes in all. The
  // checksum goes in before encryption, so that a reader can test the password with it.
  Secret<kSealedSize> sealed;
  std::memcpy(sealed.bytes.data(), key.id.data(), 8);
  std::memcpy(sealed.bytes.data() + 8, key.key.data(), 64);
  std::array<uint8_t, kChecksumSize> checksum{};
  if (!Checksum(key.id, key.key, checksum)) return fail("cannot compute the key's checksum");
  std::memcpy(sealed.bytes.data() + 72, checksum.data(), kChecksumSize);

  WipedString secret;
  // Room for all 158 bytes at once: a reallocation during the appends would leave key bytes in a
  // freed buffer that is not wiped.
  secret.text.reserve(kSecretFileBytes);
  secret.text.append(kKeyAlgorithm);
  std::array<uint8_t, kSaltSize> salt{};
  // Tests whether a password was given, not its length: an empty one still encrypts. The fresh
  // salt gives each file its own keystream, even when a password is used again.
  if (password) {
    if (!RandomBytes(salt.data(), salt.size())) return fail("cannot make a key: no random bytes");
    const ScryptParameters params = FromLimits(kOpsLimit, kMemLimit);
    Secret<kSealedSize> stream;
    if (!Scrypt(*password, salt.data(), salt.size(), params.nLog2, params.r, params.p,
                stream.bytes.data(), stream.bytes.size())) {
      return fail("cannot derive a key from the password (out of memory?)");
    }
    for (size_t i = 0; i < kSealedSize; ++i) sealed.bytes[i] ^= stream.bytes[i];
    secret.text.append(kScryptKdf);
  } else {
    // An unencrypted key has no salt or limits: zeros, as minisign writes them.
    secret.text.append(kNoKdf);
  }
  secret.text.append(kChecksumAlgorithm);
  secret.text.append(AsView(salt.data(), salt.size()));
  // The limits are stored, not N, r and p; ParseSecretKey puts them through FromLimits to get the
  // same values back.
  AppendLittleEndian64(secret.text, password ? kOpsLimit : 0);
  AppendLittleEndian64(secret.text, password ? kMemLimit : 0);
  secret.text.append(AsView(sealed.bytes.data(), sealed.bytes.size()));

  std::vector<uint8_t> publicLine(kKeyAlgorithm.begin(), kKeyAlgorithm.end());
  publicLine.insert(publicLine.end(), key.id.begin(), key.id.end());
  publicLine.insert(publicLine.end(), publicKey.begin(), publicKey.end());

  KeyFiles files;
  files.publicText = std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(key.id) +
                     "\n" + EncodeBase64(publicLine.data(), publicLine.size()) + "\n";
  files.secretText = std::string(kUntrustedPrefix) +
                     (password ? "minisign encrypted secret key" : "minisign secret key") + "\n" +
                     EncodeBase64(reinterpret_cast<const uint8_t*>(secret.text.data()),
                                  secret.text.size()) +
                     "\n";
  return files;
}

// Reads the id as a little-endian number: bytes 34 12 and six zeros give 0000000000001234,
// returned as 1234. An id of zeros gives a single 0.
std::string KeyIdText(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text.push_back(kDigits[*it >> 4]);
    text.push_back(kDigits[*it & 15]);
  }
  // Without leading zeros, as minisign prints the number.
  const size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace velquin::trust
