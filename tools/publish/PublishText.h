// Rules for the texts a publisher hands to velquin-publish: versions, gray bounds, notes and
// release file names. Any thread: plain functions without state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velquin::publish {

// True for dot-separated decimal numbers such as 1.0.2.7, each fitting a signed 32-bit
// number. The updater reads anything, but only these compare the way a publisher expects,
// and the text also becomes a directory name on the server.
bool IsVersionText(std::string_view text);

// True when the text is valid UTF-8 and holds no character that XML 1.0 forbids (NUL and the
// control characters other than tab, line feed and carriage return), so it can be stored in
// the manifest and read back unchanged.
bool IsXmlText(std::string_view text);

// Why a file of a release cannot be published under this relative name ("/"-separated), or
// empty when it can. Besides the updater's own entry rule, the name must not contain a
// backslash (the updater reads it as a separator) nor '#', '?' or '%', which the updater
// would put unescaped into the download URL, so another file would be asked for.
std::string ReleaseNameProblem(const std::string& name);


}  // namespace velquin::publish
