// The desktop's scale for the kit's windows: how many device pixels one layout unit takes.
// It comes from GDK_SCALE when that is set, otherwise from Xft.dpi in the X resource database
// (96 dots per inch is 1, 192 is 2), rounded to quarter steps. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace velquin::kit {

// The smallest and largest scale the kit draws at. Below 1 the layout's text would be too
// small to read; a factor beyond 4 is a misconfiguration rather than a screen.
inline constexpr double kMinScale = 1.0;
inline constexpr double kMaxScale = 4.0;

// A factor rounded to the nearest quarter and kept within [kMinScale, kMaxScale].
double RoundScale(double factor);

// The value of Xft.dpi in the text of an X resource database (as XResourceManagerString
// gives it: "name:\tvalue" lines); nothing when it is absent or not a positive number.
std::optional<double> XftDpi(std::string_view resources);

// The scale of the desktop: GDK_SCALE's value (gdkScale, null when unset) when it is a
// positive number, otherwise Xft.dpi from the resources, otherwise 1.
double DesktopScale(const char* gdkScale, std::string_view resources);

// A length in layout units as device pixels at the scale, rounded to the nearest pixel.
int ToDevice(int length, double scale);

}  // namespace velquin::kit
