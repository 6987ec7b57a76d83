#include "kit/TextShorten.h"

#include <vector>

namespace velquin::kit {

namespace {

// Byte offsets at which the text's characters start, and the text's size at the end.
std::vector<size_t> CharStarts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

std::string Joined(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + kEllipsis.size() + tail.size());
  out.append(head).append(kEllipsis).append(tail);
  return out;
}

}  // namespace

std::string ShortenInMiddle(std::string_view text, int width, const TextMeasure& measure) {
  if (text.empty() || measure(text) <= width) return std::string(text);
  // Whole folders out of the middle, the fewest first.
  const size_t first = text.find('/');
  if (first != std::string_view::npos) {
    for (size_t from = text.find('/', first + 1); from != std::string_view::npos;
         from = text.find('/', from + 1)) {
      std::string candidate = Joined(text.substr(0, first + 1), text.substr(from));
      if (measure(candidate) <= width) return candidate;
    }
  }
  // Characters out of the middle: the most that fit, found by halving, as a shorter text
  // is never wider.
  const std::vector<size_t> starts = CharStarts(text);
  const size_t chars = starts.size() - 1;
  auto withKept = [&](size_t kept) {
    const size_t tail = (kept + 1) / 2, head = kept - tail;
    return Joined(text.substr(0, starts[head]), text.substr(starts[chars - tail]));
  };
  size_t low = 0, high = chars - 1;  // low fits, unless nothing does and "…" stands alone
  while (low < high) {
    const size_t mid = (low + high + 1) / 2;
    if (measure(withKept(mid)) <= width) low = mid;
    else high = mid - 1;
  }
  return withKept(low);
}

std::string ShortenInMiddle(std::string_view text, int width, const FontDesc& font) {
  return ShortenInMiddle(text, width, [&font](std::string_view t) { return MeasureText(t, font).cx; });
}

}  // namespace velquin::kit
