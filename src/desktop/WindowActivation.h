// Finding another instance's main window on the X display and bringing it to the front.
// UI thread only.
#pragma once

#include <string>

namespace velquin {

// Looks for a top-level window whose WM_CLASS (instance or class part) is wmClass and whose
// title is title; when found, maps it, raises it and asks the window manager to activate it.
// True when such a window was found. False without a display.
bool ActivateWindow(const std::string& wmClass, const std::string& title);

}  // namespace velquin
