// Strict base64 (the standard alphabet with "=" padding) for the lines of key and signature
// files. Any thread: plain functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::trust {

// The bytes the text encodes, or nullopt unless the text is exactly the canonical encoding of
// some bytes: only alphabet characters, a length that is a multiple of four, padding only at
// the end and as much as needed, and no stray bits in the last character. No blanks or line
// breaks are skipped.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);

// The canonical encoding of the bytes, padded, on one line.
std::string EncodeBase64(const uint8_t* data, size_t size);

}  // namespace velquin::trust
