#include "core/Manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>

namespace velquin {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VELQUIN_SOURCE_DIR) + "/tests/fixtures/update/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The numbers of a manifest, one scan read four ways: the updater's tolerant reading kept to
// 32 bits (GrayMin, GrayMax) and to 64 bits (size, zsize, a Patch's size), and the
// plain form the publishing tool writes and check demands (a size, a gray bound).
TEST(Manifest, NumbersReadLikeStrtoulKeptToTheirWidthOrInTheToolsPlainForm) {
  constexpr uint32_t k32 = UINT32_MAX;
  constexpr uint64_t k64 = UINT64_MAX;
  const struct {
    const char* text;
    uint32_t gray;       // ParseUnsigned
    uint64_t size;       // ParseUnsigned64
    bool plain;          // ParseSize has a value (then `size`)
    bool plainGray;      // ParseGrayBound has a value (then `gray`)
  } cases[] = {
      {"42", 42, 42, true, true},
      {" \t\n42", 42, 42, false, false},
      {"+42", 42, 42, false, false},
      {"42abc", 42, 42, false, false},
      {"42 ", 42, 42, false, false},
      {"", 0, 0, false, false},
      {"abc", 0, 0, false, false},
      {"+", 0, 0, false, false},
      {"0x10", 0, 0, false, false},
      {"0", 0, 0, true, true},
      {"007", 7, 7, true, true},
      {"4294967295", k32, 4294967295u, true, true},
      // Past 32 bits a size is read whole; only the gray values keep to 32 bits.
      {"4294967296", k32, 4294967296u, true, false},
      {"4294967297", k32, 4294967297u, true, false},
      {"5000000000", k32, 5000000000u, true, false},
      {"18446744073709551615", k32, k64, true, false},
      // Beyond 64 bits, where a 64-bit accumulator would wrap to a small number.
      {"18446744073709551616", k32, k64, false, false},
      {"18446744073709551617", k32, k64, false, false},
      {"99999999999999999999999999", k32, k64, false, false},
      {"-18446744073709551616", k32, k64, false, false},
      // strtoul negates in its own type: any negative number but -0 lands beyond.
      {"-0", 0, 0, false, false},
      {"-1", k32, k64, false, false},
      {"-5", k32, k64, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + std::string(c.text) + '"');
    EXPECT_EQ(ParseUnsigned(c.text), c.gray);
    EXPECT_EQ(ParseUnsigned64(c.text), c.size);
    const Expected<uint64_t> size = ParseSize(c.text);
    ASSERT_EQ(size.has_value(), c.plain);
    if (c.plain) {
      EXPECT_EQ(*size, c.size);
    } else {
      EXPECT_NE(size.problem().what.find(c.text), std::string::npos);
    }
    const Expected<uint32_t> gray = ParseGrayBound(c.text);
    ASSERT_EQ(gray.has_value(), c.plainGray);
    if (c.plainGray) {
      EXPECT_EQ(*gray, c.gray);
    }
  }
}

// The typed readers the updater and the publishing tool share: the attribute's value, or a
// problem that names the attribute and quotes its text (a missing one: "no <name>").
TEST(Manifest, TypedReadersGiveTheValueOrTheProblem) {
  const std::string md5(32, 'a');
  const std::string sha(64, 'B');
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest("<File SIZE='5000000000' zsize=' 4' mode='00644' Hash='" + md5 +
                               "' sha256='" + sha + "' zsha256='" + md5 + "'/>",
                           doc));
  const pugi::xml_node entry = doc.first_child();
  ASSERT_TRUE(ReadSize(entry));
  EXPECT_EQ(*ReadSize(entry), 5000000000u);
  EXPECT_EQ(ReadSize(entry, schema::kZsize).problem().what, "zsize \" 4\" is not a number");
  EXPECT_EQ(ReadSize(entry, "other").problem().what, "no other");
  EXPECT_EQ(ReadMode(entry).value_or(0), 0644);
  EXPECT_EQ(ReadMd5(entry).value_or(""), md5);
  EXPECT_EQ(ReadSha256(entry).value_or(""), sha);
  EXPECT_EQ(ReadSha256(entry, schema::kZsha256).problem().what,
            "zsha256 \"" + md5 + "\" is not a SHA-256 digest");
  EXPECT_EQ(ReadMd5(entry, schema::kFrom).problem().what, "no from");
  pugi::xml_document bare;
  ASSERT_TRUE(LoadManifest("<File/>", bare));
  EXPECT_EQ(ReadMode(bare.first_child()).problem().what, "no mode");

  // A switch: 1 or 0 with blanks around; the updater reads anything else as off.
  const struct {
    const char* text;
    int value;  // -1: a problem
  } switches[] = {{"1", 1}, {" 1\r\n", 1}, {"0", 0}, {"\t0 ", 0}, {"", -1},
                  {"yes", -1}, {"true", -1}, {"01", -1}, {"1 1", -1}};
  for (const auto& c : switches) {
    const Expected<bool> on = ParseSwitch(c.text);
    EXPECT_EQ(on ? static_cast<int>(*on) : -1, c.value) << '"' << c.text << '"';
  }
  for (const auto& [text, atomic] : {std::pair{"1", true}, {" 1 ", true}, {"yes", false}, {"0", false}}) {
    pugi::xml_document manifest;
    ASSERT_TRUE(LoadManifest(std::string("<Update><Setting><Atomic>") + text +
                                 "</Atomic></Setting></Update>",
                             manifest));
    EXPECT_EQ(ReadSettings(manifest).atomic, atomic) << text;
  }
}

// The settings of a way back: keeping is on unless the publisher says 0; withdrawn versions
// are kept in order up to their bound; the health watch is bounded.
TEST(Manifest, KeepPreviousWithdrawnAndHealthSeconds) {
  const struct {
    const char* setting;
    bool keep;
    uint32_t health;
  } cases[] = {{"", true, 0},
               {"<KeepPrevious>0</KeepPrevious>", false, 0},
               {"<keepprevious> 1 </keepprevious><HealthSeconds>30</HealthSeconds>", true, 30},
               {"<KeepPrevious>off</KeepPrevious><HealthSeconds>x</HealthSeconds>", true, 0},
               {"<HealthSeconds>999999</HealthSeconds>", true, kMaxHealthSeconds}};
  for (const auto& c : cases) {
    pugi::xml_document doc;
    ASSERT_TRUE(LoadManifest(std::string("<Update><Setting>") + c.setting + "</Setting></Update>", doc));
    const ManifestSettings settings = ReadSettings(doc);
    EXPECT_EQ(settings.keepPrevious, c.keep) << c.setting;
    EXPECT_EQ(settings.healthSeconds, c.health) << c.setting;
  }
  std::string setting = "<Withdrawn>2.0.0</Withdrawn><WITHDRAWN></WITHDRAWN><withdrawn>1.9</withdrawn>";
  for (size_t i = 0; i < kMaxWithdrawn + 5; ++i) setting += "<Withdrawn>0." + std::to_string(i) + "</Withdrawn>";
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest("<Update><Setting>" + setting + "</Setting></Update>", doc));
  const std::vector<std::string> withdrawn = ReadSettings(doc).withdrawn;
  ASSERT_EQ(withdrawn.size(), kMaxWithdrawn);
  EXPECT_EQ(withdrawn[0], "2.0.0");
  EXPECT_EQ(withdrawn[1], "1.9");
}

// Mirrors: http or https URLs of the update directory, in order, each ending with "/"; a text
// that is no such URL is left out (the rest stay usable), and so is every one past the bound.
TEST(Manifest, MirrorsAreHttpUrlsInTheirOrder) {
  const struct {
    const char* text;
    const char* url;  // nullptr: a problem
  } cases[] = {{"https://m.example.net/app/", "https://m.example.net/app/"},
               {" http://127.0.0.1:8080/app\n", "http://127.0.0.1:8080/app/"},
               {"HTTPS://M.example.net", "HTTPS://M.example.net/"},
               {"ftp://m.example.net/app/", nullptr},
               {"file:///etc/", nullptr},
               {"https://", nullptr},
               {"/app/", nullptr},
               {"https://m.example.net/a b/", nullptr},
               {"https://m.example.net/a\\b/", nullptr},
               {"https://m.example.net/\x01/", nullptr},
               {"", nullptr}};
  for (const auto& c : cases) {
    const Expected<std::string> url = ParseMirrorUrl(c.text);
    EXPECT_EQ(url ? *url : std::string("(problem)"), c.url ? c.url : "(problem)") << c.text;
  }
  EXPECT_FALSE(ParseMirrorUrl("https://m.example.net/" + std::string(2100, 'a')));

  std::string setting = "<Mirror>https://one.example.net/</Mirror><mirror>not a url</mirror>"
                        "<MIRROR>http://two.example.net/app</MIRROR>";
  for (int i = 0; i < 40; ++i) setting += "<Mirror>https://m" + std::to_string(i) + ".example.net/</Mirror>";
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest("<Update><Setting>" + setting + "</Setting></Update>", doc));
  const std::vector<std::string> mirrors = ReadSettings(doc).mirrors;
  ASSERT_EQ(mirrors.size(), kMaxMirrors);
  EXPECT_EQ(mirrors[0], "https://one.example.net/");
  EXPECT_EQ(mirrors[1], "http://two.example.net/app/");
  EXPECT_EQ(mirrors[2], "https://m0.example.net/");
}

// A file of 4 GiB and more is listed whole: its size, its compressed copy's and its patch's.
TEST(Manifest, SizesPastThirtyTwoBitsAreReadWhole) {
  const std::string h(32, 'c');
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest("<Update><Files><File name='big' hash='" + h +
                               "' size='4294967297' zsize='4294967296'>"
                               "<Patch from='" + h + "' size='6000000000' hash='" + h + "'/>"
                               "</File></Files></Update>",
                           doc));
  const auto items = LoadManifestEntries(FindFilesElement(doc));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->size, 4294967297u);
  EXPECT_EQ(items[0]->zsize, 4294967296u);
  ASSERT_TRUE(items[0]->patches);
  EXPECT_EQ(items[0]->patches->list.at(0).size, 6000000000u);
  EXPECT_TRUE(UsesCompressedCopy(*items[0]));
  EXPECT_EQ(ChoosePatch(*items[0], h), 0);
}

TEST(Manifest, NamesMatchWithoutCaseAndTextIsTheFirstCharacterData) {
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(
      "<r><x>skip</x><Ab k='1' K='2' Name='n'>  v  <i/>w</Ab><aB>second</aB>"
      "<c><![CDATA[<cdata>]]>after</c><e><i>inner</i></e><empty/></r>",
      doc));
  const pugi::xml_node root = doc.child("r");
  const pugi::xml_node ab = ChildNoCase(root, "AB");
  EXPECT_STREQ(ab.name(), "Ab");  // the first of the two matches
  EXPECT_EQ(TextOf(ab), "  v  ");  // untrimmed
  EXPECT_STREQ(AttributeNoCase(ab, "k").value(), "1");
  EXPECT_STREQ(AttributeNoCase(ab, "NAME").value(), "n");
  EXPECT_TRUE(AttributeNoCase(ab, "missing").empty());
  EXPECT_EQ(TextOf(ChildNoCase(root, "C")), "<cdata>");
  EXPECT_EQ(TextOf(ChildNoCase(root, "e")), "");  // text of a grandchild is not its own
  EXPECT_EQ(TextOf(ChildNoCase(root, "empty")), "");
  EXPECT_TRUE(ChildNoCase(root, "A").empty());  // the whole name has to match
  EXPECT_EQ(TextOf(ChildNoCase(root, "absent")), "");
}

TEST(Manifest, LoadRefusesWhatIsNotWellFormed) {
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"error page",
       "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not "
       "Found</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n"},
      {"truncated", "<Update><Setting><MainVersion>1.0.3.0</MainVersion>"},
      {"no element", "just text"},
      {"only blanks", " \n"},
      {"unclosed attribute", "<Update a=\"1></Update>"},
      {"truncated inside an attribute", "<Update><Files><File name=\"bin/co"},
      {"deeply nested, never closed", [] {
         std::string body = "<Update>";
         for (int i = 0; i < 100000; ++i) body += "<a>";
         return body;
       }()},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    EXPECT_FALSE(LoadManifest(c.body, doc)) << c.what;
  }
}

TEST(Manifest, LoadDetectsTheEncoding) {
  const struct {
    const char* fixture;
    const char* mainVersion;
    const char* log;
  } cases[] = {
      {"manifest-utf16le.xml", "2.0.0.1", "更新说明 ü"},
      {"manifest-latin1.xml", "2.0.0.2", "Änderungen für Größe"},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    const std::string body = Fixture(c.fixture);
    ASSERT_FALSE(body.empty()) << c.fixture;
    ASSERT_TRUE(LoadManifest(body, doc)) << c.fixture;
    const ManifestSettings settings = ReadSettings(doc);
    EXPECT_EQ(settings.mainVersion, c.mainVersion) << c.fixture;
    EXPECT_EQ(settings.log, c.log) << c.fixture;
  }
}

TEST(Manifest, ReadSettingsTakesEveryValue) {
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(Fixture("manifest.xml"), doc));
  const ManifestSettings settings = ReadSettings(doc);
  EXPECT_EQ(settings.mainVersion, "1.0.3.0");
  EXPECT_EQ(settings.grayVersion, "1.0.4.0");
  EXPECT_EQ(settings.preVersion, "1.1.0.0");
  EXPECT_EQ(settings.grayMin, 40u);
  EXPECT_EQ(settings.grayMax, 50u);
  // A CDATA section keeps its line breaks and markup characters.
  EXPECT_EQ(settings.log, "修复了若干问题\n<b>新功能</b> & 改进\n最后一行");
}

TEST(Manifest, SelectVersion) {
  // Main 1.0.3.0, gray 1.0.4.0 for identifiers 41 to 49, pre-release 1.1.0.0.
  const std::string full =
      "<Update><Setting><MainVersion>1.0.3.0</MainVersion><GrayVersion>1.0.4.0</GrayVersion>"
      "<GrayMin>40</GrayMin><GrayMax>50</GrayMax><PreVersion>1.1.0.0</PreVersion></Setting>"
      "<Log>notes</Log></Update>";
  const struct {
    const char* what;
    std::string xml;
    const char* local;
    uint32_t grayId;
    bool marker;
    VersionKind kind;
    const char* version;
  } cases[] = {
      {"main", full, "1.0.2.7", 0, false, VersionKind::Main, "1.0.3.0"},
      {"gray inside the range", full, "1.0.2.7", 42, false, VersionKind::Gray, "1.0.4.0"},
      {"lower gray bound excluded", full, "1.0.2.7", 40, false, VersionKind::Main, "1.0.3.0"},
      {"upper gray bound excluded", full, "1.0.2.7", 50, false, VersionKind::Main, "1.0.3.0"},
      {"pre-release over gray", full, "1.0.2.7", 42, true, VersionKind::Pre, "1.1.0.0"},
      {"pre-release without marker", full, "1.0.5.0", 0, false, VersionKind::None, ""},
      {"pre-release with marker", full, "1.0.5.0", 0, true, VersionKind::Pre, "1.1.0.0"},
      {"gray not newer", full, "1.0.4.0", 42, false, VersionKind::None, ""},
      {"nothing newer, marker too", full, "1.1.0.0", 42, true, VersionKind::None, ""},
      {"main older", "<Update><Setting><MainVersion>1.0.2.9</MainVersion></Setting></Update>",
       "1.0.3.0", 0, false, VersionKind::None, ""},
      {"main equal", "<Update><Setting><MainVersion>1.0.3.0</MainVersion></Setting></Update>",
       "1.0.3.0", 0, false, VersionKind::None, ""},
      {"older pre-release leaves gray",
       "<Update><Setting><GrayVersion>1.0.4.0</GrayVersion><GrayMin>40</GrayMin>"
       "<GrayMax>50</GrayMax><PreVersion>1.0.0.0</PreVersion></Setting></Update>",
       "1.0.2.7", 42, true, VersionKind::Gray, "1.0.4.0"},
      {"GrayMax absent",
       "<Update><Setting><MainVersion>1.0.3.0</MainVersion><GrayVersion>1.0.4.0</GrayVersion>"
       "<GrayMin>40</GrayMin></Setting></Update>",
       "1.0.2.7", 42, false, VersionKind::Main, "1.0.3.0"},
      {"marker without PreVersion",
       "<Update><Setting><MainVersion>1.0.3.0</MainVersion></Setting></Update>", "1.0.2.7", 0,
       true, VersionKind::Main, "1.0.3.0"},
      {"lower-case names",
       "<update><setting><mainversion>1.0.3.0</mainversion><grayversion>1.0.4.0</grayversion>"
       "<graymin>40</graymin><graymax>50</graymax></setting></update>",
       "1.0.2.7", 42, false, VersionKind::Gray, "1.0.4.0"},
      {"root not Update",
       "<Manifest><Setting><MainVersion>1.0.3.0</MainVersion></Setting></Manifest>", "1.0.2.7",
       0, false, VersionKind::None, ""},
      {"Setting absent", "<Update><Log>x</Log></Update>", "0.0.0.0", 0, true, VersionKind::None,
       ""},
      {"absent versions below a negative local", "<Update/>", "-1", 0, true, VersionKind::None,
       ""},
      // Odd texts compare as the version rule reads them and are kept as written.
      {"main 1..2", "<Update><Setting><MainVersion>1..2</MainVersion></Setting></Update>", "1.0",
       0, false, VersionKind::Main, "1..2"},
      {"main a.b reads as 0.0",
       "<Update><Setting><MainVersion>a.b</MainVersion></Setting></Update>", "1.0", 0, false,
       VersionKind::None, ""},
      {"main beyond 32 bits",
       "<Update><Setting><MainVersion>99999999999</MainVersion></Setting></Update>", "1.0", 0,
       false, VersionKind::Main, "99999999999"},
      {"main empty against a negative local",
       "<Update><Setting><MainVersion></MainVersion></Setting></Update>", "-1", 0, false,
       VersionKind::None, ""},
      {"version kept as written",
       "<Update><Setting><MainVersion> 2.0b</MainVersion></Setting></Update>", "1.9", 0, false,
       VersionKind::Main, " 2.0b"},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    ASSERT_TRUE(LoadManifest(c.xml, doc)) << c.what;
    const VersionChoice choice = SelectVersion(ReadSettings(doc), c.local, c.grayId, c.marker);
    EXPECT_EQ(choice.kind, c.kind) << c.what;
    EXPECT_EQ(choice.version, c.version) << c.what;
    // The main version is compared, and logged, exactly when neither earlier rule applied.
    const bool earlier = c.kind == VersionKind::Pre || c.kind == VersionKind::Gray;
    EXPECT_EQ(choice.mainCompared, !earlier) << c.what;
  }
}

// A withdrawn installed version gets whatever its channel now names, older or newer, when the
// manifest's Withdrawn list is honoured (a signed manifest); the same manifest read with the
// list ignored (an unsigned one) offers nothing older.
TEST(Manifest, SelectVersionForAWithdrawnInstalledVersion) {
  // Main went back to 1.0; gray 1.1 for identifiers 41 to 49; pre-release 1.5; 2.0 and 1.8
  // withdrawn.
  const std::string all =
      "<Update><Setting><MainVersion>1.0</MainVersion><GrayVersion>1.1</GrayVersion>"
      "<GrayMin>40</GrayMin><GrayMax>50</GrayMax><PreVersion>1.5</PreVersion>"
      "<Withdrawn>2.0</Withdrawn><Withdrawn>1.8</Withdrawn></Setting></Update>";
  const std::string mainOnly = [](const std::string& main, const std::string& withdrawn) {
    return "<Update><Setting><MainVersion>" + main + "</MainVersion><Withdrawn>" + withdrawn +
           "</Withdrawn></Setting></Update>";
  }("1.0", "2.0");
  const auto h = WithdrawnRule::Honour;
  const auto i = WithdrawnRule::Ignore;
  const struct {
    const char* what;
    std::string xml;
    const char* local;
    uint32_t grayId;
    bool marker;
    WithdrawnRule rule;
    VersionKind kind;
    const char* version;
    bool downgrade;
  } cases[] = {
      {"main channel goes back", all, "2.0", 0, false, h, VersionKind::Main, "1.0", true},
      {"gray channel goes back", all, "2.0", 42, false, h, VersionKind::Gray, "1.1", true},
      {"pre channel goes back", all, "2.0", 42, true, h, VersionKind::Pre, "1.5", true},
      {"the second withdrawn version too", all, "1.8", 0, false, h, VersionKind::Main, "1.0",
       true},
      {"gray out of range is main", all, "2.0", 60, false, h, VersionKind::Main, "1.0", true},
      {"marker without PreVersion is main",
       "<Update><Setting><MainVersion>1.0</MainVersion><Withdrawn>2.0</Withdrawn></Setting>"
       "</Update>",
       "2.0", 0, true, h, VersionKind::Main, "1.0", true},
      // Unsigned: the list is not acted on, and nothing older is offered.
      {"ignored: nothing newer", all, "2.0", 42, true, i, VersionKind::None, "", false},
      {"ignored: an ordinary update still comes",
       "<Update><Setting><MainVersion>3.0</MainVersion><Withdrawn>2.0</Withdrawn></Setting>"
       "</Update>",
       "2.0", 0, false, i, VersionKind::Main, "3.0", false},
      // Another installed version is not affected by the list.
      {"not withdrawn: no older version", all, "1.9", 0, false, h, VersionKind::None, "", false},
      {"not withdrawn: ordinary choice", all, "0.9", 0, false, h, VersionKind::Main, "1.0",
       false},
      {"withdrawn text must match exactly", mainOnly, "2.0.0", 0, false, h, VersionKind::None, "",
       false},
      // The channel names the installed version itself (or one reading as it): nothing.
      {"channel still on it",
       "<Update><Setting><MainVersion>2.0</MainVersion><Withdrawn>2.0</Withdrawn></Setting>"
       "</Update>",
       "2.0", 0, false, h, VersionKind::None, "", false},
      {"channel on an equal-reading text",
       "<Update><Setting><MainVersion>2.0.0</MainVersion><Withdrawn>2.0</Withdrawn></Setting>"
       "</Update>",
       "2.0", 0, false, h, VersionKind::None, "", false},
      // Withdrawn and replaced by a newer one: an ordinary update, not a way back.
      {"channel moved forward",
       "<Update><Setting><MainVersion>2.1</MainVersion><Withdrawn>2.0</Withdrawn></Setting>"
       "</Update>",
       "2.0", 0, false, h, VersionKind::Main, "2.1", false},
      {"no channel version at all", "<Update><Setting><Withdrawn>2.0</Withdrawn></Setting></Update>",
       "2.0", 0, true, h, VersionKind::None, "", false},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    ASSERT_TRUE(LoadManifest(c.xml, doc)) << c.what;
    const VersionChoice choice =
        SelectVersion(ReadSettings(doc), c.local, c.grayId, c.marker, c.rule);
    EXPECT_EQ(choice.kind, c.kind) << c.what;
    EXPECT_EQ(choice.version, c.version) << c.what;
    EXPECT_EQ(choice.downgrade, c.downgrade) << c.what;
  }
}

TEST(Manifest, RootThatIsNotUpdateReadsAsAbsent) {
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(
      "<Manifest><Setting><MainVersion>1</MainVersion><GrayMin>4</GrayMin><GrayMax>9</GrayMax>"
      "</Setting><Log>x</Log><Files><File name='a'/></Files></Manifest>",
      doc));
  const ManifestSettings settings = ReadSettings(doc);
  EXPECT_EQ(settings.mainVersion, "");
  EXPECT_EQ(settings.log, "");
  EXPECT_EQ(settings.grayMin, 0u);
  EXPECT_EQ(settings.grayMax, 0u);
  EXPECT_TRUE(FindFilesElement(doc).empty());
  EXPECT_TRUE(LoadManifestEntries(FindFilesElement(doc)).empty());
}

// Which entries fetch their compressed copy: one with a zsize, and in a signed manifest (an
// entry with a sha256) only with the copy's own zsha256; never a link.
TEST(Manifest, ACompressedCopyIsUsedOnlyWithWhatItsManifestMustList) {
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(
      "<Update><Files>"
      "<File name='plain' hash='h' size='10'/>"
      "<File name='copy' hash='h' size='10' ZSIZE='4'/>"
      "<File name='signed' sha256='s' size='10' zsize='4' zsha256='ZS'/>"
      "<File name='signed, no zsha256' sha256='s' size='10' zsize='4'/>"
      "<File name='zsize 0' size='10' zsize='0'/>"
      "<File name='not a number' size='10' zsize='x4'/>"
      "<File name='link' link='plain' zsize='4'/>"
      "</Files></Update>",
      doc));
  const struct {
    uint64_t zsize;
    const char* zsha256;
    bool used;
  } expected[] = {{0, "", false}, {4, "", true}, {4, "ZS", true}, {4, "", false},
                  {0, "", false}, {0, "", false}, {4, "", false}};
  const auto items = LoadManifestEntries(FindFilesElement(doc));
  ASSERT_EQ(items.size(), std::size(expected));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i]->name);
    EXPECT_EQ(items[i]->zsize, expected[i].zsize);
    EXPECT_EQ(items[i]->zsha256, expected[i].zsha256);
    EXPECT_EQ(UsesCompressedCopy(*items[i]), expected[i].used);
  }
}

// Only File elements (in any letter case) are entries, in document order; elements of other
// names, text and comments between them are passed over, as what a newer publisher may add.
TEST(Manifest, LoadManifestEntriesTakesTheFileElementsInOrder) {
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(
      "<update>\n  <FILES>\n"
      "    <File name='bin/sub/core.dll' hash='0123456789ABCDEF0123456789abcdef' size='5000000000'/>\n"
      "    <Item name='not an entry' hash='h'/>\n"
      "    <FILE NAME='bin\\core.dll' Hash='h' SIZE=' 12'/>\n"
      "    <file name='core.dll' size='-1'/>\n"
      "    stray text<!-- a comment --><?pi x?>\n"
      "    <x name='bin/sub\\core.dll' size='7kB'/>\n"
      "    <File name='bin/sub\\core.dll' size='7kB' other='ignored'/>\n"
      "    <y/>\n"
      "    <File name='a b/c d.txt'><inner name='not me'/><File name='nor me'/></File>\n"
      "  </FILES>\n</update>",
      doc));
  const struct {
    const char* name;
    const char* dirPart;
    const char* hash;
    uint64_t size;
  } expected[] = {
      {"bin/sub/core.dll", "bin/sub", "0123456789ABCDEF0123456789abcdef", 5000000000u},
      {"bin\\core.dll", "bin", "h", 12},
      {"core.dll", "", "", UINT64_MAX},
      {"bin/sub\\core.dll", "bin", "", 7},  // a "/" is looked for before a "\"
      {"a b/c d.txt", "a b", "", 0},
  };
  EXPECT_EQ(CountEntries(FindFilesElement(doc)), std::size(expected));
  const auto items = LoadManifestEntries(FindFilesElement(doc));
  ASSERT_EQ(items.size(), std::size(expected));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]->name, expected[i].name) << i;
    EXPECT_EQ(items[i]->DirPart(), expected[i].dirPart) << i;
    EXPECT_EQ(items[i]->hash, expected[i].hash) << i;
    EXPECT_EQ(items[i]->size, expected[i].size) << i;
    // The progress counters are apart from the listed size; a row starts at it.
    EXPECT_EQ(items[i]->totalSize.load(), expected[i].size) << i;
    EXPECT_EQ(items[i]->downloaded.load(), 0u) << i;
  }
  // Each entry is its own object; the lists share them by pointer.
  EXPECT_NE(items[2].get(), items[4].get());

  // The Removed list by the same rule.
  ASSERT_TRUE(LoadManifest(
      "<Update><Removed><File name='a' hash='1'/><Item name='b'/>text<FILE name='c'/></Removed>"
      "</Update>",
      doc));
  const pugi::xml_node removed = ChildNoCase(ChildNoCase(doc, "Update"), "Removed");
  EXPECT_EQ(CountEntries(removed), 2u);
  const std::vector<RemovedItem> gone = LoadRemovedItems(removed);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].name, "a");
  EXPECT_EQ(gone[0].hash, "1");
  EXPECT_EQ(gone[1].name, "c");
  EXPECT_EQ(CountEntries(pugi::xml_node()), 0u);
}

// Large and deep manifests are read to the end without harm, and what they hold comes out
// whole: a name or hash far too long is refused by CheckEntry, not cut.
TEST(Manifest, LargeAndDeepManifestsAreReadWhole) {
  const std::string huge(16 << 20, 'h');
  auto manifest = [](const std::string& files, const std::string& log = "notes") {
    return "<Update><Setting><MainVersion>2.0</MainVersion></Setting><Log>" + log +
           "</Log><Files>" + files + "</Files></Update>";
  };
  const struct {
    const char* what;
    std::string body;
    size_t entries;
    size_t logSize;
    EntryProblem firstProblem;
  } cases[] = {
      {"100000 levels of nesting inside Files",
       manifest([] {
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += "<a>";
         for (int i = 0; i < 100000; ++i) deep += "</a>";
         return deep + "<File name='x' hash='h'/>";
       }()),
       1, 5, EntryProblem::None},
      {"a 16 MiB name", manifest("<File name='" + huge + "' hash='h'/>"), 1, 5,
       EntryProblem::NameTooLong},
      {"a 16 MiB hash", manifest("<File name='a' hash='" + huge + "'/>"), 1, 5,
       EntryProblem::HashTooLong},
      {"a 16 MiB log", manifest("<File name='a'/>", "<![CDATA[" + huge + "]]>"), 1, huge.size(),
       EntryProblem::None},
      {"100000 files", manifest([] {
         std::string files;
         for (int i = 0; i < 100000; ++i) files += "<File name='f" + std::to_string(i) + "'/>";
         return files;
       }()),
       100000, 5, EntryProblem::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pugi::xml_document doc;
    ASSERT_TRUE(LoadManifest(c.body, doc));
    const ManifestSettings settings = ReadSettings(doc);
    EXPECT_EQ(settings.mainVersion, "2.0");
    EXPECT_EQ(settings.log.size(), c.logSize);
    const auto items = LoadManifestEntries(FindFilesElement(doc));
    ASSERT_EQ(items.size(), c.entries);
    EXPECT_EQ(CheckEntry(*items[0]), c.firstProblem);
  }
}

TEST(Manifest, LoadFileItemsOfEmptyOrAbsentFiles) {
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest("<Update><Files>\n</Files></Update>", doc));
  EXPECT_TRUE(LoadManifestEntries(FindFilesElement(doc)).empty());
  EXPECT_TRUE(LoadManifestEntries(pugi::xml_node()).empty());
}

TEST(Manifest, CheckEntry) {
  const std::string cjk = "中";  // one UTF-16 unit, three UTF-8 bytes
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    std::string name;
    std::string hash;
    EntryProblem problem;
  } cases[] = {
      {"bin/core.dll", "0123456789abcdef0123456789ABCDEF", EntryProblem::None},
      {"core.dll", "", EntryProblem::None},
      {"a..b", "", EntryProblem::None},
      {".../x", "", EntryProblem::None},
      {"..a/b..", "", EntryProblem::None},
      {"./x", "", EntryProblem::None},
      {"a b/c d.txt", "", EntryProblem::None},
      {"/etc/passwd", "", EntryProblem::UnsafeName},
      {"\\etc\\passwd", "", EntryProblem::UnsafeName},
      {"..", "", EntryProblem::UnsafeName},
      {"../x", "", EntryProblem::UnsafeName},
      {"a/../b", "", EntryProblem::UnsafeName},
      {"a/..", "", EntryProblem::UnsafeName},
      {"..\\x", "", EntryProblem::UnsafeName},
      {"a\\..\\..\\b", "", EntryProblem::UnsafeName},
      {"a/..\\b", "", EntryProblem::UnsafeName},
      // No file at all: the local path would be the install directory or a directory in it.
      {"", "", EntryProblem::UnsafeName},
      {"bin/", "", EntryProblem::UnsafeName},
      {"bin\\", "", EntryProblem::UnsafeName},
      {".", "", EntryProblem::UnsafeName},
      {"bin/.", "", EntryProblem::UnsafeName},
      {".hidden", "", EntryProblem::None},
      // Lengths count UTF-16 units, not bytes.
      {std::string(259, 'a'), "", EntryProblem::None},
      {std::string(260, 'a'), "", EntryProblem::NameTooLong},
      {repeat(cjk, 259), "", EntryProblem::None},
      {repeat(cjk, 260), "", EntryProblem::NameTooLong},
      {repeat(emoji, 129) + "a", "", EntryProblem::None},
      {repeat(emoji, 130), "", EntryProblem::NameTooLong},
      {"a", std::string(32, 'f'), EntryProblem::None},
      {"a", std::string(33, 'f'), EntryProblem::HashTooLong},
      {"a", std::string(40, 'f'), EntryProblem::HashTooLong},
      // An unsafe name is reported as such even when it is also too long.
      {"../" + std::string(300, 'a'), std::string(40, 'f'), EntryProblem::UnsafeName},
  };
  for (const auto& c : cases) {
    ManifestEntry item;
    item.name = c.name;
    item.hash = c.hash;
    EXPECT_EQ(CheckEntry(item), c.problem) << '"' << c.name.substr(0, 40) << "\" (" << c.name.size()
                                           << " bytes), hash of " << c.hash.size();
  }
}

// Each offered version may have its own list, notes and removals; a version without them, and
// every version of a manifest without version attributes, takes the first one without.
TEST(Manifest, FindForVersionTakesTheVersionsOwnElementOrTheFirstWithout) {
  const std::string channels =
      "<Update><Setting><MainVersion>2.0</MainVersion><GrayVersion>2.1</GrayVersion>"
      "<PreVersion>3.0b</PreVersion></Setting>"
      "<Log>main notes</Log><Files><File name='main'/></Files><Removed><File name='gone'/></Removed>"
      "<Log version='2.1'>gray notes</Log><Files version='2.1'><File name='gray'/></Files>"
      "<Removed version='2.1'><File name='gray-gone'/></Removed>"
      "<log VERSION='3.0b'>pre notes</log><FILES Version='3.0b'><File name='pre'/></FILES>"
      "<Files><File name='second without'/></Files></Update>";
  const std::string versionsFirst =
      "<Update><Files version='2.1'><File name='gray'/></Files><Log version='2.1'>g</Log>"
      "<Files><File name='main'/></Files><Log>m</Log></Update>";
  const std::string old =
      "<Update><Log>one</Log><Log>two</Log><Files><File name='a'/></Files>"
      "<Files><File name='b'/></Files></Update>";
  const struct {
    const char* what;
    const std::string& xml;
    const char* version;
    const char* file;     // the first entry's name; "" when no Files element applies
    const char* notes;
    const char* removed;  // the first removal's name; "" when none
  } cases[] = {
      {"main takes the one without", channels, "2.0", "main", "main notes", "gone"},
      {"gray takes its own", channels, "2.1", "gray", "gray notes", "gray-gone"},
      {"names and attribute in any case", channels, "3.0b", "pre", "pre notes", "gone"},
      {"an unknown version takes the one without", channels, "1.0", "main", "main notes", "gone"},
      {"the attribute is matched exactly", channels, "2.1.0", "main", "main notes", "gone"},
      {"no version takes the one without", channels, "", "main", "main notes", "gone"},
      {"versioned elements first", versionsFirst, "2.0", "main", "m", ""},
      {"versioned elements first, gray", versionsFirst, "2.1", "gray", "g", ""},
      {"a manifest without versions: the first", old, "2.0", "a", "one", ""},
      {"no element without a version", "<Update><Files version='2.1'><File name='g'/></Files></Update>",
       "2.0", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pugi::xml_document doc;
    ASSERT_TRUE(LoadManifest(c.xml, doc));
    const auto files = LoadManifestEntries(FindForVersion(doc, "Files", c.version));
    EXPECT_EQ(files.empty() ? std::string() : files[0]->name, c.file);
    EXPECT_EQ(TextOf(FindForVersion(doc, "Log", c.version)), c.notes);
    const auto removed = LoadRemovedItems(FindForVersion(doc, "Removed", c.version));
    EXPECT_EQ(removed.empty() ? std::string() : removed[0].name, c.removed);
    // The publishing tool looks from the Update element: the same rule, the same node.
    EXPECT_EQ(FindForVersion(ChildNoCase(doc, schema::kUpdate), schema::kFiles, c.version),
              FindForVersion(doc, "Files", c.version));
  }
  // The old lookups are unchanged: the first Files and the first Log, whatever their version.
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(versionsFirst, doc));
  EXPECT_EQ(LoadManifestEntries(FindFilesElement(doc))[0]->name, "gray");
  EXPECT_EQ(ReadSettings(doc).log, "g");
}

TEST(Manifest, ModeAndLinkAttributesAndTheirRefusals) {
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(
      "<Update><Files>"
      "<File name='bin/app' hash='h' size='3' mode='755'/>"
      "<File name='lib/libfoo.so' LINK='libfoo.so.1'/>"
      "<File name='plain' hash='h'/>"
      "<File name='empty-link' link=''/>"
      "<File name='sticky' mode='1755'/>"
      "</Files></Update>",
      doc));
  const auto items = LoadManifestEntries(FindFilesElement(doc));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]->mode, 0755);
  EXPECT_FALSE(items[0]->isLink);
  EXPECT_TRUE(items[1]->isLink);
  EXPECT_EQ(items[1]->link, "libfoo.so.1");
  EXPECT_EQ(items[1]->mode, ManifestEntry::kNoMode);
  EXPECT_EQ(items[2]->mode, ManifestEntry::kNoMode);
  EXPECT_FALSE(items[2]->isLink);
  EXPECT_TRUE(items[3]->isLink);  // present, even empty: a link (refused below)
  EXPECT_EQ(items[4]->mode, ManifestEntry::kBadMode);

  const struct {
    const char* text;
    bool ok;
    int16_t mode;
  } modes[] = {
      {"755", true, 0755},   {"0644", true, 0644}, {"0", true, 0},
      {"777", true, 0777},   {"0000777", true, 0777}, {"600", true, 0600},
      {"00644", true, 0644},
      {"", false, 0},        {"1755", false, 0},   {"4755", false, 0},
      {"2755", false, 0},    {"01000", false, 0},  {"8", false, 0},
      {"75a", false, 0},     {" 755", false, 0},   {"755 ", false, 0},
      {"+755", false, 0},    {"-1", false, 0},     {"0x1ff", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE('"' + std::string(c.text) + '"');
    const Expected<uint16_t> mode = ParseMode(c.text);
    ASSERT_EQ(mode.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*mode, c.mode);
      // What the tool writes reads back as the same bits.
      EXPECT_EQ(ParseMode(FormatMode(*mode)).value_or(0xffff), c.mode);
    } else {
      EXPECT_EQ(mode.problem().what,
                "mode \"" + std::string(c.text) + "\" is not permission bits (octal, at most 777)");
    }
  }
  EXPECT_EQ(FormatMode(0755), "755");
  EXPECT_EQ(FormatMode(0644), "644");
  EXPECT_EQ(FormatMode(0), "0");
}

TEST(Manifest, LinkTargetsStayInsideTheInstallDirectory) {
  const struct {
    const char* name;
    const char* target;
    bool inside;
  } cases[] = {
      {"lib/libfoo.so", "libfoo.so.1", true},
      {"lib/libfoo.so", "./libfoo.so.1", true},
      {"lib/libfoo.so", "../lib/libfoo.so.1", true},
      {"lib/libfoo.so", "..", true},  // the install directory itself
      {"lib\\sub/x", "../../y", true},  // either separator in the name
      {"a/b/c/link", "../../../top", true},
      {"top", "dir", true},
      {"top", "dir/../other", true},
      {"top", "a/../../x", false},
      {"top", "../app/x", false},  // back in only when the directory has that name
      {"lib/libfoo.so", "../../etc/hostname", false},
      {"lib/libfoo.so", "/etc/hostname", false},
      {"lib/libfoo.so", "", false},
      {"lib/./libfoo.so", "../../x", false},  // "." is no directory
      {"lib//libfoo.so", "../../x", false},
      {"a/b/link", "../x/../../../y", false},
      {"top", "..\\x", true},  // a backslash is part of the target's name, not a separator
      {"../x", "y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkStaysInside(c.name, c.target), c.inside) << c.name << " -> " << c.target;
  }
}

// Two links each harmless alone leave the install directory together, when one's target
// passes through the other and climbs from wherever that one leads. Passing through without
// climbing afterwards only descends, and stays.
TEST(Manifest, ALinkMayNotClimbThroughAnotherLinkOfTheRelease) {
  const struct {
    std::vector<std::string> links;  // the release's link entries, as written
    std::string name;
    std::string target;
    bool through;
  } cases[] = {
      {{"a/b/up", "esc"}, "esc", "a/b/up/../outside/secret", true},
      {{"top", "e/x"}, "e/x", "../top/../outside/secret", true},
      {{"a\\b\\up", "esc"}, "esc", "a/./b//up/../x", true},  // names read as every name is
      {{"a/b/up", "esc"}, "esc", "a/b/up/..", true},           // climbing last, too
      {{"a/b/up", "esc"}, "esc", "a/b/up/c/d/../../x", true},  // any ".." after it
      {{"lib/current", "bin/tool"}, "bin/tool", "../lib/current/tool", false},  // only descends
      {{"top", "e/x"}, "e/x", "../top/x", false},
      {{"a/b/up", "esc"}, "esc", "a/b/up", false},          // ending at a link is harmless
      {{"a/b/up", "esc"}, "esc", "a/b/up/", false},
      {{"a/b/up", "esc"}, "esc", "a/b/upper/x", false},
      {{"a/b/up", "esc"}, "esc", "a/b/../b/x", false},
      {{"a/b/up", "a/b/esc"}, "a/b/esc", "up", false},
      {{"esc"}, "esc", "a/b/up/../x", false},  // up is no link of this release
      {{}, "esc", "x/../y", false},
  };
  for (const auto& c : cases) {
    std::unordered_set<std::string> links;
    for (const std::string& link : c.links) links.insert(PlainName(link));
    EXPECT_EQ(LinkClimbsThroughLink(c.name, c.target, links), c.through)
        << c.name << " -> " << c.target;
  }
}

TEST(Manifest, CheckEntryKindRefusesInstallationFilesBadModesAndLinksOut) {
  const struct {
    std::string name;
    int16_t mode;
    bool isLink;
    std::string link;
    EntryRefusal refusal;
  } cases[] = {
      {"bin/app", 0755, false, "", EntryRefusal::None},
      {"lib/libfoo.so", ManifestEntry::kNoMode, true, "libfoo.so.1", EntryRefusal::None},
      {"version.ini", ManifestEntry::kNoMode, false, "", EntryRefusal::InstallationFile},
      {"preupdate.txt", ManifestEntry::kNoMode, false, "", EntryRefusal::InstallationFile},
      {"./version.ini", ManifestEntry::kNoMode, false, "", EntryRefusal::InstallationFile},
      {".\\preupdate.txt", ManifestEntry::kNoMode, false, "", EntryRefusal::InstallationFile},
      {"Version.INI", ManifestEntry::kNoMode, false, "", EntryRefusal::InstallationFile},
      {"PREUPDATE.TXT", 0644, false, "", EntryRefusal::InstallationFile},
      {"version.ini", ManifestEntry::kNoMode, true, "x", EntryRefusal::InstallationFile},
      {"conf/version.ini", ManifestEntry::kNoMode, false, "", EntryRefusal::None},
      {"version.ini.txt", ManifestEntry::kNoMode, false, "", EntryRefusal::None},
      {".velquin-update/previous/files/bin/app", ManifestEntry::kNoMode, false, "",
       EntryRefusal::InstallationFile},
      {"./.VELQUIN-UPDATE\\withheld", ManifestEntry::kNoMode, false, "", EntryRefusal::InstallationFile},
      {".velquin-update", ManifestEntry::kNoMode, true, "bin", EntryRefusal::InstallationFile},
      {"lib/.velquin-update/x", ManifestEntry::kNoMode, false, "", EntryRefusal::None},
      {".velquin-update.d/x", ManifestEntry::kNoMode, false, "", EntryRefusal::None},
      {"preupdate.txt/x", ManifestEntry::kNoMode, false, "", EntryRefusal::None},
      {"bin/app", ManifestEntry::kBadMode, false, "", EntryRefusal::BadMode},
      {"lib/libfoo.so", ManifestEntry::kNoMode, true, "/etc/hostname", EntryRefusal::BadLink},
      {"lib/libfoo.so", ManifestEntry::kNoMode, true, "../../x", EntryRefusal::BadLink},
      {"lib/libfoo.so", ManifestEntry::kNoMode, true, "", EntryRefusal::BadLink},
      // A file entry's link field means nothing.
      {"bin/app", ManifestEntry::kNoMode, false, "/etc/hostname", EntryRefusal::None},
      // The installation's key may be replaced by a file (its content is checked when it
      // arrives), never by a link, in any spelling that reaches it.
      {"update-key.pub", ManifestEntry::kNoMode, false, "", EntryRefusal::None},
      {"update-key.pub", ManifestEntry::kNoMode, true, "a.txt", EntryRefusal::KeyLink},
      {"./Update-Key.PUB", ManifestEntry::kNoMode, true, "a.txt", EntryRefusal::KeyLink},
      {".\\update-key.pub", ManifestEntry::kNoMode, true, "a.txt", EntryRefusal::KeyLink},
      {"conf/update-key.pub", ManifestEntry::kNoMode, true, "../a.txt", EntryRefusal::None},
  };
  for (const auto& c : cases) {
    ManifestEntry item;
    item.name = c.name;
    item.mode = c.mode;
    item.isLink = c.isLink;
    item.link = c.link;
    EXPECT_EQ(CheckEntryKind(item), c.refusal) << c.name << " -> " << c.link;
    EXPECT_STRNE(DescribeRefusal(CheckEntryKind(item)), "");
  }
}

TEST(Manifest, IsKeyFileNamesTheKeyAtTheTopInEverySpelling) {
  for (const char* name : {"update-key.pub", "./update-key.pub", ".\\UPDATE-KEY.PUB", "Update-Key.pub",
                           ".//update-key.pub"}) {
    EXPECT_TRUE(IsKeyFile(name)) << name;
  }
  for (const char* name : {"conf/update-key.pub", "update-key.pub.bak", "update-key.pub/x",
                           "update-key", "", "../update-key.pub"}) {
    EXPECT_FALSE(IsKeyFile(name)) << name;
  }
}

TEST(Manifest, LoadRemovedItemsTakesTheFileElementsInOrder) {
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(
      "<Update><removed>\n  <File NAME='plugins/old.so' Hash='0123456789abcdef0123456789abcdef'/>\n"
      "  text\n  <Other name='b'/><File/></removed></Update>",
      doc));
  const auto items = LoadRemovedItems(FindForVersion(doc, "Removed", "2.0"));
  ASSERT_EQ(items.size(), 2u);  // Other is no entry
  EXPECT_EQ(items[0].name, "plugins/old.so");
  EXPECT_EQ(items[0].hash, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(items[1].name, "");
  EXPECT_TRUE(LoadRemovedItems(pugi::xml_node()).empty());
}

}  // namespace
}  // namespace velquin

namespace velquin {
namespace {

// Patch children: the well-formed ones are kept in lower case, the malformed ones passed over
// (as an updater without patches passes over all of them), and the one chosen for an
// installed MD5 is the first whose from matches it in any case; a signed entry takes only a
// patch with a sha256; a link or an entry without size takes none.
TEST(Manifest, PatchesAreReadAndChosenByTheInstalledFilesMd5) {
  const std::string a(32, 'a'), b(32, 'b'), h(32, 'c'), s(64, 'd');
  pugi::xml_document doc;
  ASSERT_TRUE(LoadManifest(
      "<Update><Files>"
      "<File name='f' hash='h' size='10'>"
      "<Patch from='" + std::string(32, 'A') + "' size='4' hash='" + std::string(32, 'C') + "'/>"
      "<PATCH FROM='" + b + "' SIZE='5' HASH='" + h + "' sha256='" + s + "'/>"
      "<Patch from='" + a.substr(1) + "' size='4' hash='" + h + "'/>"
      "<Patch from='" + a + "' size='0' hash='" + h + "'/>"
      "<Patch from='" + a + "' size='4' hash='xyz'/>"
      "<Patch from='" + std::string(31, 'a') + "g' size='4' hash='" + h + "'/>"
      "<Patch from='" + a + "' size='4' hash='" + h + "' sha256='short'/>"
      "<Other from='" + a + "' size='4' hash='" + h + "'/>"
      "</File>"
      "<File name='signed' sha256='" + s + "' size='10'>"
      "<Patch from='" + a + "' size='4' hash='" + h + "'/>"
      "<Patch from='" + b + "' size='4' hash='" + h + "' sha256='" + s + "'/></File>"
      "<File name='no size' hash='h'><Patch from='" + a + "' size='4' hash='" + h + "'/></File>"
      "<File name='link' link='f' size='10'><Patch from='" + a + "' size='4' hash='" + h + "'/></File>"
      "<File name='none' size='10'><Other/></File>"
      "</Files></Update>",
      doc));
  const auto items = LoadManifestEntries(FindFilesElement(doc));
  ASSERT_EQ(items.size(), 5u);
  ASSERT_TRUE(items[0]->patches);
  const auto& list = items[0]->patches->list;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].from, a);
  EXPECT_EQ(list[0].hash, h);
  EXPECT_EQ(list[0].size, 4u);
  EXPECT_EQ(list[1].sha256, s);
  EXPECT_FALSE(items[4]->patches) << "an entry without patches holds none";
  const struct {
    size_t item;
    std::string installed;
    int chosen;
  } cases[] = {
      {0, std::string(32, 'A'), 0}, {0, b, 1}, {0, h, -1}, {0, "", -1},
      {1, a, -1}, {1, std::string(32, 'B'), 1},
      {2, a, -1}, {3, a, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(items[c.item]->name + " " + c.installed);
    EXPECT_EQ(ChoosePatch(*items[c.item], c.installed), c.chosen);
  }
  EXPECT_EQ(PatchName("bin/f", list[0]), "bin/f." + a + ".zpatch");
}

}  // namespace
}  // namespace velquin
