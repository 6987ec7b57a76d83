// Plain geometry and colour values of the kit. Any thread: values without shared state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velquin::kit {

struct CPoint {
  int x = 0;
  int y = 0;
  bool operator==(const CPoint&) const = default;
};

struct CSize {
  int cx = 0;
  int cy = 0;
  bool operator==(const CSize&) const = default;
};

struct CRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(CPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  CRect Deflated(int l, int t, int r, int b) const { return {left + l, top + t, right - r, bottom - b}; }
  CRect Offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  bool operator==(const CRect&) const = default;
};

// An RGBA colour. A colour that a resource names but does not define stays unset, so the
// colour in effect around the control is used instead.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
  static constexpr Color Rgb(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }
};

// Parses "#rgb", "#rrggbb", "#rrggbbaa", "rgb(r,g,b)" and "rgba(r,g,b,a)". Nothing for other
// text (references such as "@color/x" are resolved by the UI definition first).
std::optional<Color> ParseColor(std::string_view text);

}  // namespace velquin::kit
