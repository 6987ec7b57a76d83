// Runs the real minisign and sha256sum for the trust tests. Test thread only.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/Process.h"

namespace velquin::test {

struct ToolRun {
  int exitCode = -1;   // -1 when it did not end within the bound
  std::string output;  // stdout and stderr together
};

// Runs the program with stdin read from stdinFile (a password file for minisign, which reads
// the password from stdin when that is not a terminal). The bound is generous: deriving
// minisign's key from a password takes 1 GiB and seconds on a busy machine.
inline ToolRun RunTool(const std::vector<std::string>& argv,
                       const std::string& stdinFile = "/dev/null") {
  using namespace std::chrono_literals;
  std::vector<std::string> shell{"sh", "-c", "exec \"$@\" < \"$0\"", stdinFile};
  shell.insert(shell.end(), argv.begin(), argv.end());
  Process process(shell, /*captureStdout=*/true, {}, /*quiet=*/false, /*captureStderr=*/true);
  ToolRun run;
  std::string line;
  while (process.ReadLine(line, 180s)) run.output += line + "\n";
  const int status = process.Wait(180s);
  if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace velquin::test
