// The digests that tests compare with, taken by the system's md5sum and sha256sum so that they
// do not come from the code under test. Test thread only.
#pragma once

#include <string>
#include <string_view>

namespace velquin::test {

// The MD5 of these bytes, as 32 lower-case hex digits.
std::string Md5HexOfBytes(std::string_view bytes);
// The MD5 of the file's contents, as 32 lower-case hex digits; a text saying what went
// wrong when md5sum gave none, so that it compares unequal to any digest.
std::string Md5HexOfFile(const std::string& path);
// The SHA-256 of these bytes, as 64 lower-case hex digits.
std::string Sha256HexOfBytes(std::string_view bytes);

}  // namespace velquin::test
