// A vertical scroll bar drawn and driven by the window that owns it. UI thread only.
#pragma once

#include <algorithm>

#include "kit/Geometry.h"
#include "kit/SPainter.h"
#include "kit/SWindow.h"

namespace velquin::kit {

struct VScrollBar {
  static constexpr int kWidth = 10;
  CRect track;      // where the bar sits
  int content = 0;  // height of what scrolls
  int page = 0;     // height of what shows
  int pos = 0;      // first pixel shown
  int dragOffset = -1;  // pointer's distance from the thumb's top while dragging, else -1

  bool Needed() const { return content > page && page > 0; }
  int MaxPos() const { return std::max(0, content - page); }
  void Clamp() { pos = std::clamp(pos, 0, MaxPos()); }
  // The scrolling keys: a line up or down, a page (pageStep), the start or the end. False,
  // with nothing moved, for any other key.
  bool ScrollByKey(int key, int line, int pageStep) {
    switch (key) {
      case kKeyUp: pos -= line; break;
      case kKeyDown: pos += line; break;
      case kKeyPageUp: pos -= pageStep; break;
      case kKeyPageDown: pos += pageStep; break;
      case kKeyHome: pos = 0; break;
      case kKeyEnd: pos = MaxPos(); break;
      default: return false;
    }
    Clamp();
    return true;
  }
  CRect Thumb() const {
    if (!Needed()) return {};
    int h = std::max(16, track.Height() * page / content);
    int top = track.top + (track.Height() - h) * pos / std::max(1, MaxPos());
    return {track.left + 2, top, track.right - 2, top + h};
  }
  void Paint(SPainter& painter, bool hot) const {
    if (!Needed()) return;
    painter.FillRect(track, Color::Rgb(0xf2, 0xf2, 0xf2));
    CRect t = Thumb();
    Color c = dragOffset >= 0 ? Color::Rgb(0x90, 0x90, 0x90)
                              : (hot ? Color::Rgb(0xa8, 0xa8, 0xa8) : Color::Rgb(0xc2, 0xc2, 0xc2));
    painter.FillRoundRect(t, 3, c, c);
  }
  // A press on the bar: on the thumb starts a drag, elsewhere pages towards the pointer.
  bool OnDown(CPoint pt) {
    if (!Needed() || !track.Contains(pt)) return false;
    CRect t = Thumb();
    if (pt.y >= t.top && pt.y < t.bottom) {
      dragOffset = pt.y - t.top;
    } else {
      pos += pt.y < t.top ? -page : page;
      Clamp();
    }
    return true;
  }
  bool OnDrag(CPoint pt) {
    if (dragOffset < 0) return false;
    CRect t = Thumb();
    int room = track.Height() - t.Height();
    if (room > 0) pos = (pt.y - dragOffset - track.top) * MaxPos() / room;
    Clamp();
    return true;
  }
  bool OnUp() {
    bool was = dragOffset >= 0;
    dragOffset = -1;
    return was;
  }
};

}  // namespace velquin::kit
