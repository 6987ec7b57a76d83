// A release on the test web server as the updater finds it: the files of a version under
// <site>/<version>/ and the version.xml that lists them. Test thread only.
#pragma once

#include <string>
#include <vector>

namespace velquin::test {

// One file of a manifest: its name as the manifest writes it (a backslash for a separator is
// served as a slash), the bytes the server has, and what the manifest says of it.
struct ServedFile {
  std::string name;
  std::string bytes;
  std::string hash{};  // empty: the right MD5
  bool onServer = true;
  bool hashListed = true;  // false: the manifest lists no hash for it
  bool sizeListed = true;  // false: the manifest lists no size for it
};

// Writes each file (those on the server) under siteDir/version/, and siteDir/version.xml
// listing them with their hash and size; siteDir ends with a slash. settings replaces the
// <Setting> contents, which are otherwise <MainVersion>version</MainVersion>; notes are the
// release notes, written as CDATA.
void PublishRelease(const std::string& siteDir, const std::string& version,
                    const std::vector<ServedFile>& files, const std::string& settings = "",
                    const std::string& notes = "line one\nline two");

// The text with ASCII letters upper-cased, as some manifests write their hashes.
std::string UpperCase(std::string text);

}  // namespace velquin::test
