// Parses arbitrary text as a layout position and as a position offset.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kit/LayoutPos.h"

namespace {

bool SamePos(const velquin::kit::SwndPos& a, const velquin::kit::SwndPos& b) {
  if (a.count != b.count) return false;
  for (int i = 0; i < 4; ++i) {
    if (a.items[i].ref != b.items[i].ref || a.items[i].value != b.items[i].value) return false;
  }
  // Compared as bytes: an offset may be NaN, which equals nothing.
  return std::memcmp(&a.offsetX, &b.offsetX, sizeof a.offsetX) == 0 &&
         std::memcmp(&a.offsetY, &b.offsetY, sizeof a.offsetY) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velquin::kit::PosRef;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const velquin::kit::SwndPos before;
  velquin::kit::SwndPos pos;
  if (velquin::kit::ParsePos(text, pos)) {
    if (pos.count != 2 && pos.count != 4) std::abort();
    // A size is only allowed for the third and fourth values.
    if (pos.items[0].ref == PosRef::kSize || pos.items[1].ref == PosRef::kSize) std::abort();
    for (int i = 0; i < pos.count; ++i) {
      if (pos.items[i].ref == PosRef::kParentFar && pos.items[i].value < 0) std::abort();
    }
  } else if (!SamePos(pos, before)) {
    // Bad syntax leaves the position as it was.
    std::abort();
  }

  velquin::kit::SwndPos offset;
  if (!velquin::kit::ParseOffset(text, offset) && !SamePos(offset, before)) std::abort();
  return 0;
}
