// The previous version's record: what it says is read back exactly, a last line cut short (a
// kill while it was appended) announces nothing, and anything that is not a record of this
// form, or names what a manifest entry may not, is no record at all.
#include <gtest/gtest.h>

#include <string>

#include "update/PreviousVersion.h"

namespace velquin {
namespace {

TEST(PreviousRecord, ReadsBackWhatItWroteAndRefusesTheRest) {
  PreviousRecord written;
  written.installation = "/opt/app dir";
  written.from = "1.0";
  written.to = "2.0";
  written.kept = {"bin/app", "lib/a%b.so", "new\nline"};
  written.added = {"extra/x.txt"};
  const std::string text = FormatPreviousRecord(written);
  std::string why;
  const std::optional<PreviousRecord> read = ParsePreviousRecord(text, why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->installation, written.installation);
  EXPECT_EQ(read->from, "1.0");
  EXPECT_EQ(read->to, "2.0");
  EXPECT_EQ(read->kept, written.kept);
  EXPECT_EQ(read->added, written.added);

  // Appended lines: the last "to" counts, and a line cut short is not read.
  const std::optional<PreviousRecord> appended =
      ParsePreviousRecord(text + "to 2.1\nkept late\nkept cut", why);
  ASSERT_TRUE(appended) << why;
  EXPECT_EQ(appended->to, "2.1");
  EXPECT_EQ(appended->kept.back(), "late");

  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"another header", "velquin-update previous 2\ninstallation /a\nfrom 1.0\n"},
      {"no version", "velquin-update previous 1\ninstallation /a\n"},
      {"from before installation", "velquin-update previous 1\nfrom 1.0\ninstallation /a\n"},
      {"a name leaving the installation", "velquin-update previous 1\ninstallation /a\nfrom 1.0\nkept ../x\n"},
      {"an absolute name", "velquin-update previous 1\ninstallation /a\nfrom 1.0\nadded /etc/passwd\n"},
      {"version.ini", "velquin-update previous 1\ninstallation /a\nfrom 1.0\nkept version.ini\n"},
      {"the updater's folder", "velquin-update previous 1\ninstallation /a\nfrom 1.0\nkept .velquin-update/x\n"},
      {"a version with a slash", "velquin-update previous 1\ninstallation /a\nfrom 1/0\n"},
      {"an unknown line", "velquin-update previous 1\ninstallation /a\nfrom 1.0\nmove a\n"},
      {"a bad escape", "velquin-update previous 1\ninstallation /a\nfrom 1.0\nkept a%G1\n"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(ParsePreviousRecord(c.text, why)) << c.what;
  }
}

}  // namespace
}  // namespace velquin
