// What the suites of velquin-publish share: the names they all use and the checks several of
// them make. velquin-publish itself is run through test::RunPublish (support/Tool.h). Test
// thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/Tool.h"

namespace velquin::publish_suite {

using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
namespace fs = std::filesystem;

// Puts xml in place of server/version.xml as a hand (or a tool before the CDN objects) would:
// without the pointer, the gzip copy and the objects beside it, which would name the manifest
// before the edit (and check would rightly say so).
inline void WriteManifestByHand(const std::string& server, const std::string& xml) {
  test::WriteFile(server + "/version.xml", xml);
  for (const char* name : {"version.xml.sha256", "version.xml.gz", "manifests", "signatures"}) {
    fs::remove_all(server + "/" + name);
  }
}

// build of a one-file release with each of these sets of options added ends with the usage
// error (2) and writes no server directory. run is the suite's way to start velquin-publish.
template <typename Run>
void ExpectBuildUsageErrors(const std::vector<std::vector<std::string>>& options, const Run& run) {
  for (const std::vector<std::string>& more : options) {
    TempDir temp;
    test::WriteFile(temp.Path() + "/release/a", "a");
    std::vector<std::string> args{"build", "--release", temp.Path() + "/release", "--version", "1.0",
                                  "--out", temp.Path() + "/server"};
    args.insert(args.end(), more.begin(), more.end());
    const test::ToolRun result = run(args);
    EXPECT_EQ(result.exitCode, 2) << more[1] << result.output;
    EXPECT_FALSE(fs::exists(temp.Path() + "/server")) << more[1];
  }
}

}  // namespace velquin::publish_suite
