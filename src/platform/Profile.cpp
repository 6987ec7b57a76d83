#include "platform/Profile.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/TextConv.h"

namespace velquin {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Profiles are a few lines; anything larger is not one of ours and is treated as unreadable.
constexpr size_t kMaxProfileBytes = 16 << 20;

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The section name of a "[name]" line, or nullopt when the line is no section header.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = TrimBlanks(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return TrimBlanks(line.substr(1, close - 1));
}

// Splits a "key=value" line; false for lines without "=".
bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  key = TrimBlanks(line.substr(0, equals));
  value = TrimBlanks(line.substr(equals + 1));
  return true;
}

std::optional<std::string> FindValue(const std::string& file, std::string_view section,
                                     std::string_view key) {
  const std::optional<std::string> text = ReadWholeFile(file, kMaxProfileBytes);
  if (!text) return std::nullopt;
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  bool inSection = false;
  bool sectionSeen = false;
  for (std::string_view line : SplitLines(body)) {
    if (const auto name = SectionName(line)) {
      // Only the first section of that name counts.
      if (inSection) return std::nullopt;
      inSection = !sectionSeen && EqualsNoCaseAscii(*name, section);
      sectionSeen = sectionSeen || inSection;
      continue;
    }
    std::string_view k, v;
    if (inSection && KeyValue(line, k, v) && EqualsNoCaseAscii(k, key)) return std::string(v);
  }
  return std::nullopt;
}

// The length of the well-formed UTF-8 character at value[pos], or 0 when the byte there
// starts none (overlong, truncated, a surrogate or beyond U+10FFFF). These are the rules of
// Utf8ToUtf16, which turns each such byte into one U+FFFD, one unit.
size_t CharacterLength(const std::string& value, size_t pos) {
  const auto lead = static_cast<unsigned char>(value[pos]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > value.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(value[pos + i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// Cuts UTF-8 text to at most maxUnits UTF-16 units without splitting a character. A byte
// that starts no character counts as the one unit it becomes when decoded.
std::string CutToUnits(const std::string& value, size_t maxUnits) {
  size_t units = 0;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t length = CharacterLength(value, pos);
    const size_t needed = length == 4 ? 2 : 1;
    if (length == 0) length = 1;
    if (units + needed > maxUnits) break;
    units += needed;
    pos += length;
  }
  return value.substr(0, pos);
}

}  // namespace

std::string ProfileReadString(const std::string& file, std::string_view section,
                              std::string_view key, std::string_view fallback, size_t maxUnits) {
  const auto value = FindValue(file, section, key);
  return CutToUnits(value ? *value : std::string(fallback), maxUnits);
}

uint32_t ProfileReadInt(const std::string& file, std::string_view section, std::string_view key,
                        uint32_t fallback) {
  const auto value = FindValue(file, section, key);
  if (!value || value->empty() || (*value)[0] < '0' || (*value)[0] > '9') return fallback;
  uint64_t number = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(number);
}

bool ProfileWriteString(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view value) {
  const std::optional<std::string> old = ReadWholeFile(file, kMaxProfileBytes);
  const std::string text = old.value_or(std::string());
  const std::string newline = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::string keyLine = std::string(key) + "=" + std::string(value);

  std::vector<std::string_view> lines = SplitLines(text);
  std::vector<std::string> out(lines.begin(), lines.end());
  // Lines keep their own "\r"; new lines get the file's line end.
  const std::string cr = newline == "\r\n" ? "\r" : "";
  size_t sectionStart = SIZE_MAX;  // index of the first section's header
  size_t lastInSection = SIZE_MAX; // last non-blank line of that section
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (const auto name = SectionName(lines[i])) {
      if (sectionStart != SIZE_MAX) break;  // the section ended
      if (EqualsNoCaseAscii(*name, section)) {
        sectionStart = i;
        lastInSection = i;
      }
      continue;
    }
    if (sectionStart == SIZE_MAX) continue;
    std::string_view k, v;
    if (KeyValue(lines[i], k, v) && EqualsNoCaseAscii(k, key)) {
      out[i] = keyLine + cr;
      done = true;
    } else if (!TrimBlanks(lines[i]).empty()) {
      lastInSection = i;
    }
  }
  if (!done && sectionStart != SIZE_MAX) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(lastInSection + 1), keyLine + cr);
  } else if (!done) {
    out.push_back("[" + std::string(section) + "]" + cr);
    out.push_back(keyLine + cr);
  }

  std::string result;
  const bool endedWithNewline = text.empty() || text.back() == '\n';
  for (size_t i = 0; i < out.size(); ++i) {
    result += out[i];
    if (i + 1 < out.size() || endedWithNewline || i >= lines.size()) result += "\n";
  }

  // A file that is replaced keeps its permissions; a new one is readable by everybody, like
  // the rest of the installation. A link is not followed for them: the link itself is
  // replaced (never written through), and the file it named, wherever that is, lends the new
  // file nothing but the lines read through it.
  struct stat st {};
  const mode_t mode = old && lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                          ? (st.st_mode & 07777)
                          : 0644;
  return WriteFileAtomically(file, result, mode).Ok();
}

}  // namespace velquin
