// Feeds arbitrary text to the command-line splitter and to the switch parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ArgumentMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> split = velquin::SplitCommandLine(text);
  // Every byte of output comes from at least one byte of input (quotes and backslashes only
  // ever shrink), so the arguments together can never be longer than the text.
  size_t total = 0;
  for (const std::string& argument : split) total += argument.size();
  if (total > size) std::abort();
  if (split.empty() != text.empty()) std::abort();

  velquin::ArgumentMap map;
  map.Parse(text);
  // The names the updater asks for: a value can only exist for a switch that was given.
  for (std::string_view name : {"url", "path", "exe", "tip"}) {
    if (!map.GetValue(name).empty() && !map.Has(name)) std::abort();
  }

  // The already-split form takes the same arguments without a crash.
  const std::vector<std::string_view> views(split.begin(), split.end());
  velquin::ArgumentMap fromViews;
  fromViews.Parse(views);
  return 0;
}
