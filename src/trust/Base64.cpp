#include "trust/Base64.h"

#include <openssl/evp.h>

#include <climits>

namespace velquin::trust {
namespace {

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsAlphabet(text[i])) return std::nullopt;
  }
  if (text.empty()) return std::vector<uint8_t>();
  // EVP_DecodeBlock skips blanks at either end and decodes padding as zero bytes that it
  // counts in its result, so the characters are checked above and the padding taken off here.
  std::vector<uint8_t> bytes(text.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<size_t>(decoded) != bytes.size()) return std::nullopt;
  bytes.resize(bytes.size() - padding);
  // Stray bits under the padding would let two texts stand for the same bytes: only the one
  // the encoder writes is accepted.
  if (EncodeBase64(bytes.data(), bytes.size()) != text) return std::nullopt;
  return bytes;
}

std::string EncodeBase64(const uint8_t* data, size_t size) {
  if (size == 0 || size > INT_MAX / 4 * 3) return {};
  std::string text((size + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a terminator
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data,
                                      static_cast<int>(size));
  text.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return text;
}

}  // namespace velquin::trust
