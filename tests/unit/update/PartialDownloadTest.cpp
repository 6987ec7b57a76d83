// The record of a download kept for the next run: what is read as one, what is refused, and
// which bytes of a kept partial are trusted.
#include "update/PartialDownload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/Md5.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "update/DigestWorker.h"
#include "update/FileLocations.h"

namespace velquin {
namespace {

// The baseline the record tests start from, with only an MD5 listed and fewer bytes synced
// (120000) than the whole size (300000). The table of refused records edits these values as text,
// so a value changed here has to change there too.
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
    // Sizes cut to 32 bits would show here: 4294967296 would come back as 0 and 5000000000 as
    // 705032704. A synced count one below the size keeps the two fields distinguishable, so
    // swapping them fails as well.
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
  // Replaces the first occurrence of `from`, which must be in the good record: find() would
  // otherwise give npos and replace() would throw. A leading line break in `from`, as in "\nsize
  // ", ties the match to the start of a line.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each row is the good record with one alteration, so a row that parses points at the rule that
  // let it through. 18446744073709551616 is UINT64_MAX + 1, the smallest number that no longer
  // fits.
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
  // The length 3 is needed for the last string: built from the literal alone it would end at the
  // NUL and be a plain "a".
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    PartialRecord record = Sample();
    record.validator = bad;
    EXPECT_EQ(FormatPartialRecord(record), "");
    // Starts from a fresh sample so that the name is the only bad field.
    record = Sample();
    record.name = bad;
    EXPECT_EQ(FormatPartialRecord(record), "");
  }
}

TEST(PartialRecordTest, MatchesOnlyTheSameEntryWithADigest) {
  ManifestEntry entry;
  entry.name = "bin/app";
  entry.hash = "0123456789ABCDEF0123456789ABCDEF";  // listed in upper case
  EXPECT_TRUE(RecordMatches(Sample(), entry, 300000));
  EXPECT_FALSE(RecordMatches(Sample(), entry, 300001));
  // The MD5 still agrees, but the entry now lists a SHA-256 the record does not have, and that
  // alone ends the match.
  entry.sha256 = "aa";
  EXPECT_FALSE(RecordMatches(Sample(), entry, 300000));
  entry.sha256.clear();
  entry.name = "bin\\app";  // the same file, another listing
  EXPECT_FALSE(RecordMatches(Sample(), entry, 300000));
  // The name is put back first, so only the MD5 differs.
  entry.name = "bin/app";
  entry.hash = "fedcba9876543210fedcba9876543210";
  EXPECT_FALSE(RecordMatches(Sample(), entry, 300000));
  entry.hash.clear();  // no digest: never kept, never continued
  // Both digests are empty here and so compare equal; the answer must still be no, as nothing
  // could check the finished file.
  PartialRecord noDigest = Sample();
  noDigest.md5.clear();
  EXPECT_FALSE(RecordMatches(noDigest, entry, 300000));
}

// Within one boot the length on disk counts, synced or not: 150000. After a restart it is the
// smaller of that length and the synced count: 120000 of 150000, but 100000 when the file is
// shorter than the record says.
TEST(PartialRecordTest, TrustsEveryByteOfThisBootAndOnlySyncedOnesAfterARestart) {
  const PartialRecord record = Sample();  // synced 120000
  EXPECT_EQ(TrustedBytes(record, 150000, record.boot), 150000u);
  EXPECT_EQ(TrustedBytes(record, 150000, "another"), 120000u);
  EXPECT_EQ(TrustedBytes(record, 100000, "another"), 100000u);
  EXPECT_EQ(TrustedBytes(record, 150000, ""), 120000u) << "an unknown boot is another";
}

// One download's kept state: a kept partial of the same entry is taken over (its bytes hashed
// into the new digest), continued only while it is the very file taken over, and one of
// another entry goes with its record.
bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  const FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.Valid() && WriteAll(fd.Get(), bytes);
}

TEST(PartialDownloadTest, AKeptPartialIsTakenOverOnlyWhileItIsTheSameFile) {
  char pattern[] = "/tmp/velquin-partial-XXXXXX";
  // mkdtemp fills in the X's in place, so `root` is copied only after it.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const FileDescriptor dir(open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  const std::string whole(3000, 'w');
  const std::string kept = whole.substr(0, 1000);
  const auto md5 = [](const std::string& bytes) {
    Md5 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.HexDigest();
  };
  ManifestEntry entry;
  entry.name = "f.bin";
  entry.hash = md5(whole);
  const std::string temp = FileLocations::TempPath("f.bin");
  const std::string record = FileLocations::RecordPath("f.bin");
  // Leaves a partial and its record as an earlier run of this same boot would, with every byte
  // synced. `listedMd5` decides whether the record fits the entry.
  const auto keep = [&](const std::string& bytes, const std::string& listedMd5) {
    ASSERT_TRUE(WriteFileBytes(root + "/" + temp, bytes));
    ASSERT_TRUE(WritePartialRecord(
        dir.Get(), record,
        {"f.bin", listedMd5, "", whole.size(), "\"v1\"", BootId(), bytes.size()}));
  };
  DigestWorker digester;
  {
    keep(kept, entry.hash);
    PartialDownload partial;
    std::optional<PartialDownload::Continued> continued =
        partial.TakeOver(dir.Get(), "f.bin", entry, whole.size(), digester,
                                 DigestWorker::Digests::Md5, nullptr);
    ASSERT_TRUE(continued);
    EXPECT_EQ(continued->bytes, kept.size());
    EXPECT_EQ(continued->validator, "\"v1\"");
    EXPECT_EQ(partial.ContinueAt(), kept.size());
    digester.Finish(continued->job);
    // The MD5 of the 1000 kept bytes, not of the whole 3000: the job was fed what was on disk and
    // nothing else.
    EXPECT_EQ(continued->job->Wait(), md5(kept));
    // The very file: opened to append to.
    Expected<FileDescriptor> reopened = partial.ReopenKept(dir.Get(), temp, 0644);
    ASSERT_TRUE(reopened) << reopened.problem().what;
    // Seeking by 0 only reports the position: 1000, so the next write follows the kept bytes.
    EXPECT_EQ(lseek(reopened->Get(), 0, SEEK_CUR), static_cast<off_t>(kept.size()));
    // Another file under its name, even of the same bytes, is not continued.
    ASSERT_EQ(unlinkat(dir.Get(), temp.c_str(), 0), 0);
    // The name was unlinked first because O_TRUNC on an existing file would keep its inode, and it
    // would still be the same file.
    ASSERT_TRUE(WriteFileBytes(root + "/" + temp, kept));
    Expected<FileDescriptor> other = partial.ReopenKept(dir.Get(), temp, 0644);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.problem().error, ESTALE);
  }
  {
    // Kept for another entry (the listed MD5 changed): removed with its record.
    keep(kept, md5("another release"));
    PartialDownload partial;
    // Name and size agree with the record; the MD5 alone makes it another entry's.
    EXPECT_FALSE(partial.TakeOver(dir.Get(), "f.bin", entry, whole.size(), digester,
                                 DigestWorker::Digests::Md5, nullptr));
    EXPECT_EQ(partial.ContinueAt(), 0u);
    EXPECT_FALSE(std::filesystem::exists(root + "/" + temp));
    EXPECT_FALSE(std::filesystem::exists(root + "/" + record));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velquin
