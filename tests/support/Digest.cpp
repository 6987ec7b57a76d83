#include "support/Digest.h"

#include <chrono>

#include "support/Process.h"

namespace velquin::test {

std::string Md5HexOfBytes(std::string_view bytes) {
  const TempDir dir;
  WriteFile(dir.Path() + "/bytes", std::string(bytes));
  return Md5HexOfFile(dir.Path() + "/bytes");
}

std::string Md5HexOfFile(const std::string& path) {
  // Generous for the sanitizer builds and a busy machine; a file of a few hundred MB takes a
  // second or two.
  Process md5sum({"md5sum", path}, /*captureStdout=*/true);
  std::string line;
  if (!md5sum.ReadLine(line, std::chrono::seconds(60))) {
    return "(md5sum gave no digest for " + path + ")";
  }
  // md5sum starts the line with a backslash when it had to escape the file's name.
  if (line.starts_with('\\')) line.erase(0, 1);
  return line.substr(0, 32);
}

}  // namespace velquin::test
