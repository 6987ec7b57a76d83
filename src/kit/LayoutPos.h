// The position syntax of layouts and the arithmetic that turns it into rectangles. Any
// thread: plain values and functions.
#pragma once

#include <string_view>

#include "kit/Geometry.h"

namespace velquin::kit {

// How one coordinate of a position counts.
enum class PosRef {
  kParentNear,  // plain number: from the parent's left or top edge
  kParentFar,   // negative number or -0: from the parent's right or bottom edge
  kPrevFar,     // "[n": beyond the previous sibling's right or bottom edge
  kPrevNear,    // "{n": from the previous sibling's left or top edge
  kCenter,      // "|n": from the parent's centre
  kSize,        // "@n": a size (third and fourth values only)
};

struct PosItem {
  PosRef ref = PosRef::kParentNear;
  int value = 0;  // the distance without its sign for kParentFar
};

// A parsed pos attribute with its offset. count is 0 (fill the parent), 2 (a point; the
// size comes from the content) or 4.
struct SwndPos {
  int count = 0;
  PosItem items[4];
  double offsetX = 0.0;
  double offsetY = 0.0;
};

// Parses "x,y" or "l,t,r,b" (each item optionally ending in "dp"). False on bad syntax.
bool ParsePos(std::string_view text, SwndPos& pos);
// Parses "fx,fy".
bool ParseOffset(std::string_view text, SwndPos& pos);
// Computes the rectangle of a window in the parent's layout rectangle, given the previous
// sibling's rectangle (the parent's rectangle's top-left corner when there is none) and the
// window's size from its content.
CRect ComputeRect(const SwndPos& pos, const CRect& parent, const CRect& prevSibling,
                  CSize desired);

}  // namespace velquin::kit
