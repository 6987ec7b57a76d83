/*
 * Parses position and offset attributes into a SwndPos and later resolves it to a rectangle.
 * Parsing only records what each coordinate is measured from; the edges come in with ComputeRect,
 * so one parsed position can be resolved again whenever the parent or the previous sibling
 * changes. A failed parse leaves the caller's SwndPos as it was.
 */
#include "kit/LayoutPos.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace velquin::kit {

namespace {

// Keeps empty items, so "10,,20" gives three parts and empty text gives one; the callers reject
// them by count or content. Blanks are dropped everywhere, even inside a number.
std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != ' ' && c != '\t') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// A suffix is removed only when something precedes it, so a bare "dp" fails as a number. Fractions
// are rounded with halves away from zero: "2.5dp" gives 3.
bool ParseNumber(std::string_view s, int& value) {
  if (s.size() > 2 && s.substr(s.size() - 2) == "dp") s.remove_suffix(2);
  if (s.size() > 2 && s.substr(s.size() - 2) == "px") s.remove_suffix(2);
  if (s.empty()) return false;
  std::string str(s);
  char* end = nullptr;
  double v = std::strtod(str.c_str(), &end);
  if (end == str.c_str() || *end != '\0') return false;
  value = static_cast<int>(std::lround(v));
  return true;
}

bool ParseItem(std::string_view s, bool allowSize, PosItem& item) {
  if (s.empty()) return false;
  switch (s.front()) {
    case '[': item.ref = PosRef::kPrevFar; break;
    case '{': item.ref = PosRef::kPrevNear; break;
    case '|': item.ref = PosRef::kCenter; break;
    case '@':
      if (!allowSize) return false;
      item.ref = PosRef::kSize;
      break;
    case '-':
      // A leading minus, -0 included, counts from the far edge.
      item.ref = PosRef::kParentFar;
      // The sign is stripped before parsing, so "-10" stores 10 and Resolve subtracts it from the
      // far edge. The check for a negative value rejects a second minus, as in "--5".
      return ParseNumber(s.substr(1), item.value) && item.value >= 0;
    default:
      item.ref = PosRef::kParentNear;
      return ParseNumber(s, item.value);
  }
  return ParseNumber(s.substr(1), item.value);
}

int Resolve(const PosItem& item, int nearEdge, int farEdge, int prevNear, int prevFar) {
  switch (item.ref) {
    case PosRef::kParentNear: return nearEdge + item.value;
    case PosRef::kParentFar: return farEdge - item.value;
    case PosRef::kPrevFar: return prevFar + item.value;
    case PosRef::kPrevNear: return prevNear + item.value;
    case PosRef::kCenter: return (nearEdge + farEdge) / 2 + item.value;
    case PosRef::kSize: break;
  }
  return nearEdge;
}

}  // namespace

bool ParsePos(std::string_view text, SwndPos& pos) {
  std::vector<std::string> parts = SplitCommas(text);
  if (parts.size() != 2 && parts.size() != 4) return false;
  // Starting from a copy keeps the offsets already parsed and leaves pos untouched if a later item
  // fails.
  SwndPos parsed = pos;
  parsed.count = static_cast<int>(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!ParseItem(parts[i], i >= 2, parsed.items[i])) return false;
  }
  pos = parsed;
  return true;
}

bool ParseOffset(std::string_view text, SwndPos& pos) {
  std::vector<std::string> parts = SplitCommas(text);
  if (parts.size() != 2) return false;
  char* end = nullptr;
  double x = std::strtod(parts[0].c_str(), &end);
  if (end == parts[0].c_str() || *end) return false;
  double y = std::strtod(parts[1].c_str(), &end);
  if (end == parts[1].c_str() || *end) return false;
  pos.offsetX = x;
  pos.offsetY = y;
  return true;
}

// Left and top are resolved first because a size item, or the content size of a two-value
// position, is added to them. With no position at all the parent's rectangle is taken.
CRect ComputeRect(const SwndPos& pos, const CRect& parent, const CRect& prev, CSize desired) {
  CRect rc;
  if (pos.count == 0) {
    rc = parent;
  } else {
    rc.left = Resolve(pos.items[0], parent.left, parent.right, prev.left, prev.right);
    rc.top = Resolve(pos.items[1], parent.top, parent.bottom, prev.top, prev.bottom);
    if (pos.count == 4) {
      rc.right = pos.items[2].ref == PosRef::kSize
                     ? rc.left + pos.items[2].value
                     : Resolve(pos.items[2], parent.left, parent.right, prev.left, prev.right);
      rc.bottom = pos.items[3].ref == PosRef::kSize
                      ? rc.top + pos.items[3].value
                      : Resolve(pos.items[3], parent.top, parent.bottom, prev.top, prev.bottom);
    } else {
      rc.right = rc.left + desired.cx;
      rc.bottom = rc.top + desired.cy;
    }
  }
  // Offsets are fractions of the window's own size. In a parent from 0 to 400, "|0" puts the left
  // edge of a window 100 wide at 200; an offset of -0.5 moves it by -50, to 150..250, which is
  // centred.
  int dx = static_cast<int>(std::lround(pos.offsetX * rc.Width()));
  int dy = static_cast<int>(std::lround(pos.offsetY * rc.Height()));
  return rc.Offset(dx, dy);
}

}  // namespace velquin::kit
