/*
 * Turns the names and texts of a pugixml tree into values. One scan of a decimal number feeds two
 * readings: a tolerant one that gives a number for any text, and a strict one that gives a Problem
 * for anything but bare digits within its limit. The typed attribute readers look the name up
 * without regard to letter case, then pass the text to a strict parser or a digest test, so a
 * missing and a malformed attribute both come back as a Problem. Lookups that find nothing give a
 * null node or attribute, which can itself be searched and yields nothing. No state is kept
 * between calls.
 */
#include "core/ManifestSchema.h"

#include <limits>

#include "core/ValueForms.h"
#include "platform/Text.h"

namespace velquin {
namespace {

// Tab to carriage return is the range 9 to 13, so with the space this is what isspace accepts in
// the C locale, whatever locale the process has set.
bool IsCBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal number as the C library's strtoul family scans it: what the text held, so that
// each reading below keeps to its own width and form from one scan.
struct DecimalScan {
  uint64_t value = 0;     // the digits' value; meaningless when beyond
  bool beyond = false;    // more than 64 bits of digits
  bool negative = false;  // a '-' before the digits
  bool digits = false;    // at least one digit
  bool plain = false;     // digits and nothing else: no blank, no sign, nothing after them
};

// Records facts and refuses nothing; the callers judge. " -12x" gives value 12 with negative and
// digits set, and plain false.
DecimalScan ScanDecimal(std::string_view text) {
  DecimalScan scan;
  size_t i = 0;
  while (i < text.size() && IsCBlank(text[i])) ++i;
  const size_t start = i;
  // Takes one sign at most: in "+-5" the scan stops at the "-", finds no digits, and the tolerant
  // reading is 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) scan.negative = text[i++] == '-';
  const size_t firstDigit = i;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The bound is tested by division before the multiplication, so the test cannot overflow: after
  // 1844674407370955161 a digit 5 still fits and gives 18446744073709551615, while a 6 sets
  // beyond.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // Stays beyond however many digits follow, where the accumulator would wrap.
    if (scan.value > (kMax - digit) / 10) scan.beyond = true;
    if (!scan.beyond) scan.value = scan.value * 10 + digit;
  }
  scan.digits = i > firstDigit;
  scan.plain = scan.digits && start == 0 && firstDigit == 0 && i == text.size();
  return scan;
}

// The tolerant reading kept to `max`: beyond it, and any negative number but -0 (which strtoul
// negates in its own type, so that it lands beyond), give max.
uint64_t TolerantValue(const DecimalScan& scan, uint64_t max) {
  if (!scan.digits) return 0;
  if (scan.beyond || scan.value > max || (scan.negative && scan.value != 0)) return max;
  return scan.value;
}

// The strict form, at most `max`; `what` names the value in the problem.
Expected<uint64_t> PlainValue(std::string_view what, std::string_view text, uint64_t max) {
  const DecimalScan scan = ScanDecimal(text);
  const std::string quoted = std::string(what) + " \"" + std::string(text) + "\"";
  if (!scan.plain) return Fail(quoted + " is not a number");
  // beyond needs its own test: for "18446744073709551616" the value stopped at
  // 1844674407370955161, which is not above max.
  if (scan.beyond || scan.value > max) {
    return Fail(quoted + " is larger than " + std::to_string(max));
  }
  return scan.value;
}

Problem Missing(std::string_view name) { return Fail("no " + std::string(name)); }

Expected<std::string> ReadDigest(pugi::xml_node node, std::string_view name,
                                 bool (*form)(std::string_view), const char* kind) {
  const pugi::xml_attribute attribute = AttributeNoCase(node, name);
  if (!attribute) return Missing(name);
  const std::string text = attribute.value();
  if (!form(text)) return Fail(std::string(name) + " \"" + text + "\" is not " + kind);
  return text;
}

}  // namespace

pugi::xml_node ChildNoCase(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    // The type is tested because processing instructions and declarations have names in pugixml
    // too.
    if (child.type() == pugi::node_element && EqualsNoCaseAscii(child.name(), name)) return child;
  }
  return {};
}

pugi::xml_attribute AttributeNoCase(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute attribute : node.attributes()) {
    if (EqualsNoCaseAscii(attribute.name(), name)) return attribute;
  }
  return {};
}

std::string TextOf(pugi::xml_node node) {
  for (pugi::xml_node child : node.children()) {
    // Stops at the first piece of text, so "a<b/>c" reads as "a".
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return child.value();
  }
  return {};
}

uint32_t ParseUnsigned(std::string_view text) {
  // The cast loses nothing, since the value is already held to UINT32_MAX.
  return static_cast<uint32_t>(TolerantValue(ScanDecimal(text), UINT32_MAX));
}

uint64_t ParseUnsigned64(std::string_view text) {
  return TolerantValue(ScanDecimal(text), UINT64_MAX);
}

Expected<uint64_t> ParseSize(std::string_view text) { return PlainValue("size", text, UINT64_MAX); }

Expected<uint32_t> ParseGrayBound(std::string_view text) {
  Expected<uint64_t> value = PlainValue("gray bound", text, UINT32_MAX);
  if (!value) return value.problem();
  return static_cast<uint32_t>(*value);
}

// Works digit by digit: "00644" passes through 0, 0, 6, 52 and 420, which is 0644.
Expected<uint16_t> ParseMode(std::string_view text) {
  auto refused = [&] {
    return Fail("mode \"" + std::string(text) + "\" is not permission bits (octal, at most 777)");
  };
  if (text.empty()) return refused();
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return refused();
    value = value * 8 + static_cast<unsigned>(c - '0');
    // Testing after each digit also keeps value from overflowing on a long text: it is at most 511
    // before the next step, so never above 4095 after it. "1755" reaches 1005 and is refused.
    if (value > 0777) return refused();  // a set-id or sticky bit, or more
  }
  return static_cast<uint16_t>(value);
}

std::string FormatMode(uint16_t bits) {
  std::string text;
  unsigned value = bits & 0777u;
  // Takes the lowest three bits each round and puts them in front. The body runs before the test
  // so that 0 gives "0" and not an empty text.
  do {
    text.insert(text.begin(), static_cast<char>('0' + (value & 7u)));
    value >>= 3;
  } while (value != 0);
  return text;
}

Expected<bool> ParseSwitch(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  // A text of blanks alone has no first position, and substr would throw on npos; it becomes empty
  // and is refused below.
  const std::string_view inner =
      first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
  if (inner == "1") return true;
  if (inner == "0") return false;
  return Fail("\"" + std::string(text) + "\" is not 1 (on) or 0 (off)");
}

Expected<std::string> ParseMirrorUrl(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  const std::string_view inner =
      first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
  // Quotes at most the first 200 bytes of the untrimmed text, which keeps a long value from
  // filling the message.
  const auto quoted = [&] { return "\"" + std::string(text.substr(0, 200)) + "\""; };
  constexpr size_t kLongest = 2048;
  if (inner.size() > kLongest) return Fail("a mirror longer than 2048 bytes");
  size_t schemeEnd = 0;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (inner.size() > scheme.size() && EqualsNoCaseAscii(inner.substr(0, scheme.size()), scheme)) {
      schemeEnd = scheme.size();
    }
  }
  if (schemeEnd == 0) return Fail(quoted() + " is not an http:// or https:// URL");
  for (const char c : inner) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') {
      return Fail(quoted() + " holds a blank, a control character or a backslash");
    }
  }
  std::string url(inner);
  // back() needs a non-empty text, which the scheme test has ensured. The slash comes after the
  // length test, so the result can be 2049 bytes long.
  if (url.back() != '/') url += '/';
  return url;
}

Expected<std::string> ReadMd5(pugi::xml_node node, std::string_view name) {
  return ReadDigest(node, name, IsMd5Text, "an MD5 digest");
}

Expected<std::string> ReadSha256(pugi::xml_node node, std::string_view name) {
  return ReadDigest(node, name, IsSha256Text, "a SHA-256 digest");
}

Expected<uint64_t> ReadSize(pugi::xml_node node, std::string_view name) {
  const pugi::xml_attribute attribute = AttributeNoCase(node, name);
  if (!attribute) return Missing(name);
  // Passes the attribute's own name on, so that a bad zsize is reported as zsize, where ParseSize
  // would say "size".
  return PlainValue(name, attribute.value(), UINT64_MAX);
}

Expected<uint16_t> ReadMode(pugi::xml_node node) {
  const pugi::xml_attribute attribute = AttributeNoCase(node, schema::kMode);
  if (!attribute) return Missing(schema::kMode);
  return ParseMode(attribute.value());
}

// An exact match returns at once, even after an element without a version was seen. With one such
// Files followed by one for "2.0", asking for "2.0" gives the second and "3.0" the first; an
// element of another version is never the fallback.
pugi::xml_node FindForVersion(pugi::xml_node update, std::string_view name, std::string_view version) {
  pugi::xml_node withoutVersion;
  for (pugi::xml_node child : update.children()) {
    if (child.type() != pugi::node_element || !EqualsNoCaseAscii(child.name(), name)) continue;
    const pugi::xml_attribute attribute = AttributeNoCase(child, schema::kVersion);
    if (!attribute) {
      if (!withoutVersion) withoutVersion = child;
    } else if (!version.empty() && version == attribute.value()) {
      return child;
    }
  }
  return withoutVersion;
}

pugi::xml_node FindForVersion(const pugi::xml_document& doc, std::string_view name,
                              std::string_view version) {
  // Without an Update element the search runs over a null node, which has no children, and the
  // result is null.
  return FindForVersion(ChildNoCase(doc, schema::kUpdate), name, version);
}

}  // namespace velquin
