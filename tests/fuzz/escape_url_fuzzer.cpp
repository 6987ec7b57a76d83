// Escapes arbitrary bytes as a URL and checks the result is made of the kept characters
// and escapes only, and reads back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "transfer/CurlRequest.h"

namespace {

bool IsKept(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!&'()*-./:=?_~", c) != nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what EscapeUrl writes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::string escaped = velquin::EscapeUrl(url);

  std::string back;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '%') {
      if (i + 2 >= escaped.size()) std::abort();  // an escape cut short
      const int high = HexValue(escaped[i + 1]);
      const int low = HexValue(escaped[i + 2]);
      if (high < 0 || low < 0) std::abort();
      const char decoded = static_cast<char>(high * 16 + low);
      // A kept character is never escaped.
      if (IsKept(decoded)) std::abort();
      back.push_back(decoded);
      i += 2;
    } else if (IsKept(c)) {
      back.push_back(c);
    } else {
      std::abort();
    }
  }
  if (back != url) std::abort();
  return 0;
}
