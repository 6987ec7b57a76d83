// Running the real velquin-update without a display, as a script or a terminal user does
// (--check, --apply), and taking what it printed. Test thread only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velquin::test {

struct HeadlessRun {
  int exitCode = -1;  // -1: it did not end within the bound
  std::string out;
  std::string err;
};

// Runs velquin-update with these arguments and without DISPLAY or WAYLAND_DISPLAY, its lock
// in workDir and its diagnostic log in workDir/state (HeadlessLog), its output in files
// there; env adds "NAME=value" entries; wrapper, when given, is the program (and its
// arguments) that runs the updater: strace, say. Stopped by its PID when it outlasts the bound.
HeadlessRun RunHeadlessUpdater(const std::string& workDir, const std::vector<std::string>& args,
                               std::chrono::seconds bound, const std::vector<std::string>& env = {},
                               const std::vector<std::string>& wrapper = {});

// The diagnostic log of the runs in workDir.
std::string HeadlessLog(const std::string& workDir);

}  // namespace velquin::test
