// Where the files of one update go and where they come from, made from an entry's name each
// time they are needed: a list of a hundred thousand entries then holds no path or URL of its
// own. Any thread: nothing changes once made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/BeneathDirectory.h"

namespace velquin {

class FileLocations {
 public:
  // installDir: normalised, ending with "/". The files come from baseUrl + version + "/",
  // and after it from each of `mirrors` (each ending with "/") + version + "/", in order.
  FileLocations(std::string installDir, const std::string& baseUrl, const std::string& version,
                const std::vector<std::string>& mirrors = {});

  FileLocations(FileLocations&&) = default;
  FileLocations& operator=(FileLocations&&) = default;

  const std::string& InstallDir() const { return m_installDir; }
  // The installed file: the install directory and the name, every backslash read as "/".
  std::string LocalPath(std::string_view name) const;
  // Where the installed file is reached for every change the update makes to it: its
  // directory, opened beneath the install directory without following a symbolic link on the
  // way (a link there could lead anywhere), and the file's own name in it. `dir` is invalid,
  // with errno set, when the directory cannot be reached; with `create`, directories missing
  // on the way are made.
  struct Place {
    FileDescriptor dir;
    std::string leaf;
  };
  Place Locate(std::string_view name, bool create) const;
  // The leaf of Locate's place for the name: its last component, every backslash read as "/".
  static std::string LeafOf(std::string_view name);
  // The temporary file beside the installed one that a download writes first.
  static std::string TempPath(std::string_view localPath);
  // The installed file whose temporary file the path would be; nullopt when it would be none.
  static std::optional<std::string_view> InstalledPathOf(std::string_view tempPath);
  // Makes the temporary file `temp` in dir, new (read and write, mode 0644 before the umask),
  // and returns its descriptor, or -1 with errno. It is marked as this updater's (an extended
  // attribute of its own) before it has its name, so that a later run that finds it left over
  // (the process was killed at any moment) may remove it: a file system that cannot make a
  // nameless file gets the mark just after the name, and one that keeps no user attributes
  // keeps no mark, so a leftover there is taken for the user's. What has the name already
  // goes as ClearTemporaryName says; record is the kept download's record beside it.
  static int CreateTemporaryFile(int dir, const std::string& temp, const std::string& record);
  // Makes way for a new temporary file or link named `temp` in dir, beside the record name
  // of a kept download (RecordPath). What has the name goes only when it is the updater's or
  // no data goes with its name: a file it marked, a file with a record beside it, a symbolic
  // link (the link itself, never what it names), or one name of a file that has another.
  // Anything else is the user's (their own NAME.bak) and is never removed: false with errno
  // EEXIST. True when the name is free.
  static bool ClearTemporaryName(int dir, const std::string& temp, const std::string& record);
  // The record beside a kept partial download (PartialDownload.h): what its temporary file
  // holds, so that a later run can continue it. The temporary file's name + ".resume".
  static std::string RecordPath(std::string_view localPath);
  // The installed file whose record the path would be; nullopt when it would be none.
  static std::optional<std::string_view> InstalledPathOfRecord(std::string_view recordPath);
  // The file on the server: the version's directory and the name, every backslash read as
  // "/"; escaped by the transfer engine. `source` 0 is the base URL, 1 the first mirror, and
  // so on (below Sources()).
  std::string Url(std::string_view name, size_t source = 0) const;
  // How many places each file may come from: the base URL and every mirror.
  size_t Sources() const { return 1 + m_mirrorUrls.size(); }

 private:
  std::string m_installDir;
  std::string m_versionUrl;  // baseUrl + version + "/"
  std::vector<std::string> m_mirrorUrls;  // each mirror + version + "/", in order
  // The install directory, opened once when it exists already, so that reaching each of
  // thousands of files does not look up the whole path again; invalid otherwise, and then
  // every Locate starts from the path.
  FileDescriptor m_top;
};

}  // namespace velquin
