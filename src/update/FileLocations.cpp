#include "update/FileLocations.h"

#include <fcntl.h>

#include "platform/FileSystem.h"

namespace velquin {

FileLocations::FileLocations(std::string installDir, const std::string& baseUrl,
                             const std::string& version)
    : m_installDir(std::move(installDir)),
      m_versionUrl(baseUrl + version + "/"),
      m_top(::open(m_installDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

std::string FileLocations::LocalPath(std::string_view name) const {
  std::string path = m_installDir;
  path += name;
  NormalizePath(path, false);
  return path;
}

FileLocations::Place FileLocations::Locate(std::string_view name, bool create) const {
  std::string relative(name);
  NormalizePath(relative, false);
  const size_t slash = relative.rfind('/');
  Place place;
  place.leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  relative.resize(slash == std::string::npos ? 0 : slash);
  place.dir = m_top.Valid() ? OpenDirectoryBeneathAt(m_top.Get(), relative, create)
                            : OpenDirectoryBeneath(m_installDir, relative, create);
  return place;
}

std::string FileLocations::LeafOf(std::string_view name) {
  std::string relative(name);
  NormalizePath(relative, false);
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

namespace {
constexpr std::string_view kTempSuffix = ".bak";
}  // namespace

std::string FileLocations::TempPath(std::string_view localPath) {
  std::string path(localPath);
  path += kTempSuffix;
  return path;
}

std::optional<std::string_view> FileLocations::InstalledPathOf(std::string_view tempPath) {
  if (!tempPath.ends_with(kTempSuffix)) return std::nullopt;
  return tempPath.substr(0, tempPath.size() - kTempSuffix.size());
}

namespace {
constexpr std::string_view kRecordSuffix = ".bak.resume";
}  // namespace

std::string FileLocations::RecordPath(std::string_view localPath) {
  std::string path(localPath);
  path += kRecordSuffix;
  return path;
}

std::optional<std::string_view> FileLocations::InstalledPathOfRecord(std::string_view recordPath) {
  if (!recordPath.ends_with(kRecordSuffix)) return std::nullopt;
  return recordPath.substr(0, recordPath.size() - kRecordSuffix.size());
}

std::string FileLocations::Url(std::string_view name) const {
  std::string url = m_versionUrl;
  url += name;
  NormalizeUrl(url);
  return url;
}

}  // namespace velquin
