#include "update/FileLocations.h"

#include "platform/FileSystem.h"

namespace velquin {

FileLocations::FileLocations(std::string installDir, const std::string& baseUrl,
                             const std::string& version)
    : m_installDir(std::move(installDir)), m_versionUrl(baseUrl + version + "/") {}

std::string FileLocations::LocalPath(std::string_view name) const {
  std::string path = m_installDir;
  path += name;
  NormalizePath(path, false);
  return path;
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

std::string FileLocations::Url(std::string_view name) const {
  std::string url = m_versionUrl;
  url += name;
  NormalizeUrl(url);
  return url;
}

}  // namespace velquin
