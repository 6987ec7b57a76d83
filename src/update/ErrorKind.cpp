/*
 * Turns an error kind into fixed text for the user: a short Chinese title, the same title with a
 * number appended, and a longer English explanation. The title and the explanation come from
 * separate switches over the same enum, so a change to one kind's wording usually concerns both.
 * The plain texts are string literals, which callers may keep but must not free.
 */
#include "update/ErrorKind.h"

namespace velquin {

const char* ErrorTitle(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::FetchManifest: return "获取更新信息失败";
    case ErrorKind::ParseManifest: return "解析更新信息失败";
    case ErrorKind::Download: return "下载资源失败";
    case ErrorKind::FileLimit: return "可同时打开的文件数上限太低";
    case ErrorKind::Signature: return "更新信息签名无效";
    case ErrorKind::Expired: return "更新信息已过期";
    case ErrorKind::DiskSpace: return "磁盘空间不足";
    case ErrorKind::None: break;
  }
  return "No error";
}

std::string ErrorTitleWithCode(ErrorKind kind, int code) {
  std::string title = ErrorTitle(kind);
  // The number here is the open-file limit, not an HTTP status, so it is appended without the
  // network label, even when it is 0.
  if (kind == ErrorKind::FileLimit) {
    title += "(" + std::to_string(code) + ")";
  } else if (code > 0) {
    // A download that ended with status 404 reads "下载资源失败网络错误码(404)"; FileDownload passes 0 for
    // failures such as a digest mismatch, which leaves the title alone.
    title += "网络错误码(" + std::to_string(code) + ")";
  }
  return title;
}

const char* ErrorExplanation(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::FetchManifest:
      return "The update information (version.xml) could not be fetched from the update URL.";
    case ErrorKind::ParseManifest:
      return "The update information (version.xml) is not a valid update manifest.";
    case ErrorKind::Download:
      return "A file of the update could not be downloaded, verified or installed; "
             "nothing else was changed for it.";
    case ErrorKind::FileLimit:
      return "The process may not open enough files at once for an update (see ulimit -n).";
    case ErrorKind::Signature:
      return "The update information is not signed by this installation's publisher key "
             "(update-key.pub); nothing was changed.";
    case ErrorKind::Expired:
      return "The update information has expired or names no expiry; the server must publish "
             "a freshly signed one. Nothing was changed.";
    case ErrorKind::DiskSpace:
      return "The files of the update do not fit in the free space of the install directory's "
             "file system; nothing was changed. Free some space and try again.";
    case ErrorKind::None: break;
  }
  return "No error.";
}

}  // namespace velquin
