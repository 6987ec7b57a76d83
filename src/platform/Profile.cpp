#include "platform/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/TextConv.h"

namespace velquin {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the open until someone writes
  // into it; only regular files are read, and for them the flag changes nothing.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  out.clear();
  char buffer[16384];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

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
  std::string text;
  if (!ReadWholeFile(file, text)) return std::nullopt;
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  bool inSection = false;
  bool sectionSeen = false;
  for (std::string_view line : SplitLines(body)) {
    if (const auto name = SectionName(line)) {
      // Only the first section of that name counts.
      if (inSection) return std::nullopt;
      inSection = !sectionSeen && EqualsNoCase(*name, section);
      sectionSeen = sectionSeen || inSection;
      continue;
    }
    std::string_view k, v;
    if (inSection && KeyValue(line, k, v) && EqualsNoCase(k, key)) return std::string(v);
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
  std::string text;
  const bool existed = ReadWholeFile(file, text);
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
      if (EqualsNoCase(*name, section)) {
        sectionStart = i;
        lastInSection = i;
      }
      continue;
    }
    if (sectionStart == SIZE_MAX) continue;
    std::string_view k, v;
    if (KeyValue(lines[i], k, v) && EqualsNoCase(k, key)) {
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

  // Write beside the file and rename over it: the old file stays whole until the new one is.
  std::string temp = file + ".tmp-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (existed && stat(file.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
  else fchmod(fd, 0644);
  bool ok = true;
  for (size_t written = 0; ok && written < result.size();) {
    const ssize_t n = write(fd, result.data() + written, result.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace velquin
