// An X error on the SDL backend's connection, as when a request names a window that has just
// gone, is one diagnostic line and the process goes on: its window still shows and closes as
// usual. Xlib's own handler would have printed the error and ended the process. The probe
// program makes the errors, under an X server of the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/Desktop.h"
#include "support/Process.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;

class SdlBackendXError : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_xvfb = new test::XvfbServer();
    if (s_xvfb->Ok()) test::UseTestDisplay(s_xvfb->DisplayName());
  }
  static void TearDownTestSuite() {
    delete s_xvfb;
    s_xvfb = nullptr;
  }
  static inline test::XvfbServer* s_xvfb = nullptr;
};

int Count(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  int n = 0;
  for (const std::string& line : lines) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

TEST_F(SdlBackendXError, IsOneLineAndTheProgramRunsOn) {
  ASSERT_TRUE(s_xvfb->Ok()) << "Xvfb did not start";
  test::Desktop desktop;
  ASSERT_TRUE(desktop.Ok());
  test::Process probe({VELQUIN_XERROR_PROBE}, /*captureStdout=*/true, {}, /*quiet=*/false,
                      /*captureStderr=*/true);
  ASSERT_TRUE(probe.Started());

  // Its stderr and stdout, up to the line that says the server has answered.
  std::vector<std::string> lines;
  std::string line;
  unsigned long window = 0;
  while (probe.ReadLine(line, 30s)) {
    if (line.rfind("provoked ", 0) == 0) {
      window = std::strtoul(line.c_str() + 9, nullptr, 10);
      break;
    }
    lines.push_back(line);
  }
  std::string output;
  for (const std::string& l : lines) output += l + "\n";
  ASSERT_NE(window, 0u) << "the probe ended or hung before the errors came back:\n" << output;

  EXPECT_EQ(Count(lines, {"X error ignored: BadWindow", "(X_SendEvent)"}), 1) << output;
  EXPECT_EQ(Count(lines, {"X error ignored: BadWindow", "(X_MapWindow)"}), 1) << output;
  EXPECT_EQ(Count(lines, {"X Error of failed request"}), 0) << "Xlib's own handler ran:\n" << output;

  // Still running: the window shows and a close request ends the loop with the main window's
  // code.
  EXPECT_TRUE(desktop.IsShown(window));
  desktop.RequestClose(window);
  int status = probe.Wait(30s);
  ASSERT_NE(status, -1) << "the probe did not end after its window was asked to close";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace velquin
