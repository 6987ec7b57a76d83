#include "kit/LayoutTextBound.h"

#include <glib.h>

#include <algorithm>

namespace velquin::kit {

namespace {

struct Char {
  size_t length;  // bytes
  bool mark;
};

// The character at the start of text, which is not empty. An invalid or truncated sequence
// is one byte that is not a mark.
Char CharAt(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, false};
  gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {1, false};
  return {static_cast<size_t>(g_utf8_skip[lead]), g_unichar_ismark(c) != FALSE};
}

}  // namespace

std::string BoundTextForLayout(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLayoutTextMaxBytes) + kLayoutTextCutMark.size());
  size_t marks = 0;  // combining marks in a row so far
  size_t i = 0;
  while (i < text.size()) {
    Char c = CharAt(text.substr(i));
    if (i + c.length > kLayoutTextMaxBytes) {
      out += kLayoutTextCutMark;
      return out;
    }
    marks = c.mark ? marks + 1 : 0;
    if (marks <= kLayoutMaxMarkRun) out.append(text.substr(i, c.length));
    i += c.length;
  }
  return out;
}

}  // namespace velquin::kit
