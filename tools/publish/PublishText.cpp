/*
 * Judges texts by scanning them once, without changing them or keeping state. IsVersionText and
 * IsXmlText answer yes or no, while ReleaseNameProblem runs a chain of tests and returns the words
 * for the first one that fails. Its UTF-8 test comes first, so the later tests and the messages
 * work on well-formed text.
 */
#include "publish/PublishText.h"

#include <ctime>

#include <limits>

#include "core/ManifestEntry.h"
#include "core/Manifest.h"

namespace velquin::publish {

bool IsVersionText(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    // The last component has no dot after it and ends at the end of the text. For "1.0." the final
    // component is empty, so the text is refused.
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    if (component.empty()) return false;
    int64_t value = 0;
    for (char c : component) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      // Testing after each digit keeps value within 32 bits before the next multiplication, so the
      // 64-bit sum cannot overflow however long the component is. 2147483647 passes and 2147483648
      // fails.
      if (value > std::numeric_limits<int32_t>::max()) return false;
    }
    if (end == text.size()) return true;
    start = end + 1;
  }
}

bool IsXmlText(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t code = 0;
    // The lead byte gives the length and the top bits of the code, and each following byte adds
    // six more. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8; U+FFFE and U+FFFF
    // are not XML characters.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by sequence length. C0 80 decodes to 0, below the 0x80 that two bytes
    // must reach, so it is refused as overlong.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        code == 0xFFFE || code == 0xFFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string ReleaseNameProblem(const std::string& name) {
  if (!IsXmlText(name)) return "is not valid UTF-8 text";
  // A line break or tab would split the one-line reports about the file.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return "contains a control character";
  }
  if (name.find('\\') != std::string::npos) {
    return "contains a backslash, which the updater reads as a directory separator";
  }
  for (char c : std::string_view("#?%")) {
    if (name.find(c) != std::string::npos) {
      return std::string("contains '") + c + "', which the updater would send unescaped in the download URL";
    }
  }
  // Only the name is filled in, so the entry rule is applied to the name and the other fields keep
  // their defaults.
  ManifestEntry item;
  item.name = name;
  switch (CheckEntry(item)) {
    case EntryProblem::None: return {};
    case EntryProblem::UnsafeName: return "is not a safe relative path";
    case EntryProblem::NameTooLong: return "is longer than the updater's 259 UTF-16 units";
    case EntryProblem::HashTooLong: return "has a hash longer than 32 characters";
  }
  return {};
}

}  // namespace velquin::publish
