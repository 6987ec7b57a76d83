/*
 * Works out the desktop's scale from two texts and converts lengths with it. DesktopScale tries
 * the GDK_SCALE text first, then the value XftDpi finds, and passes the first usable one through
 * RoundScale, which keeps it in range. PositiveNumber decides for both what is usable; text it
 * refuses sends the search on to the next source.
 */
#include "kit/DisplayScale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace velquin::kit {

namespace {

// A whole text that is a finite positive number; nothing otherwise.
std::optional<double> PositiveNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // Stopping before the copy's end means trailing text, so "2x" is refused whole.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

double RoundScale(double factor) {
  if (!std::isfinite(factor)) return kMinScale;
  // For 1.4: 5.6 rounds to 6, giving 1.5.
  return std::clamp(std::round(factor * 4) / 4, kMinScale, kMaxScale);
}

std::optional<double> XftDpi(std::string_view resources) {
  constexpr std::string_view kName = "Xft.dpi:";
  std::optional<double> dpi;
  while (!resources.empty()) {
    const size_t end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    // The last line may lack a newline; taking everything then ends the loop.
    resources.remove_prefix(end == std::string_view::npos ? resources.size() : end + 1);
    // The database holds each name once; a later line would replace an earlier one.
    if (line.starts_with(kName)) dpi = PositiveNumber(line.substr(kName.size()));
  }
  return dpi;
}

double DesktopScale(const char* gdkScale, std::string_view resources) {
  if (gdkScale != nullptr) {
    if (std::optional<double> scale = PositiveNumber(gdkScale)) return RoundScale(*scale);
  }
  if (std::optional<double> dpi = XftDpi(resources)) return RoundScale(*dpi / 96.0);
  return 1.0;
}

// Halves round away from zero: 5 at 1.5 gives 8.
int ToDevice(int length, double scale) { return static_cast<int>(std::lround(length * scale)); }

}  // namespace velquin::kit
