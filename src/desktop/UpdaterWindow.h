// The names the updater's main window is known by on the desktop: the window class it is
// registered under (WM_CLASS) and its title. Another start finds the running updater by them
// (ActivateWindow), and the tests that look for the window on their X display use the same
// constants. Any thread: constant data.
#pragma once

namespace velquin {

inline constexpr const char* kHostClassName = "brightmoor";
// As the main window's layout names it (@string/title, res/values/string.xml).
inline constexpr const char* kMainWindowTitle = "update";

}  // namespace velquin
