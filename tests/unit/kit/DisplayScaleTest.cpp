// The desktop's scale from GDK_SCALE and Xft.dpi: which wins, quarter steps, the bounds, and
// resource texts as xrdb leaves them.
#include <gtest/gtest.h>

#include "kit/DisplayScale.h"

namespace velquin::kit {
namespace {

TEST(DisplayScale, GdkScaleOverridesXftDpiWhichIsRoundedToQuarterSteps) {
  const struct {
    const char* gdkScale;  // null: unset
    const char* resources;
    double scale;
  } cases[] = {
      {nullptr, "", 1.0},
      {nullptr, "Xft.dpi:\t96\n", 1.0},
      {nullptr, "Xft.dpi:\t192\n", 2.0},
      {nullptr, "Xft.dpi:\t144\n", 1.5},
      {nullptr, "Xft.dpi:\t120\n", 1.25},
      {nullptr, "Xft.dpi:\t110\n", 1.25},   // 1.146 -> 1.25
      {nullptr, "Xft.dpi:\t100\n", 1.0},    // 1.042 -> 1
      {nullptr, "Xft.dpi:\t72\n", 1.0},     // never below 1
      {nullptr, "Xft.dpi:\t960\n", 4.0},    // nor beyond 4
      {nullptr, "Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2.0},
      {nullptr, "Xft.dpi:\t96\nXft.dpi:\t192\n", 2.0},  // the later line counts
      {nullptr, "Xft.dpi:\tlarge\n", 1.0},
      {nullptr, "Xft.dpi:\t-192\n", 1.0},
      {nullptr, "Xft.dpis:\t192\n*dpi:\t192\n", 1.0},
      {"2", "Xft.dpi:\t96\n", 2.0},
      {"1", "Xft.dpi:\t192\n", 1.0},
      {"1.5", "", 1.5},
      {"", "Xft.dpi:\t192\n", 2.0},   // set but empty: not a scale
      {"two", "Xft.dpi:\t144\n", 1.5},
      {"0", "Xft.dpi:\t144\n", 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gdkScale ? c.gdkScale : "(unset)") + " / " + c.resources);
    EXPECT_EQ(DesktopScale(c.gdkScale, c.resources), c.scale);
  }
}

TEST(DisplayScale, LengthsBecomeWholeDevicePixels) {
  EXPECT_EQ(ToDevice(460, 1.0), 460);
  EXPECT_EQ(ToDevice(460, 1.5), 690);
  EXPECT_EQ(ToDevice(331, 1.5), 497);  // 496.5 rounds up
  EXPECT_EQ(ToDevice(332, 2.0), 664);
  EXPECT_EQ(ToDevice(15, 1.25), 19);
}

}  // namespace
}  // namespace velquin::kit
