// Running a command-line tool to its end and taking what it printed: the programs under test
// (velquin-publish) and the standard tools that judge them (minisign, sha256sum, zstd).
// Test thread only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velquin::test {

struct ToolRun {
  int exitCode = -1;   // -1 when it did not end within the bound (it is then stopped)
  std::string output;  // stdout and stderr together, in the order written
};

// Runs argv with extra "NAME=value" environment entries and stdin read from stdinFile (a
// password file for minisign, which reads the password from stdin when that is no
// terminal). The default bound is generous: deriving minisign's key from a password takes
// 1 GiB and seconds on a busy machine.
ToolRun RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                const std::string& stdinFile = "/dev/null",
                std::chrono::seconds bound = std::chrono::seconds(180));

// The velquin-publish of this build, as the publish suites run it.
std::string PublishTool();

// Runs velquin-publish with args (stdin /dev/null), waiting at most bound for it.
ToolRun RunPublish(const std::vector<std::string>& args, std::chrono::seconds bound,
                   const std::vector<std::string>& env = {});

}  // namespace velquin::test
