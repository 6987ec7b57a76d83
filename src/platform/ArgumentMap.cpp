#include "platform/ArgumentMap.h"

#include <array>

#include "platform/TextConv.h"

namespace velquin {
namespace {

constexpr std::array<std::string_view, 3> kSwitchPrefixes = {"--", "-", "/"};
constexpr std::string_view kSwitchTerminator = "--";

// The first of the switch prefixes that text starts with; empty when none does.
std::string_view FindPrefix(std::string_view text) {
  for (std::string_view prefix : kSwitchPrefixes) {
    if (text.starts_with(prefix)) return prefix;
  }
  return {};
}

bool IsArgumentSeparator(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> arguments;
  size_t pos = 0;
  const size_t size = text.size();
  if (size == 0) return arguments;

  // The program path: no backslash rules; quotes only delimit it.
  std::string program;
  if (text[0] == '"') {
    const size_t end = text.find('"', 1);
    program.assign(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    pos = end == std::string_view::npos ? size : end + 1;
  } else {
    while (pos < size && !IsArgumentSeparator(text[pos])) program.push_back(text[pos++]);
  }
  arguments.push_back(std::move(program));

  while (true) {
    while (pos < size && IsArgumentSeparator(text[pos])) ++pos;
    if (pos >= size) break;

    std::string argument;
    bool quoted = false;
    while (pos < size) {
      const char c = text[pos];
      if (!quoted && IsArgumentSeparator(c)) break;
      if (c == '\\') {
        size_t backslashes = 0;
        while (pos < size && text[pos] == '\\') {
          ++backslashes;
          ++pos;
        }
        if (pos < size && text[pos] == '"') {
          argument.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            argument.push_back('"');
            ++pos;
          }
          // With an even count the quote is handled by the next round as a span delimiter.
        } else {
          argument.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        ++pos;
        if (quoted && pos < size && text[pos] == '"') {
          // Two quotes inside a span: one literal quote, and the span ends.
          argument.push_back('"');
          ++pos;
          quoted = false;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      argument.push_back(c);
      ++pos;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

void ArgumentMap::Parse(std::string_view commandLine) {
  commandLine = TrimWhitespace(commandLine);
  if (commandLine.empty()) return;
  const std::vector<std::string> split = SplitCommandLine(commandLine);
  const std::vector<std::string_view> views(split.begin(), split.end());
  ParseArguments(views);
}

void ArgumentMap::Parse(const std::vector<std::string_view>& arguments) {
  ParseArguments(arguments);
}

void ArgumentMap::Parse(int argc, const char* const* argv) {
  std::vector<std::string_view> arguments;
  arguments.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  ParseArguments(arguments);
}

void ArgumentMap::ParseArguments(const std::vector<std::string_view>& arguments) {
  bool switchesOn = true;
  // The first argument names the program and is never a switch.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = TrimWhitespace(arguments[i]);
    if (argument == kSwitchTerminator) switchesOn = false;
    if (!switchesOn) continue;
    const std::string_view prefix = FindPrefix(argument);
    // An argument that is only its prefix ("-", "/") is positional, as is one without prefix.
    if (prefix.empty() || argument.size() == prefix.size()) continue;
    const size_t equals = argument.find('=');
    if (equals == std::string_view::npos) {
      Record(argument, {});
    } else {
      Record(argument.substr(0, equals), argument.substr(equals + 1));
    }
  }
}

void ArgumentMap::Record(std::string_view switchText, std::string_view value) {
  // The name keeps the low 8 bits of each UTF-16 unit, with ASCII letters lowered.
  std::string name;
  for (char16_t unit : Utf8ToUtf16(switchText)) {
    auto byte = static_cast<unsigned char>(unit & 0xFF);
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte + 0x20);
    name.push_back(static_cast<char>(byte));
  }
  name.erase(0, FindPrefix(name).size());
  m_switches.insert_or_assign(std::move(name), std::string(value));
}

bool ArgumentMap::Has(std::string_view name) const { return m_switches.find(name) != m_switches.end(); }

std::string ArgumentMap::GetValue(std::string_view name) const {
  const auto it = m_switches.find(name);
  return it == m_switches.end() ? std::string() : it->second;
}

std::vector<std::string> ArgumentMap::Names() const {
  std::vector<std::string> names;
  names.reserve(m_switches.size());
  for (const auto& entry : m_switches) names.push_back(entry.first);
  return names;
}

}  // namespace velquin
