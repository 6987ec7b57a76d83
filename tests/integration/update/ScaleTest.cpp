// The session at scale and with entries that collide: many files under a small open-files
// limit, a limit too small to work with, and manifests whose entries would share a file.
#include <sys/resource.h>

#include "SessionFixture.h"
#include "support/Digest.h"

namespace velquin {
namespace {

// Sets the soft open-files limit for the life of the object; the soft limit can always be
// put back, whoever runs the test.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &m_saved);
    struct rlimit lowered = m_saved;
    lowered.rlim_cur = soft;
    m_ok = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftFileLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
  bool Ok() const { return m_ok; }

 private:
  struct rlimit m_saved {};
  bool m_ok = false;
};

std::vector<std::string> TempFilesUnder(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".bak") found.push_back(e.path().string());
  }
  return found;
}

class ScaleTest : public SessionFixture {};

TEST_F(ScaleTest, ManyMoreFilesThanTheOpenFilesLimitAllInstall) {
  // Far more files than descriptors: each temporary file may only be open while its own
  // transfer runs.
  constexpr int kFiles = 600;
  std::vector<ServedFile> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
                     "content of file " + std::to_string(i) + std::string(i % 300, 'x')});
  }
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  Publish("2.0", files);
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  {
    SoftFileLimit limit(96);
    ASSERT_TRUE(limit.Ok());
    Button(R::id::u_btn_start)->Click();
    ASSERT_TRUE(PumpUntil([&] { return Closed() || !m_boxes.empty(); }, 60s));
  }
  EXPECT_TRUE(m_boxes.empty()) << m_boxes.size() << " boxes, first: " << m_boxes.front();
  EXPECT_TRUE(Closed());
  for (const auto& f : files) ASSERT_EQ(ReadFile(m_install + f.name), f.bytes) << f.name;
  EXPECT_EQ(TempFilesUnder(m_install), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=2.0\n");
}

TEST_F(ScaleTest, TooLowAnOpenFilesLimitIsSaidOnceAndNothingChanges) {
  WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
  WriteFile(m_install + "a.txt", "old a");
  Publish("2.0", {{"a.txt", "new a"}, {"b.txt", "new b"}});
  Start(SiteUrl());
  ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
  {
    SoftFileLimit limit(40);
    ASSERT_TRUE(limit.Ok());
    Button(R::id::u_btn_start)->Click();
    ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); }));
    m_env->Pump();
  }
  EXPECT_EQ(m_boxes, std::vector<std::string>{"可同时打开的文件数上限太低(40)"});
  EXPECT_EQ(ReadFile(m_install + "a.txt"), "old a");
  EXPECT_FALSE(fs::exists(m_install + "b.txt"));
  EXPECT_EQ(ReadFile(m_install + "version.ini"), "[Version]\nversion=1.0\n");
  EXPECT_EQ(m_dlg->GetController().GetRemainingCount(), 0);
}

TEST_F(ScaleTest, EntriesThatWouldShareAFileNeverMixTheirBytes) {
  const std::string bigA(400000, 'a');
  const std::string bigB(400000, 'b');
  const struct {
    std::string name;
    std::vector<ServedFile> files;
    // What each name holds afterwards, and how many entries were refused.
    std::vector<std::pair<std::string, std::string>> expected;
    size_t refused;
  } cases[] = {
      {"SameNameSameContent",
       {{"same.bin", bigA}, {"same.bin", bigA}},
       {{"same.bin", bigA}},
       0},
      // The hashes are digests, so letter case does not make them differ.
      {"SameContentHashInOtherLetterCase",
       {{"case.bin", bigA}, {"case.bin", bigA, test::UpperCase(test::Md5HexOfBytes(bigA))}},
       {{"case.bin", bigA}},
       0},
      {"SameNameOtherContent",
       {{"dup.bin", bigA}, {"dup.bin", bigB, test::Md5HexOfBytes(bigB), false}},
       {{"dup.bin", bigA}},
       1},
      {"SameFileByOtherSeparator",
       {{"dir/x.bin", bigA}, {"dir\\x.bin", bigB, test::Md5HexOfBytes(bigB), false}},
       {{"dir/x.bin", bigA}},
       1},
      // "t.bin" is downloaded through "t.bin.bak", which is also a file of its own here.
      {"NameOfAnotherEntrysTemporaryFile",
       {{"t.bin", bigA}, {"t.bin.bak", bigB}},
       {{"t.bin", bigA}},
       1},
      {"TemporaryFileOfAnEarlierEntry",
       {{"u.bin.bak", bigB}, {"u.bin", bigA}},
       {{"u.bin.bak", bigB}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_boxes.clear();
    fs::remove_all(m_install);
    fs::create_directories(m_install);
    WriteFile(m_install + "run.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(m_install + "run.sh", fs::perms::owner_all);
    WriteFile(m_install + "version.ini", "[Version]\nversion=1.0\n");
    Publish("2.0", c.files);
    Start(SiteUrl());
    ASSERT_TRUE(PumpUntil([&] { return Offered(); }));
    Button(R::id::u_btn_start)->Click();
    ASSERT_TRUE(PumpUntil([&] {
      return Closed() || (m_dlg->GetController().GetErrorCount() >= static_cast<int>(c.refused) &&
                          m_dlg->GetController().IsWorkerDone() &&
                          m_dlg->GetController().GetRemainingCount() == static_cast<int>(c.refused));
    }));
    m_env->Pump();
    if (!Closed()) {
      EXPECT_EQ(m_dlg->GetController().GetErrorCount(), static_cast<int>(c.refused));
    }
    // One box at a time shows the refusals; the rest go to the log.
    EXPECT_EQ(m_boxes.empty(), c.refused == 0);
    EXPECT_LE(m_boxes.size(), c.refused);
    EXPECT_EQ(Closed(), c.refused == 0);
    for (const auto& [name, bytes] : c.expected) {
      // Compared by digest: a failure should not print 400 KB.
      EXPECT_EQ(test::Md5HexOfFile(m_install + name), test::Md5HexOfBytes(bytes)) << name;
    }
    if (c.refused > 0) {
      // Only the expected files arrived; nothing half-written stays behind.
      for (const auto& e : fs::recursive_directory_iterator(m_install)) {
        if (!e.is_regular_file()) continue;
        const std::string name = fs::relative(e.path(), m_install).string();
        const bool listed = std::any_of(c.expected.begin(), c.expected.end(),
                                        [&](const auto& p) { return p.first == name; });
        // The updater's own folder keeps the files the update replaced.
        EXPECT_TRUE(listed || name == "run.sh" || name == "version.ini" ||
                    name.starts_with(".velquin-update/"))
            << name;
      }
    }
    m_dlg.reset();
  }
}

}  // namespace
}  // namespace velquin
