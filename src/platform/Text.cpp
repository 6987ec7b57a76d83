#include "platform/Text.h"

#include <cstdint>
#include <cstdio>

namespace velquin {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  AsciiLowerInPlace(out);
  return out;
}

void AsciiLowerInPlace(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

namespace {

// The length of the valid UTF-8 sequence at the start of text, or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string CountOf(uint64_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " ";
  text += noun;
  if (count != 1) text += 's';
  return text;
}

namespace {

// Appends text with every control character escaped as JSON escapes it: \n, \r and \t by their
// letters, the other C0 controls, DEL and the C1 controls (U+0080 to U+009F, which some
// terminals obey as they obey ESC) as \u00XX; every byte that is not part of valid UTF-8
// becomes U+FFFD. With quotes, '"' and '\' are escaped too, as inside a JSON string.
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD in UTF-8
      text.remove_prefix(1);
      continue;
    }
    const char c = text[0];
    const auto lead = static_cast<unsigned char>(c);
    // A C1 control is the two bytes C2 80 to C2 9F.
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F;
    if (quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (lead < 0x20 || c == 0x7F || c1) {
      const unsigned value = c1 ? static_cast<unsigned char>(text[1]) : lead;
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", value);
      out += escaped;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  std::string json = "\"";
  AppendEscaped(json, text, true);
  json += '"';
  return json;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  AppendEscaped(out, text, false);
  return out;
}

}  // namespace velquin
