// Process entry of the updater. UI thread (the process's main thread).
#include <cstdio>
#include <cstring>

#include "platform/ArgumentMap.h"

namespace {

constexpr const char* kUsage =
    "Usage: velquin-update --url=URL --path=DIR --exe=PROGRAM --tip=TITLE\n"
    "\n"
    "Brings the application installed in DIR up to date from the update directory at URL,\n"
    "then starts PROGRAM (relative to DIR). TITLE is shown in the window's caption.\n"
    "Switches may also be written -name=value or /name=value.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("velquin-update %s\n", VELQUIN_VERSION);
    return 0;
  }
  velquin::ArgumentMap arguments;
  arguments.Parse(argc, argv);
  // Without all four switches the updater refuses to run, silently.
  for (const char* name : {"url", "path", "exe", "tip"}) {
    if (!arguments.Has(name)) return 0;
  }
  return 0;
}
