// The record of a download kept for the next run: what is read as one, what is refused, and
// which bytes of a kept partial are trusted.
#include "update/PartialDownload.h"

#include <gtest/gtest.h>

#include <string>

namespace velquin {
namespace {

PartialRecord Sample() {
  return {"bin/app", "0123456789abcdef0123456789abcdef", "", 300000, "\"5f-493e0\"",
          "f256e004-5c22", 120000};
}

TEST(PartialRecordTest, WrittenAndReadBackAlike) {
  const PartialRecord written = Sample();
  const std::optional<PartialRecord> read = ParsePartialRecord(FormatPartialRecord(written));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, written.name);
  EXPECT_EQ(read->md5, written.md5);
  EXPECT_EQ(read->sha256, "");
  EXPECT_EQ(read->size, 300000u);
  EXPECT_EQ(read->validator, written.validator);
  EXPECT_EQ(read->boot, written.boot);
  EXPECT_EQ(read->synced, 120000u);
  // A file of 4 GiB and more is kept and continued like any other: its sizes go whole.
  for (const uint64_t size : {uint64_t{4294967296}, uint64_t{5000000000}, UINT64_MAX}) {
    PartialRecord big = Sample();
    big.size = size;
    big.synced = size - 1;
    const std::optional<PartialRecord> back = ParsePartialRecord(FormatPartialRecord(big));
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(back->size, size);
    EXPECT_EQ(back->synced, size - 1);
  }
}

TEST(PartialRecordTest, WhatIsNoRecordIsRefused) {
  const std::string good = FormatPartialRecord(Sample());
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"Empty", ""},
      {"OtherFirstLine", with("velquin partial download 1", "velquin partial download 2")},
      {"NoFinalLineBreak", good.substr(0, good.size() - 1)},
      {"FieldMissing", with("boot f256e004-5c22\n", "")},
      {"FieldsSwapped", with("md5 0123456789abcdef0123456789abcdef\nsha256 \n",
                             "sha256 \nmd5 0123456789abcdef0123456789abcdef\n")},
      {"LineAfterTheLast", good + "extra 1\n"},
      {"KeyRunsOn", with("\nsize ", "\nsizes ")},
      {"SizeNotANumber", with("size 300000", "size 3e5")},
      {"SizeNegative", with("size 300000", "size -1")},
      {"SizeBeyond64Bits", with("size 300000", "size 18446744073709551616")},
      {"SyncedBeyond64Bits", with("synced 120000", "synced 99999999999999999999")},
      {"SizeWithASign", with("size 300000", "size +300000")},
      {"NoName", with("name bin/app", "name ")},
      {"NoValidator", with("validator \"5f-493e0\"", "validator ")},
      {"TooLong", good + std::string(kMostRecordBytes, '\n')},
      {"CarriageReturns", with("\nmd5", "\r\nmd5")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParsePartialRecord(c.text)) << c.name;
  }
}

TEST(PartialRecordTest, AFieldWithALineBreakIsNotWritten) {
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    PartialRecord record = Sample();
    record.validator = bad;
    EXPECT_EQ(FormatPartialRecord(record), "");
    record = Sample();
    record.name = bad;
    EXPECT_EQ(FormatPartialRecord(record), "");
  }
}

TEST(PartialRecordTest, MatchesOnlyTheSameEntryWithADigest) {
  tagFileItem entry;
  entry.name = "bin/app";
  entry.hash = "0123456789ABCDEF0123456789ABCDEF";  // listed in upper case
  EXPECT_TRUE(RecordMatches(Sample(), entry, 300000));
  EXPECT_FALSE(RecordMatches(Sample(), entry, 300001));
  entry.sha256 = "aa";
  EXPECT_FALSE(RecordMatches(Sample(), entry, 300000));
  entry.sha256.clear();
  entry.name = "bin\\app";  // the same file, another listing
  EXPECT_FALSE(RecordMatches(Sample(), entry, 300000));
  entry.name = "bin/app";
  entry.hash = "fedcba9876543210fedcba9876543210";
  EXPECT_FALSE(RecordMatches(Sample(), entry, 300000));
  entry.hash.clear();  // no digest: never kept, never continued
  PartialRecord noDigest = Sample();
  noDigest.md5.clear();
  EXPECT_FALSE(RecordMatches(noDigest, entry, 300000));
}

TEST(PartialRecordTest, TrustsEveryByteOfThisBootAndOnlySyncedOnesAfterARestart) {
  const PartialRecord record = Sample();  // synced 120000
  EXPECT_EQ(TrustedBytes(record, 150000, record.boot), 150000u);
  EXPECT_EQ(TrustedBytes(record, 150000, "another"), 120000u);
  EXPECT_EQ(TrustedBytes(record, 100000, "another"), 100000u);
  EXPECT_EQ(TrustedBytes(record, 150000, ""), 120000u) << "an unknown boot is another";
}

}  // namespace
}  // namespace velquin
