// Profile (INI) files with the rules the installed application's own tools follow: section and
// key names compared without regard to ASCII case, values trimmed of surrounding blanks, the
// first matching section and key win. Any thread (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velquin {

// The value of key in section, cut to at most maxUnits UTF-16 units (a surrogate pair is never
// split); fallback when the file, the section or the key is missing. An empty value is
// returned as empty: callers tell "absent" from "empty" by giving a distinct fallback.
std::string ProfileReadString(const std::string& file, std::string_view section,
                              std::string_view key, std::string_view fallback,
                              size_t maxUnits = SIZE_MAX);

// The decimal number at the start of the value (digits only; a value beyond 32 bits gives
// 4294967295); fallback when the key is missing or its value does not start with a digit.
uint32_t ProfileReadInt(const std::string& file, std::string_view section, std::string_view key,
                        uint32_t fallback);

// Sets key in section to value: the key's line is replaced, or the key is added at the end of
// its section, or the section is added at the end of the file; every other line stays as it
// was. The new file keeps the permissions of the one it replaces (0644 when there was none).
// A version.ini that is a symbolic link is read through it but never written through it: the
// link itself is replaced by a regular file with the lines read and 0644, and the file it
// named keeps its bytes and permissions.
// The file is replaced durably with WriteFileAtomically (see DurableFile.h), so a crash,
// a power cut or a full disk leaves the old file or the new one. False when it could not be
// written (the old file is then unchanged) or when the new file is in place but its directory
// could not be synced.
bool ProfileWriteString(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace velquin
