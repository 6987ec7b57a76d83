#include "core/ValueForms.h"

#include <ctime>

namespace velquin {

namespace {

bool IsHexText(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

bool IsMd5Text(std::string_view text) { return IsHexText(text, 32); }

bool IsSha256Text(std::string_view text) { return IsHexText(text, 64); }

std::string FormatUtcTime(int64_t unixTime) {
  const time_t time = static_cast<time_t>(unixTime);
  struct tm utc {};
  char text[32];
  if (gmtime_r(&time, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return {};
  }
  return text;
}

bool ParseUtcTime(std::string_view text, int64_t& unixTime) {
  // YYYY-MM-DDTHH:MM:SSZ: digits at fixed places, the separators between them.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto number = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  struct tm utc {};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  const time_t time = timegm(&utc);
  if (time == static_cast<time_t>(-1)) return false;
  // timegm rolls over what is out of range (February 30 becomes March 2): only a text that
  // reads back the same is a real time.
  if (FormatUtcTime(time) != text) return false;
  unixTime = time;
  return true;
}

}  // namespace velquin
