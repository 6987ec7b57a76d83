#include "platform/ArgumentMap.h"

#include <gtest/gtest.h>

#include <optional>

namespace velquin {
namespace {

// What one command line must give for the switches the program asks for.
struct ParseCase {
  const char* name;
  const char* commandLine;
  // Expected value of each of url, path, exe, tip; nullopt = absent.
  std::optional<std::string> url, path, exe, tip;
};

// Test names carry the case's name; without this gtest prints the raw bytes of the case.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ArgumentMapParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ArgumentMapParse, GivesTheExpectedSwitches) {
  const ParseCase& c = GetParam();
  ArgumentMap map;
  map.Parse(std::string_view(c.commandLine));
  const std::pair<const char*, const std::optional<std::string>*> expected[] = {
      {"url", &c.url}, {"path", &c.path}, {"exe", &c.exe}, {"tip", &c.tip}};
  for (const auto& [switchName, value] : expected) {
    SCOPED_TRACE(switchName);
    EXPECT_EQ(map.Has(switchName), value->has_value());
    EXPECT_EQ(map.GetValue(switchName), value->value_or(""));
  }
}

using std::nullopt;
const ParseCase kParseCases[] = {
    {"DoubleHyphen", "app.exe --url=X", "X", nullopt, nullopt, nullopt},
    {"SingleHyphen", "app.exe -url=X", "X", nullopt, nullopt, nullopt},
    {"Slash", "app.exe /url=X", "X", nullopt, nullopt, nullopt},
    {"UpperCaseNameKeepsValueCase", "app.exe --URL=Xy", "Xy", nullopt, nullopt, nullopt},
    {"MixedCaseName", "app.exe --Url=X", "X", nullopt, nullopt, nullopt},
    {"TripleHyphenIsAnotherName", "app.exe ---url=X", nullopt, nullopt, nullopt, nullopt},
    {"NoEqualsGivesEmptyValue", "app.exe --url", "", nullopt, nullopt, nullopt},
    {"ValueKeepsLaterEquals", "app.exe --tip=a=b", nullopt, nullopt, nullopt, "a=b"},
    {"LaterValueWins", "app.exe --url=A --url=B", "B", nullopt, nullopt, nullopt},
    {"TerminatorEndsSwitches", "app.exe -- --url=X", nullopt, nullopt, nullopt, nullopt},
    {"SwitchBeforeTerminatorCounts", "app.exe --exe=e -- --url=X", nullopt, nullopt, "e",
     nullopt},
    {"LoneHyphenAndSlashArePositional", "app.exe - / --exe=e", nullopt, nullopt, "e", nullopt},
    {"ProgramPathIsNeverASwitch", "--url=X --exe=e", nullopt, nullopt, "e", nullopt},
    {"QuotedValue", R"(app.exe --path="C:\Program Files\App")", nullopt,
     R"(C:\Program Files\App)", nullopt, nullopt},
    {"QuotedArgument", R"(app.exe "--path=C:\Program Files\App")", nullopt,
     R"(C:\Program Files\App)", nullopt, nullopt},
    {"UnquotedBlankEndsValue", R"(app.exe --path=C:\Program Files\App)", nullopt,
     R"(C:\Program)", nullopt, nullopt},
    // A backslash before the closing quote escapes it: the span runs on to the end.
    {"TrailingBackslashSwallowsTheRest", R"(app.exe --path="C:\App\" --exe=app.exe --tip=T)",
     nullopt, R"(C:\App" --exe=app.exe --tip=T)", nullopt, nullopt},
    {"DoubledTrailingBackslash", R"(app.exe --path="C:\App\\" --exe=app.exe --tip=T)", nullopt,
     R"(C:\App\)", "app.exe", "T"},
    {"BlankAfterEqualsInsideQuotesStays", R"(app.exe "  --tip= Title  ")", nullopt, nullopt,
     nullopt, " Title"},
    {"AllFourAnyOrder", "app.exe -tip=T /exe=a.exe --PATH=/opt/app -url=http://h/u/", "http://h/u/",
     "/opt/app", "a.exe", "T"},
    {"OuterWhitespaceOfWholeLine", "\t app.exe --url=X \u3000", "X", nullopt, nullopt, nullopt},
    {"EmptyLine", "", nullopt, nullopt, nullopt, nullopt},
    {"WhitespaceOnlyLine", " \t\u00a0\u2028 ", nullopt, nullopt, nullopt, nullopt},
    // Names are cut to the low byte of each UTF-16 unit: U+0175 becomes 'u', so the first
    // reduces to "url"; U+00C1 becomes 0xC1, no ASCII letter, so "path" stays absent.
    {"NonAsciiNameReducedToLowBytes", "app.exe --\u0175rl=X --p\u00c1th=P", "X", nullopt, nullopt,
     nullopt},
    // Letters whose low bytes spell "URL" (U+0155, U+0152, U+014C) name the switch url, and
    // U+012D reduces to "-", so "-" + U+012D counts as the prefix "--".
    {"NonAsciiLettersReduceToUrl", "app.exe --\u0155\u0152\u014C=X", "X", nullopt, nullopt,
     nullopt},
    {"NonAsciiHyphenJoinsThePrefix", "app.exe -\u012Durl=X", "X", nullopt, nullopt, nullopt},
    // CJK and a character beyond the BMP (two units, low bytes "=" and NUL) name no switch of
    // ours and leave the others alone.
    {"CjkNameIsNoneOfOurs", "app.exe --\u8def\u5f84=/opt --exe=e", nullopt, nullopt, "e",
     nullopt},
    {"SurrogatePairNameIsNoneOfOurs", "app.exe --\U0001F600=x --tip=t", nullopt, nullopt, nullopt,
     "t"},
    // Quoting corners where the switch and its value come from several pieces.
    {"QuotedNameAndValuePieces", R"(app.exe --"url"="http://h/a b/")", "http://h/a b/", nullopt,
     nullopt, nullopt},
    {"EmptyQuotedValue", R"(app.exe --tip="")", nullopt, nullopt, nullopt, ""},
    {"EscapedQuoteInValue", R"(app.exe --tip=a\"b)", nullopt, nullopt, nullopt, "a\"b"},
    {"UnclosedQuoteTakesTheRest", R"(app.exe --tip="a --url=X)", nullopt, nullopt, nullopt,
     "a --url=X"},
    {"TabsSeparate", "app.exe\t--url=X\t--exe=e", "X", nullopt, "e", nullopt},
    // Not ASCII space: U+00A0 inside an argument does not separate arguments.
    {"NoBreakSpaceIsNotASeparator", "app.exe --tip=a\u00a0b", nullopt, nullopt, nullopt,
     "a\u00a0b"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentMapParse, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArgumentMap, ThousandsOfArgumentsKeepTheLastOfEach) {
  // Both forms, with 20000 arguments of which every switch name repeats.
  std::string line = "app";
  std::vector<std::string> argv = {"app"};
  for (int i = 0; i < 20000; ++i) {
    const std::string argument = (i % 2 ? "--url=u" : "/TIP=\"t ") + std::to_string(i) +
                                 (i % 2 ? "" : "\"");
    line += " " + argument;
    argv.push_back(i % 2 ? argument : "/TIP=t " + std::to_string(i));
  }
  EXPECT_EQ(SplitCommandLine(line).size(), 20001u);
  ArgumentMap fromText;
  fromText.Parse(std::string_view(line));
  std::vector<const char*> pointers;
  for (const auto& a : argv) pointers.push_back(a.c_str());
  ArgumentMap fromArgv;
  fromArgv.Parse(static_cast<int>(pointers.size()), pointers.data());
  for (const ArgumentMap* map : {&fromText, &fromArgv}) {
    EXPECT_EQ(map->GetValue("url"), "u19999");
    EXPECT_EQ(map->GetValue("tip"), "t 19998");
    EXPECT_FALSE(map->Has("path"));
  }
}

TEST(ArgumentMap, EmptyNameFromEqualsAfterPrefix) {
  ArgumentMap map;
  map.Parse(std::string_view("app --=x"));
  EXPECT_TRUE(map.Has(""));
  EXPECT_EQ(map.GetValue(""), "x");
}

TEST(ArgumentMap, LookupDoesNotLowerOrStripPrefix) {
  ArgumentMap map;
  map.Parse(std::string_view("app --url=X"));
  EXPECT_FALSE(map.Has("URL"));
  EXPECT_FALSE(map.Has("--url"));
  EXPECT_EQ(map.GetValue("URL"), "");
}

TEST(ArgumentMap, ArgvFormMatchesTextForm) {
  // The platform hands argv already split: values with blanks arrive whole, and the same
  // trimming and switch rules apply.
  const char* argv[] = {"/usr/bin/velquin-update", " --url=http://h/x y/ ", "/PATH=/opt/my app",
                        "-Exe=bin/app", "--tip= Title", "--", "--url=ignored"};
  ArgumentMap map;
  map.Parse(static_cast<int>(std::size(argv)), argv);
  EXPECT_EQ(map.GetValue("url"), "http://h/x y/");
  EXPECT_EQ(map.GetValue("path"), "/opt/my app");
  EXPECT_EQ(map.GetValue("exe"), "bin/app");
  EXPECT_EQ(map.GetValue("tip"), " Title");
}

struct SplitCase {
  const char* name;
  const char* commandLine;
  std::vector<std::string> arguments;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitCommandLineCases : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineCases, Splits) {
  EXPECT_EQ(SplitCommandLine(GetParam().commandLine), GetParam().arguments);
}

const SplitCase kSplitCases[] = {
    {"Empty", "", {}},
    {"ProgramOnly", "app", {"app"}},
    {"QuotedProgramKeepsBackslashes", R"("C:\My App\\x.exe" a)", {R"(C:\My App\\x.exe)", "a"}},
    {"UnterminatedQuotedProgram", R"("C:\App x)", {R"(C:\App x)"}},
    {"BlanksAndTabsSeparate", "p a\t b  c", {"p", "a", "b", "c"}},
    {"TrailingBlanksAddNothing", "p a  ", {"p", "a"}},
    {"QuotesRemoved", R"(p "a b"c)", {"p", "a bc"}},
    {"EmptyQuotedArgument", R"(p "" x)", {"p", "", "x"}},
    {"BackslashesWithoutQuoteStay", R"(p a\\b\c)", {"p", R"(a\\b\c)"}},
    {"EvenBackslashesBeforeQuote", R"(p a\\"b c")", {"p", R"(a\b c)"}},
    {"OddBackslashesBeforeQuote", R"(p a\\\"b c)", {"p", R"(a\"b)", "c"}},
    {"EscapedQuoteInsideSpan", R"(p "a\"b c")", {"p", R"(a"b c)"}},
    {"TwoQuotesInsideSpanGiveOneAndEndIt", R"(p "a""b c")", {"p", R"(a"b)", "c"}},
    {"ThreeQuotesOutsideSpan", R"(p """a b)", {"p", R"("a)", "b"}},
    {"UnterminatedSpanRunsToEnd", R"(p "a b)", {"p", "a b"}},
    {"TrailingBackslashes", R"(p a\\)", {"p", R"(a\\)"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SplitCommandLineCases, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velquin
