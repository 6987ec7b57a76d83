#include "support/Digest.h"

#include <chrono>

#include "support/Process.h"

namespace velquin::test {

namespace {

// The first word of the tool's line for the file: its digest in hexadecimal.
std::string DigestOfFile(const char* tool, const std::string& path, size_t digits) {
  // Generous for the sanitizer builds and a busy machine; a file of a few hundred MB takes a
  // second or two.
  Process sum({tool, path}, /*captureStdout=*/true);
  std::string line;
  if (!sum.ReadLine(line, std::chrono::seconds(60))) {
    return std::string("(") + tool + " gave no digest for " + path + ")";
  }
  // The line starts with a backslash when the tool had to escape the file's name.
  if (line.starts_with('\\')) line.erase(0, 1);
  return line.substr(0, digits);
}

std::string DigestOfBytes(const char* tool, std::string_view bytes, size_t digits) {
  const TempDir dir;
  WriteFile(dir.Path() + "/bytes", std::string(bytes));
  return DigestOfFile(tool, dir.Path() + "/bytes", digits);
}

}  // namespace

std::string Md5HexOfBytes(std::string_view bytes) { return DigestOfBytes("md5sum", bytes, 32); }

std::string Md5HexOfFile(const std::string& path) { return DigestOfFile("md5sum", path, 32); }

std::string Sha256HexOfBytes(std::string_view bytes) {
  return DigestOfBytes("sha256sum", bytes, 64);
}

}  // namespace velquin::test
