// Finding another instance's main window on the X display and bringing it to the front.
// UI thread only.
#pragma once

#include <sys/types.h>

#include <string>

namespace velquin {

// Looks for a top-level window of the process `pid` (its _NET_WM_PID, which SDL sets on
// every window it makes) whose WM_CLASS (instance or class part) is wmClass and whose title
// is title; when found, maps it, raises it and asks the window manager to activate it. Every
// installation's updater has a window of the same class and title: the process id is what
// tells whose it is. True when such a window was found. False without a display, and for a
// pid of 0.
bool ActivateWindow(const std::string& wmClass, const std::string& title, pid_t pid);

}  // namespace velquin
