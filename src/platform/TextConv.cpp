/*
 * Converts text between UTF-8 and UTF-16 and trims Unicode whitespace from both ends of UTF-8
 * text. Malformed input is never an error: it becomes U+FFFD and the work goes on. Decoding UTF-8
 * and trimming share one strict decoder, so they agree on where each character ends. No state is
 * kept between calls.
 */
#include "platform/TextConv.h"

#include <cstdint>

namespace velquin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character starting at text[pos]. Returns the code point and sets length to
// the number of bytes consumed (1 for an invalid byte, which decodes to U+FFFD).
char32_t DecodeOne(std::string_view text, size_t pos, size_t& length) {
  const auto lead = static_cast<uint8_t>(text[pos]);
  length = 1;
  if (lead < 0x80) return lead;
  size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1; cp = lead & 0x1F; min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2; cp = lead & 0x0F; min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3; cp = lead & 0x07; min = 0x10000;
  } else {
    return kReplacement;
  }
  // The last byte needed is at pos + need, so that index must exist: E2 82 alone gives 0 + 2 >= 2.
  if (pos + need >= text.size()) return kReplacement;  // truncated at the end
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<uint8_t>(text[pos + i]);
    // length is still 1 here, so decoding resumes at the very next byte: E2 82 41 gives U+FFFD,
    // U+FFFD, "A".
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80), surrogates (ED A0 80) and values past the last code point
  // (F4 90 80 80). CharacterLength in Profile.cpp counts units by the same rules, so change both
  // together.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  length = need + 1;
  return cp;
}

// Does not check cp; Utf16ToUtf8 replaces lone surrogates before calling.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length in bytes of the whitespace character that ends text, or 0 when it ends otherwise.
size_t TrailingWhitespaceLength(std::string_view text) {
  // Step back over at most three continuation bytes to the start of the last character.
  size_t start = text.size();
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<uint8_t>(text[start]) & 0xC0) != 0x80) break;
  }
  size_t length = 0;
  // Needs non-empty text, which the loop in TrimWhitespace ensures.
  const char32_t cp = DecodeOne(text, start, length);
  // A space followed by a stray 80 decodes as one byte of two; without this test the stray byte
  // would be trimmed as whitespace.
  if (start + length != text.size()) return 0;
  return IsWhitespaceUnit(cp) ? length : 0;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: one to three bytes give one unit, four bytes give two.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 0;
    const char32_t cp = DecodeOne(text, pos, length);
    pos += length;
    if (cp >= 0x10000) {
      // U+1F600 leaves F600 after the subtraction: D800 + 3D and DC00 + 200 make D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

bool IsWhitespaceUnit(char32_t unit) {
  return (unit >= 0x09 && unit <= 0x0D) || unit == 0x20 || unit == 0x85 || unit == 0xA0 ||
         unit == 0x1680 || (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 ||
         unit == 0x2029 || unit == 0x202F || unit == 0x205F || unit == 0x3000;
}

// The result points into the caller's text. Invalid bytes decode to U+FFFD, which is not
// whitespace, so they stop the trimming and stay.
std::string_view TrimWhitespace(std::string_view text) {
  while (!text.empty()) {
    size_t length = 0;
    const char32_t cp = DecodeOne(text, 0, length);
    if (!IsWhitespaceUnit(cp)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const size_t length = TrailingWhitespaceLength(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace velquin
