/*
 * Builds a release on disk for the web server: the files first and version.xml last, so that a new
 * manifest appears only after the files it lists were written. Text goes into the XML unescaped,
 * so names and notes must already be valid there.
 */
#include "support/Release.h"

#include <algorithm>
#include <cctype>

#include "support/Digest.h"
#include "support/Process.h"

namespace velquin::test {

void PublishRelease(const std::string& siteDir, const std::string& version,
                    const std::vector<ServedFile>& files, const std::string& settings,
                    const std::string& notes) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update><Setting>" +
                    (settings.empty() ? "<MainVersion>" + version + "</MainVersion>" : settings) +
                    "</Setting><Log><![CDATA[" + notes + "]]></Log><Files>";
  for (const auto& f : files) {
    std::string served = f.name;
    // Only the path on disk changes: "bin\a.txt" is stored as "bin/a.txt" but listed with its
    // backslash.
    std::replace(served.begin(), served.end(), '\\', '/');
    if (f.onServer) WriteFile(siteDir + version + "/" + served, f.bytes);
    xml += "<File name=\"" + f.name + "\"" +
           (f.hashListed ? " hash=\"" + (f.hash.empty() ? Md5HexOfBytes(f.bytes) : f.hash) + "\""
                         : std::string()) +
           (f.sizeListed ? " size=\"" + std::to_string(f.bytes.size()) + "\"" : std::string()) +
           "/>";
  }
  xml += "</Files></Update>";
  WriteFile(siteDir + "version.xml", xml);
}

std::string UpperCase(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace velquin::test
