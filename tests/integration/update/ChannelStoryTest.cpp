// The newcomer's gray-release story end to end: a small Linux application published with
// velquin-publish as 1.0 and 2.0 (main), then 2.1 as a gray release over 2.0, served by nginx,
// and two installations updated by the real velquin-update without a window: one at 1.0
// outside the gray range, one at 2.0 inside it. Each must end with exactly its version's
// files (contents, links, modes; files the release dropped removed) and show its version's
// notes. Test thread only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/Headless.h"
#include "support/Process.h"
#include "support/Servers.h"
#include "support/Tool.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;

constexpr const char* kTool = VELQUIN_BINARY_DIR "/velquin-publish";

void Write(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  test::WriteFile(path, content);
  fs::permissions(path, mode);
}

// One entry of a release: a file with its bytes and mode, or a link with its target.
struct Item {
  std::string name;
  std::string bytes;  // a link's target when link is set
  fs::perms mode = fs::perms(0644);
  bool link = false;
};

void MakeTree(const std::string& dir, const std::vector<Item>& items) {
  for (const Item& item : items) {
    if (item.link) {
      fs::create_directories(fs::path(dir + "/" + item.name).parent_path());
      fs::create_symlink(item.bytes, dir + "/" + item.name);
    } else {
      Write(dir + "/" + item.name, item.bytes, item.mode);
    }
  }
}

// What a directory holds, name by name: "link -> target" or "mode: bytes"; version.ini and the
// updater's own folder (the previous version it keeps, tested on its own) apart.
std::map<std::string, std::string> Describe(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::map<std::string, std::string> described;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: a link is described as itself, not as what it names.
    const std::string name = it->path().lexically_relative(dir).generic_string();
    if (name == "version.ini") continue;
    if (name == ".velquin-update") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      described[name] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      struct stat st {};
      EXPECT_EQ(lstat(it->path().c_str(), &st), 0);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
      described[name] = std::string(mode) + ": " + ReadFile(it->path().string());
    }
  }
  return described;
}

std::map<std::string, std::string> Describe(const std::vector<Item>& items) {
  TempDir dir;
  MakeTree(dir.Path(), items);
  return Describe(dir.Path());
}

const std::vector<Item> k10 = {
    {"bin/app", "app 1.0", fs::perms(0755)},
    {"lib/libfoo.so.1", "foo 1"},
    {"lib/libfoo.so", "libfoo.so.1", {}, true},
    {"plugins/old.so", "old plugin"},
    {"share/readme.txt", "readme"},
};
const std::vector<Item> k20 = {
    {"bin/app", "app 2.0", fs::perms(0755)},
    {"lib/libfoo.so.1", "foo 1"},
    {"lib/libfoo.so", "libfoo.so.1", {}, true},
    {"share/readme.txt", "readme 2.0"},
};
const std::vector<Item> k21 = {
    {"bin/app", "app 2.1", fs::perms(0755)},
    {"bin/helper", "helper 2.1", fs::perms(0755)},
    {"lib/libfoo.so.2", "foo 2"},
    {"lib/libfoo.so", "libfoo.so.2", {}, true},
    {"share/readme.txt", "readme 2.0"},
};

TEST(ChannelStory, EachInstallationGetsExactlyItsVersionWithItsNotes) {
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.Ok()) << nginx.Error();
  TempDir work;
  const std::string site = nginx.Root() + "/story";
  const std::string url = nginx.HttpUrl() + "/story/";

  // The publisher: 1.0 and 2.0 as main versions, then 2.1 gray for gray ids 11 to 19.
  const struct {
    const char* version;
    const std::vector<Item>* items;
    std::vector<std::string> more;
  } releases[] = {{"1.0", &k10, {}},
                  {"2.0", &k20, {}},
                  {"2.1", &k21, {"--channel", "gray", "--gray-min", "10", "--gray-max", "20"}}};
  for (const auto& release : releases) {
    const std::string dir = work.Path() + "/release-" + release.version;
    MakeTree(dir, *release.items);
    Write(work.Path() + "/notes-" + release.version, std::string("notes of ") + release.version);
    std::vector<std::string> argv{kTool, "build", "--release", dir, "--version", release.version,
                                  "--out", site, "--notes", work.Path() + "/notes-" + release.version};
    argv.insert(argv.end(), release.more.begin(), release.more.end());
    const test::ToolRun run = test::RunTool(argv, {}, "/dev/null", 60s);
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }
  const test::ToolRun check = test::RunTool({kTool, "check", site}, {}, "/dev/null", 60s);
  ASSERT_EQ(check.exitCode, 0) << check.output;

  const struct {
    const char* name;
    const std::vector<Item>* installed;
    const char* version;
    int grayId;
    const char* offered;
    const std::vector<Item>* expected;
  } installations[] = {
      {"1.0 outside the gray range", &k10, "1.0", 5, "2.0", &k20},
      {"2.0 inside the gray range", &k20, "2.0", 15, "2.1", &k21},
  };
  for (const auto& inst : installations) {
    SCOPED_TRACE(inst.name);
    const std::string install = work.Path() + "/install-" + inst.version + "/";
    MakeTree(install, *inst.installed);
    const std::string ini = "[Version]\nversion=" + std::string(inst.version) + "\nGrayID=" +
                            std::to_string(inst.grayId) + "\n";
    Write(install + "version.ini", ini);
    const std::string outputs = work.Path() + "/out-" + inst.version;
    fs::create_directories(outputs);

    const test::HeadlessRun checked =
        test::RunHeadlessUpdater(outputs, {"--check", "--url=" + url, "--path=" + install}, 60s);
    EXPECT_EQ(checked.exitCode, 10) << checked.err;  // an update is offered
    EXPECT_NE(checked.out.find("\"offered\":\"" + std::string(inst.offered) + "\""), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("\"notes\":\"notes of " + std::string(inst.offered) + "\""), std::string::npos)
        << checked.out;

    const test::HeadlessRun applied = test::RunHeadlessUpdater(
        outputs, {"--apply", "--url=" + url, "--path=" + install, "--exe=bin/app", "--tip=Story", "--no-launch"},
        120s);
    EXPECT_EQ(applied.exitCode, 0) << applied.err;
    EXPECT_EQ(Describe(install), Describe(*inst.expected));
    EXPECT_EQ(ReadFile(install + "version.ini"),
              "[Version]\nversion=" + std::string(inst.offered) + "\nGrayID=" + std::to_string(inst.grayId) + "\n");
    // Nothing half installed: no temporary file, and a dropped plugin's directory is gone.
    EXPECT_FALSE(fs::exists(install + "plugins"));
  }
}

}  // namespace
}  // namespace velquin
