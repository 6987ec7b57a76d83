// The parsed command line: switch name to value. UI thread only; read-only after parsing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

// Splits a command-line text into arguments by the Windows rules for command lines: blanks and
// tabs separate arguments outside quoted spans; a double quote starts or ends a quoted span and
// is removed; 2n backslashes before a double quote give n backslashes and the quote toggles the
// span; 2n+1 backslashes before a double quote give n backslashes and a literal double quote;
// other backslashes stay. Inside a quoted span, two double quotes in a row give one literal
// double quote and end the span. The first argument, the program path, ends at the next blank
// or tab, or when it starts with a double quote at the next double quote, and knows no
// backslash rules. An empty text gives no arguments.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

class ArgumentMap {
 public:
  ArgumentMap() = default;

  // Parses a whole command line given as one text (first argument: the program path).
  void Parse(std::string_view commandLine);

  // Parses arguments that the platform has already split (argv; argv[0] is the program path).
  void Parse(const std::vector<std::string_view>& arguments);
  void Parse(int argc, const char* const* argv);

  // True when a switch of exactly this name was parsed. Names are compared byte by byte: no
  // lowering and no prefix removal happens here, so callers pass lower-case names.
  bool Has(std::string_view name) const;

  // The switch's value (the text after its first "="); empty when the switch is absent or
  // was given without "=".
  std::string GetValue(std::string_view name) const;

  // Every switch parsed, by its name as Has takes it, in the names' order: for a caller that
  // refuses switches it does not know.
  std::vector<std::string> Names() const;

 private:
  void ParseArguments(const std::vector<std::string_view>& arguments);
  void Record(std::string_view switchText, std::string_view value);

  // std::less<> lets Has and GetValue look a name up as a string_view, so a lookup with a
  // constant name allocates nothing.
  std::map<std::string, std::string, std::less<>> m_switches;
};

}  // namespace velquin
