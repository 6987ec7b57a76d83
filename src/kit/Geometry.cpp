/*
 * Turns colour text into a Color, or into nothing when any part of it is malformed. Outer spaces
 * are trimmed, then a leading '#' selects the hex forms and anything else is tried as rgba(...)
 * and rgb(...). Both routes check every digit or number before a Color is built, so no partly
 * filled colour is returned.
 */
#include "kit/Geometry.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace velquin::kit {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Runs one step past the end so that the last number is handled like those before a comma. An
// empty item fails, as in "1,,2". Values too large for long are clamped by strtol and then fail
// the 255 limit.
std::optional<std::vector<int>> Numbers(std::string_view body) {
  std::vector<int> out;
  std::string item;
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ',') {
      if (item.empty()) return std::nullopt;
      char* end = nullptr;
      long v = std::strtol(item.c_str(), &end, 10);
      while (end && *end == ' ') ++end;
      if (!end || *end != '\0' || v < 0 || v > 255) return std::nullopt;
      out.push_back(static_cast<int>(v));
      item.clear();
    } else if (body[i] != ' ' || !item.empty()) {
      item += body[i];
    }
  }
  return out;
}

}  // namespace

std::optional<Color> ParseColor(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.size() > 1 && text[0] == '#') {
    std::string_view hex = text.substr(1);
    std::vector<int> d;
    for (char c : hex) {
      int v = HexDigit(c);
      if (v < 0) return std::nullopt;
      d.push_back(v);
    }
    // Multiplying by 17 repeats the digit: f gives 15 * 17 = 255, the same as ff, and 8 gives 136,
    // the same as 88.
    if (d.size() == 3) return Color{uint8_t(d[0] * 17), uint8_t(d[1] * 17), uint8_t(d[2] * 17), 255};
    if (d.size() == 6 || d.size() == 8) {
      Color c{uint8_t(d[0] * 16 + d[1]), uint8_t(d[2] * 16 + d[3]), uint8_t(d[4] * 16 + d[5]), 255};
      if (d.size() == 8) c.a = uint8_t(d[6] * 16 + d[7]);
      return c;
    }
    return std::nullopt;
  }
  auto func = [&](std::string_view name, size_t count) -> std::optional<Color> {
    // The 2 leaves room for both parentheses, so front and back below are two different
    // characters.
    if (text.size() < name.size() + 2 || text.substr(0, name.size()) != name) return std::nullopt;
    std::string_view rest = text.substr(name.size());
    if (rest.front() != '(' || rest.back() != ')') return std::nullopt;
    auto nums = Numbers(rest.substr(1, rest.size() - 2));
    if (!nums || nums->size() != count) return std::nullopt;
    Color c{uint8_t((*nums)[0]), uint8_t((*nums)[1]), uint8_t((*nums)[2]), 255};
    if (count == 4) c.a = uint8_t((*nums)[3]);
    return c;
  };
  if (auto c = func("rgba", 4)) return c;
  return func("rgb", 3);
}

}  // namespace velquin::kit
