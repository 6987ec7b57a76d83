// What must hold after any fault during an update: every installed file holds its old bytes or
// the new bytes the manifest lists, nothing outside the install directory is created or changed,
// version.ini is the old file or the new one, whole. A snapshot is taken before the fault and
// compared after it. Also keeps the counts that the reliability notes quote. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/Process.h"

namespace velquin::test {

// The updater's own folder in an installation, with its slash.
inline constexpr const char* kUpdaterFolder = ".velquin-update/";

// A file's bytes, or for a large file its size and a digest of them, so that snapshots of big
// installations stay small.
inline std::string Fingerprint(const std::string& bytes) {
  if (bytes.size() <= (1u << 20)) return bytes;
  return "<" + std::to_string(bytes.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>()(bytes)) + ">";
}

// A whole file in one read: snapshots of installations with large files stay quick.
inline std::string ReadWhole(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    std::error_code error;
    bytes.resize(std::filesystem::file_size(path, error));
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
  }
  return bytes;
}

// Every file, link and directory under a root, by path relative to it. `skip` names a
// subtree (relative) that is left out.
struct TreeSnapshot {
  std::map<std::string, std::string> files;  // Fingerprint of the bytes
  std::map<std::string, std::string> links;  // link targets
  std::set<std::string> dirs;

  static TreeSnapshot Take(const std::string& root, const std::vector<std::string>& skips = {}) {
    namespace fs = std::filesystem;
    TreeSnapshot snapshot;
    std::error_code error;
    if (!fs::is_directory(root, error)) return snapshot;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error)) {
      const std::string relative = fs::relative(it->path(), root, error).generic_string();
      bool skipped = false;
      for (const auto& skip : skips) {
        skipped = skipped || relative == skip || relative.starts_with(skip + "/");
      }
      if (skipped) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink()) {
        snapshot.links[relative] = fs::read_symlink(it->path(), error).string();
      } else if (it->is_directory()) {
        snapshot.dirs.insert(relative);
      } else if (it->is_regular_file()) {
        snapshot.files[relative] = Fingerprint(ReadWhole(it->path().string()));
      } else {
        // A FIFO or a device: opening it could block, and its kind is what must stay.
        snapshot.files[relative] = "<not a regular file>";
      }
    }
    return snapshot;
  }
};

// Running totals for the summary line each fault binary prints at its end, so that the
// figures in docs/reliability.md come from what the tests did.
struct FaultLedger {
  int tried = 0;          // faults injected and bad inputs given
  int endedAsDocumented = 0;  // of those, the ones whose checks all held
  int filesChecked = 0;   // installed files compared after a fault
  int filesLost = 0;      // files that held neither their old nor their new bytes, or vanished
  static FaultLedger& Get() {
    static FaultLedger ledger;
    return ledger;
  }
};

class FaultLedgerPrinter : public testing::Environment {
 public:
  void TearDown() override {
    const FaultLedger& l = FaultLedger::Get();
    std::printf("[reliability] %d faults and inputs tried, %d ended as documented, "
                "%d installed files checked, %d lost\n",
                l.tried, l.endedAsDocumented, l.filesChecked, l.filesLost);
  }
};
inline testing::Environment* const kFaultLedgerPrinter =
    testing::AddGlobalTestEnvironment(new FaultLedgerPrinter);

// One fault or bad input of a table: counts as ended as documented when no check failed
// between its start and its end.
class FaultCase {
 public:
  explicit FaultCase(std::string name) : m_trace(__FILE__, __LINE__, name), m_failed(Failed()) {
    ++FaultLedger::Get().tried;
  }
  ~FaultCase() {
    // A case skipped for want of rights (mounting) was not tried at all.
    if (testing::Test::IsSkipped()) {
      --FaultLedger::Get().tried;
      return;
    }
    if (Failed() == m_failed) ++FaultLedger::Get().endedAsDocumented;
  }
  FaultCase(const FaultCase&) = delete;
  FaultCase& operator=(const FaultCase&) = delete;

 private:
  static int Failed() {
    const testing::TestResult* result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
      if (result->GetTestPartResult(i).failed()) ++failed;
    }
    return failed;
  }
  testing::ScopedTrace m_trace;
  int m_failed;
};

class UpdateInvariant {
 public:
  // `install` is the install directory, `around` a directory that holds it (and other
  // things that must stay as they are).
  UpdateInvariant(std::string install, std::string around)
      : m_install(Trim(std::move(install))), m_around(Trim(std::move(around))) {
    m_installRelative =
        std::filesystem::relative(m_install, m_around).generic_string();
    m_before = TreeSnapshot::Take(m_install);
    m_aroundBefore = TreeSnapshot::Take(m_around, {m_installRelative});
  }

  // A file of the manifest and the bytes it may hold besides its old ones. Backslashes in the
  // name count as "/", as the updater reads them.
  void Expect(std::string name, std::string bytes) {
    for (char& c : name) c = c == '\\' ? '/' : c;
    m_new[name] = Fingerprint(bytes);
  }
  void ExpectVersionIni(const std::string& whole) { m_newIni = Fingerprint(whole); }
  // A file that something else than the updater may write (the started program's output).
  void Allow(std::string name) { m_allowed.insert(std::move(name)); }

  // Compares with the snapshot; every violation is a test failure. Returns the number of
  // installed files that hold neither their old nor their new bytes (or vanished).
  int Check() { return CheckAt(m_install, {m_installRelative}); }
  // The same after the test moved the whole install directory to `moved` (inside `around`).
  int CheckMovedTo(const std::string& moved) {
    const std::string at = Trim(moved);
    return CheckAt(at, {m_installRelative,
                        std::filesystem::relative(at, m_around).generic_string()});
  }

  const TreeSnapshot& Before() const { return m_before; }

 private:
  int CheckAt(const std::string& install, const std::vector<std::string>& skips) {
    const TreeSnapshot after = TreeSnapshot::Take(install);
    int lost = 0;
    for (const auto& [name, bytes] : m_before.files) {
      if (!after.files.count(name) && !IsTemporaryOfEntry(name)) {
        ADD_FAILURE() << "vanished from the install directory: " << name;
        ++lost;
      }
    }
    for (const auto& [name, bytes] : after.files) {
      if (m_allowed.count(name) || IsTemporaryOfEntry(name)) continue;
      // The updater's own folder holds the previous version: each file kept there is a file
      // of the installation as it was, with its old bytes.
      if (name.starts_with(kUpdaterFolder)) {
        for (const char* store : {"previous/files/", "retired/files/"}) {
          const std::string prefix = std::string(kUpdaterFolder) + store;
          if (!name.starts_with(prefix)) continue;
          const auto old = m_before.files.find(name.substr(prefix.size()));
          EXPECT_TRUE(old != m_before.files.end() && old->second == bytes)
              << "kept file " << name << " is no file of the installation as it was";
        }
        continue;
      }
      ++FaultLedger::Get().filesChecked;
      const auto old = m_before.files.find(name);
      const bool wasOld = old != m_before.files.end() && old->second == bytes;
      bool isNew = false;
      if (name == "version.ini") {
        isNew = m_newIni && bytes == *m_newIni;
      } else if (const auto n = m_new.find(name); n != m_new.end()) {
        isNew = bytes == n->second;
      }
      if (!wasOld && !isNew) {
        ADD_FAILURE() << (old == m_before.files.end() ? "stray file " : "corrupted file ") << name
                      << " (" << bytes.size() << " bytes)";
        if (old != m_before.files.end() || m_new.count(name)) ++lost;
      }
    }
    for (const auto& [name, target] : after.links) {
      const auto old = m_before.links.find(name);
      if (IsTemporaryOfEntry(name)) continue;
      if (name.starts_with(kUpdaterFolder)) {
        for (const char* store : {"previous/files/", "retired/files/"}) {
          const std::string prefix = std::string(kUpdaterFolder) + store;
          if (!name.starts_with(prefix)) continue;
          const auto kept = m_before.links.find(name.substr(prefix.size()));
          EXPECT_TRUE(kept != m_before.links.end() && kept->second == target) << "kept link " << name;
        }
        continue;
      }
      EXPECT_TRUE(old != m_before.links.end() && old->second == target) << "link " << name;
    }
    for (const auto& dir : after.dirs) {
      if (m_before.dirs.count(dir) || dir.starts_with(kUpdaterFolder) ||
          dir + "/" == kUpdaterFolder) {
        continue;
      }
      // Directories on the way to a listed file may be created; nothing else.
      bool onTheWay = false;
      for (const auto& [name, bytes] : m_new) onTheWay = onTheWay || name.starts_with(dir + "/");
      EXPECT_TRUE(onTheWay) << "stray directory " << dir;
    }
    const TreeSnapshot aroundAfter = TreeSnapshot::Take(m_around, skips);
    EXPECT_EQ(aroundAfter.files, m_aroundBefore.files) << "outside the install directory";
    EXPECT_EQ(aroundAfter.links, m_aroundBefore.links) << "outside the install directory";
    EXPECT_EQ(aroundAfter.dirs, m_aroundBefore.dirs) << "outside the install directory";
    FaultLedger::Get().filesLost += lost;
    return lost;
  }

  static std::string Trim(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }
  // The updater's temporary file of a listed file ("<name>.bak"), or the record of a download
  // kept for the next run ("<name>.bak.resume"): how they come and go is the download's own
  // business, so they are not looked at here.
  bool IsTemporaryOfEntry(const std::string& name) const {
    if (name.ends_with(".bak.resume")) return m_new.count(name.substr(0, name.size() - 11)) != 0;
    return name.ends_with(".bak") && m_new.count(name.substr(0, name.size() - 4));
  }

  std::string m_install;
  std::string m_around;
  std::string m_installRelative;
  TreeSnapshot m_before;
  TreeSnapshot m_aroundBefore;
  std::map<std::string, std::string> m_new;
  std::optional<std::string> m_newIni;
  std::set<std::string> m_allowed;
};

}  // namespace velquin::test
