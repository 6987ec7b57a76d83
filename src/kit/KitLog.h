// The kit's own diagnostics. Any thread.
#pragma once

#include <functional>
#include <string>

namespace velquin::kit {

// Writes one diagnostic record: to the installed log sink, else as one line on stderr (the
// debugger output of this platform).
void KitLog(const std::string& record);
// Installs a sink for the kit's diagnostics (tests use it to see them); empty removes it.
void SetKitLogSink(std::function<void(const std::string&)> sink);

}  // namespace velquin::kit
