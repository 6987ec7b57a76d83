#include "platform/Profile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "support/Process.h"

namespace velquin {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Bytes that are no text at all, with a NUL first.
constexpr char kGarbage[] = "\0\xff[Version\n\x01=\x02\nversion";

// What the updater reads from version.ini: the version cut to 23 units (fallback marks
// "absent or empty") and GrayID.
TEST(ProfileRead, VersionIniRules) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string version;
    uint32_t grayId;
  };
  const std::string sixty(60, '7');
  const Case cases[] = {
      {"MissingFile", std::nullopt, "", 0},
      {"Typical", "[Version]\nversion=1.0.2.7\nGrayID=42\n", "1.0.2.7", 42},
      {"EmptyValue", "[Version]\nversion=\nGrayID=1\n", "", 1},
      {"SixtyCharactersCutTo23", "[Version]\nversion=" + sixty + "\n", std::string(23, '7'), 0},
      {"CutNeverSplitsACharacter", "[Version]\nversion=" + std::string(22, 'v') + "\U0001F600x\n",
       std::string(22, 'v'), 0},
      // Bytes that are no UTF-8 decode to one U+FFFD unit each, so each counts as one unit.
      {"CutCountsEachInvalidByteAsOneUnit",
       "[Version]\nversion=" + std::string(20, 'v') + "\xff\xff\xff\xff\xe6\x9b\n",
       std::string(20, 'v') + "\xff\xff\xff", 0},
      {"GrayIdMissing", "[Version]\nversion=1\n", "1", 0},
      {"GrayIdNotANumber", "[Version]\nGrayID=abc\n", "", 0},
      {"GrayIdLeadingNumber", "[Version]\nGrayID=12abc\n", "", 12},
      {"GrayIdNegative", "[Version]\nGrayID=-5\n", "", 0},
      {"GrayIdBeyond32Bits", "[Version]\nGrayID=99999999999\n", "", 4294967295u},
      {"NamesIgnoreCaseValuesTrimmed", "[ version ]\r\n  VERSION =  2.0 \r\nGRAYID = 7\r\n", "2.0", 7},
      {"KeyInOtherSectionIgnored", "[Other]\nversion=9\n[Version]\nGrayID=3\n", "", 3},
      {"NoSectionAtAll", "version=9\nGrayID=3\n", "", 0},
      {"FirstDuplicateWins", "[Version]\nversion=1\nversion=2\n[Version]\nGrayID=5\n", "1", 0},
      {"Utf8ByteOrderMark", "\xEF\xBB\xBF[Version]\nversion=3\n", "3", 0},
      {"CommentLinesIgnored", "; version=8\n[Version]\n;version=8\nversion=4\n", "4", 0},
      {"BinaryGarbage", std::string(kGarbage, sizeof kGarbage - 1), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.Path() + "/version.ini";
    if (c.content) WriteFile(file, *c.content);
    EXPECT_EQ(ProfileReadString(file, "Version", "version", "", 23), c.version);
    EXPECT_EQ(ProfileReadInt(file, "Version", "GrayID", 0), c.grayId);
  }
}

// Something that is not a regular file where version.ini belongs reads as a missing file, at
// once: a FIFO must not hold the reader (the updater's window) until someone writes into it.
TEST(ProfileRead, WhatIsNoRegularFileReadsAsMissingAtOnce) {
  const struct {
    const char* name;
    bool fifo;  // else a directory
  } cases[] = {{"Fifo", true}, {"Directory", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.Path() + "/version.ini";
    ASSERT_EQ(c.fifo ? mkfifo(file.c_str(), 0600) : mkdir(file.c_str(), 0700), 0);
    auto read = std::async(std::launch::async, [&] {
      return ProfileReadString(file, "Version", "version", "absent") + "/" +
             std::to_string(ProfileReadInt(file, "Version", "GrayID", 9));
    });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Release the blocked reader (a writer that opens and closes gives it end of file), so
      // that the test ends.
      for (int i = 0; i < 2; ++i) {
        const int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
        read.wait_for(std::chrono::seconds(1));
      }
      ADD_FAILURE() << "the read did not return";
    }
    EXPECT_EQ(read.get(), "absent/9");
  }
}

TEST(ProfileRead, OneMebibyteLineIsReadWhole) {
  TempDir dir;
  const std::string file = dir.Path() + "/version.ini";
  WriteFile(file, "[Version]\nversion=" + std::string(1 << 20, 'x') + "\n");
  EXPECT_EQ(ProfileReadString(file, "Version", "version", "").size(), size_t{1} << 20);
  EXPECT_EQ(ProfileReadString(file, "Version", "version", "", 23), std::string(23, 'x'));
}

TEST(ProfileWrite, ChangesOnlyTheKeyAndKeepsEveryOtherLine) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"ReplacesKeyInPlace", "; note\n[Version]\nversion=1.0\nGrayID=42\nExtra=x\n[Other]\na=b\n",
       "; note\n[Version]\nversion=2.0\nGrayID=42\nExtra=x\n[Other]\na=b\n"},
      {"KeyNameMatchedWithoutCase", "[VERSION]\n VerSion = 1.0\n", "[VERSION]\nversion=2.0\n"},
      {"AddsKeyAtEndOfSection", "[Version]\nGrayID=42\n\n[Other]\na=b\n",
       "[Version]\nGrayID=42\nversion=2.0\n\n[Other]\na=b\n"},
      {"AddsSectionAtEnd", "[Other]\na=b", "[Other]\na=b\n[Version]\nversion=2.0\n"},
      {"CreatesMissingFile", std::nullopt, "[Version]\nversion=2.0\n"},
      {"KeepsWindowsLineEnds", "[Version]\r\nversion=1.0\r\nGrayID=1\r\n",
       "[Version]\r\nversion=2.0\r\nGrayID=1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.Path() + "/version.ini";
    if (c.before) WriteFile(file, *c.before);
    ASSERT_TRUE(ProfileWriteString(file, "Version", "version", "2.0"));
    EXPECT_EQ(ReadFile(file), c.after);
    EXPECT_EQ(ProfileReadString(file, "Version", "version", ""), "2.0");
  }
}

// The new version.ini keeps the permissions of the file it replaces. A link in its place is
// never written through: the link itself is replaced by a regular file holding the lines read
// through it, with the permissions a new version.ini gets, whatever the file the link named
// has; that file keeps its bytes and its mode.
TEST(ProfileWrite, KeepsTheFilesModeAndReplacesALinkWithoutWritingThroughIt) {
  namespace fs = std::filesystem;
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  };
  for (const int mode : {0600, 0640, 0664}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string file = dir.Path() + "/version.ini";
    WriteFile(file, "[Version]\nversion=1.0\n");
    ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
    ASSERT_TRUE(ProfileWriteString(file, "Version", "version", "2.0"));
    EXPECT_EQ(modeOf(file), mode);
  }
  const struct {
    const char* name;
    bool named;  // the link names an existing file
    int namedMode;
  } links[] = {{"to a private file", true, 0600}, {"to a shared file", true, 0666},
               {"dangling", false, 0}};
  for (const auto& c : links) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string named = dir.Path() + "/outside/settings.ini";
    const std::string file = dir.Path() + "/app/version.ini";
    fs::create_directories(dir.Path() + "/app");
    fs::create_directories(dir.Path() + "/outside");
    if (c.named) {
      WriteFile(named, "[Version]\nversion=1.0\nGrayID=7\n");
      ASSERT_EQ(chmod(named.c_str(), static_cast<mode_t>(c.namedMode)), 0);
    }
    fs::create_symlink("../outside/settings.ini", file);
    ASSERT_TRUE(ProfileWriteString(file, "Version", "version", "2.0"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
    EXPECT_EQ(modeOf(file), 0644);
    EXPECT_EQ(ReadFile(file), c.named ? "[Version]\nversion=2.0\nGrayID=7\n"
                                      : "[Version]\nversion=2.0\n");
    if (c.named) {
      EXPECT_EQ(ReadFile(named), "[Version]\nversion=1.0\nGrayID=7\n");
      EXPECT_EQ(modeOf(named), c.namedMode);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
    }
  }
}

TEST(ProfileWrite, FailureLeavesNoTraceAndTheOldFileWhole) {
  TempDir dir;
  // The directory does not exist: nothing can be written, and nothing is created.
  EXPECT_FALSE(ProfileWriteString(dir.Path() + "/missing/version.ini", "Version", "version", "2"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  // No temporary file is left beside a file that was written.
  const std::string file = dir.Path() + "/version.ini";
  WriteFile(file, "[Version]\nversion=1\n");
  ASSERT_TRUE(ProfileWriteString(file, "Version", "version", "2"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace velquin
