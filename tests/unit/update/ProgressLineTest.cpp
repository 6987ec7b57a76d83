// The whole update's progress as a person reads it: TransferRate's speed over its window and
// the time left, and the window's and the terminal's lines that show them. Test thread only.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "update/TransferRate.h"
#include "update/UserTexts.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;

TEST(TransferRate, SpeedOverTheLastSecondsAndTheTimeLeft) {
  struct Sample {
    std::chrono::milliseconds at;
    uint64_t received;
  };
  struct Case {
    const char* what;
    std::vector<Sample> samples;
    double speed;                       // bytes a second
    uint64_t remaining;
    std::optional<uint64_t> secondsLeft;
  };
  const Case cases[] = {
      {"nothing yet", {}, 0, 100, std::nullopt},
      {"one sample: no speed", {{0ms, 500}}, 0, 100, std::nullopt},
      {"too short a span to tell", {{0ms, 0}, {100ms, 1000}}, 0, 100, std::nullopt},
      {"a steady 1 MB/s", {{0ms, 0}, {500ms, 500000}, {1000ms, 1000000}}, 1e6, 2500000, 3},
      {"rounded up to the next second", {{0ms, 0}, {1000ms, 1000}}, 1000, 1001, 2},
      {"nothing left", {{0ms, 0}, {1000ms, 1000}}, 1000, 0, 0},
      {"a stall: nothing arrived over the span", {{0ms, 700}, {1000ms, 700}}, 0, 10, std::nullopt},
      // The window is 5 s: what came before it no longer counts, so a burst long ago does not
      // hide that the transfer has slowed down.
      {"only the last five seconds count",
       {{0ms, 0}, {1000ms, 9000000}, {2000ms, 9000100}, {4000ms, 9000300}, {6000ms, 9000500},
        {7000ms, 9000600}},
       100, 1000, 10},
      // A transfer that starts again from its first byte (the total falls) measures anew.
      {"a total that falls starts again", {{0ms, 0}, {1000ms, 5000}, {1500ms, 100}, {2500ms, 1100}}, 1000, 500, 1},
  };
  const TransferRate::Clock::time_point start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferRate rate;
    for (const Sample& s : c.samples) rate.Add(start + s.at, s.received);
    EXPECT_DOUBLE_EQ(rate.BytesPerSecond(), c.speed);
    EXPECT_EQ(rate.SecondsLeft(c.remaining), c.secondsLeft);
  }
}

TEST(WholeUpdateLines, TheWindowsLineAndTheTerminalsBar) {
  struct Case {
    uint64_t received, expected;
    double speed;
    std::optional<uint64_t> left;
    std::string window;
    std::string terminal;  // after the bar and the percentage
  };
  const Case cases[] = {
      {45200000, 120000000, 3100000, 24, "已下载 45.2 MB / 120.0 MB，3.1 MB/s，剩余 24 秒",
       "43.1 MiB of 114.4 MiB, 3.0 MiB/s, 24 s left"},
      {0, 812000, 0, std::nullopt, "已下载 0.0 KB / 812.0 KB", "0.0 MiB of 0.8 MiB"},
      {1500000000, 4000000000, 20000000, 125, "已下载 1.50 GB / 4.00 GB，20.0 MB/s，剩余 2 分 5 秒",
       "1430.5 MiB of 3814.7 MiB, 19.1 MiB/s, 2 min 05 s left"},
      {1000, 900000000, 1000, 3725, "已下载 1.0 KB / 900.0 MB，1.0 KB/s，剩余 1 小时 2 分",
       "0.0 MiB of 858.3 MiB, 0.0 MiB/s, 1 h 02 min left"},
      // A speed with no time left known yet shows the speed alone.
      {2000000, 3000000, 500000, std::nullopt, "已下载 2.0 MB / 3.0 MB，500.0 KB/s", "1.9 MiB of 2.9 MiB, 0.5 MiB/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(window_text::WholeUpdateLine(c.received, c.expected, c.speed, c.left), c.window);
    const std::string bar = terminal_text::ProgressBar(c.received, c.expected, c.speed, c.left);
    ASSERT_EQ(bar.rfind("\r[", 0), 0u) << "drawn over the line before";
    const size_t numbers = bar.find("%  ");
    ASSERT_NE(numbers, std::string::npos) << bar;
    EXPECT_EQ(bar.substr(numbers + 3), c.terminal + "\033[K") << "the rest of a longer line is cleared";
  }
}

}  // namespace
}  // namespace velquin
