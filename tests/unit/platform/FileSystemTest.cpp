/*
 * Checks the path and directory helpers: two rewrite a string in place, the others run against a
 * real file system. The latter tests each build their own temporary directory, so the cases of one
 * test share its contents. Table checks use EXPECT and print the input, so one bad case does not
 * hide the rest.
 */
#include "platform/FileSystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/Process.h"

namespace velquin {
namespace {

// An empty path stays empty even with appendSlash, since a lone slash would turn it into the root.
TEST(FileSystem, NormalizePath) {
  const struct {
    const char* path;
    bool appendSlash;
    const char* result;
  } cases[] = {
      {"", true, ""},
      {"", false, ""},
      {"C:\\Games\\App", true, "C:/Games/App/"},
      {"C:\\Games\\App\\", true, "C:/Games/App/"},
      {"/opt/app/", true, "/opt/app/"},
      {"/opt\\app", false, "/opt/app"},
      {"bin\\a.dll", false, "bin/a.dll"},
      {"\\", true, "/"},
      {"a\\\\b", true, "a//b/"},  // nothing is collapsed
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    NormalizePath(path, c.appendSlash);
    EXPECT_EQ(path, c.result) << '"' << c.path << "\" " << c.appendSlash;
  }
}

// Only literal backslashes change: the escaped %5C stays as it is, while one in the query is
// turned as well.
TEST(FileSystem, NormalizeUrl) {
  const struct {
    const char* url;
    const char* result;
  } cases[] = {
      {"", ""},
      {"http://host/up", "http://host/up"},
      {"http:\\\\host\\up\\1.0.2\\bin\\a b.dll", "http://host/up/1.0.2/bin/a b.dll"},
      {"https://host/a%5Cb?x=\\", "https://host/a%5Cb?x=/"},
  };
  for (const auto& c : cases) {
    std::string url = c.url;
    NormalizeUrl(url);
    EXPECT_EQ(url, c.result) << c.url;
  }
}

TEST(FileSystem, ExistsAndIsDirectory) {
  test::TempDir dir;
  const std::string& root = dir.Path();
  test::WriteFile(root + "/file", "x");
  // Both calls follow links, so a link answers as its target does and the dangling one counts as
  // missing.
  ASSERT_EQ(symlink((root + "/file").c_str(), (root + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink(root.c_str(), (root + "/to-dir").c_str()), 0);
  ASSERT_EQ(symlink((root + "/missing").c_str(), (root + "/dangling").c_str()), 0);
  const struct {
    std::string path;
    bool exists;
    bool directory;
  } cases[] = {
      {root, true, true},
      {root + "/", true, true},
      {root + "/file", true, false},
      {root + "/to-file", true, false},
      {root + "/to-dir", true, true},
      {root + "/dangling", false, false},
      {root + "/missing", false, false},
      {root + "/file/x", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathExists(c.path), c.exists) << c.path;
    EXPECT_EQ(IsDirectory(c.path), c.directory) << c.path;
  }
}

TEST(FileSystem, CreateDirectoryTree) {
  test::TempDir dir;
  const std::string root = dir.Path() + "/";
  test::WriteFile(root + "file", "x");
  ASSERT_EQ(mkdir((root + "existing").c_str(), 0700), 0);
  // A directory already there is a success; a regular file at the end of the path or in the middle
  // of it is a failure.
  const struct {
    std::string path;
    bool result;
    std::string mustBeDirectory;  // checked when not empty
  } cases[] = {
      {"", true, ""},
      {root + "a/b/c", true, root + "a/b/c"},
      {root + "d\\e\\", true, root + "d/e"},
      {root + "existing", true, root + "existing"},
      {root + "existing/new/", true, root + "existing/new"},
      {root + "f//g", true, root + "f/g"},
      {root + "file/x", false, ""},
      {root + "file", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateDirectoryTree(c.path), c.result) << c.path;
    if (!c.mustBeDirectory.empty()) {
      EXPECT_TRUE(IsDirectory(c.mustBeDirectory)) << c.path;
    }
  }
  EXPECT_FALSE(PathExists(root + "file/x"));
}

TEST(FileSystem, CreatedDirectoriesTake0755LessTheUmask) {
  test::TempDir dir;
  // The umask belongs to the whole process, so it is put back before the ASSERT, which could
  // return early and leave it changed.
  const mode_t old = umask(027);
  const bool created = CreateDirectoryTree(dir.Path() + "/m/n");
  umask(old);
  ASSERT_TRUE(created);
  for (const char* level : {"/m", "/m/n"}) {
    struct stat info;
    ASSERT_EQ(stat((dir.Path() + level).c_str(), &info), 0);
    // 0755 with the bits of 027 cleared is 0750; masking with 07777 would also show a stray
    // setuid, setgid or sticky bit.
    EXPECT_EQ(info.st_mode & 07777, 0750u) << level;
  }
}

}  // namespace
}  // namespace velquin
