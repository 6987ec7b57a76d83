/*
 * Walks a release directory and sorts what it finds into entries to publish, refusals with their
 * reasons, and skipped names. Walk goes through directories and hands links to Link and regular
 * files to AddFile, and the links that climb through other links are taken out after the walk,
 * when the full set of links is known. A read error stops the walk and makes ReadTree return
 * false, whereas a refusal is recorded and the walk goes on, so one run reports many problems.
 * ResolveLinkName works on text alone and does not need the walk.
 */
#include "publish/ReleaseTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/Manifest.h"
#include "publish/PublishText.h"

namespace velquin::publish {
namespace fs = std::filesystem;

// The outer path must be used up before the first difference. Comparing components rather than
// characters keeps /srv/release from counting as inside /srv/rel.
bool IsInside(const fs::path& inner, const fs::path& outer) {
  auto [end, unused] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end();
}

namespace {

// The buffer fits the callers' values: twelve mode bits give at most four octal digits, as in
// "7777", plus the terminator.
std::string OctalText(unsigned bits) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", bits);
  return text;
}

// One walk of one tree. It holds references to the caller's options and tree, so both must outlive
// it, and it adds to the tree without clearing it first.
class Walker {
 public:
  Walker(const std::string& root, const TreeOptions& options, Tree& tree)
      : m_root(root), m_options(options), m_tree(tree) {}

  bool Run(std::string& error) {
    std::error_code ec;
    // The root is made canonical because the link targets compared with it are canonical too. A
    // root reached through a link would otherwise make inner targets look as if they were outside.
    m_canonicalRoot = fs::canonical(m_root, ec);
    if (ec) {
      error = "cannot read the release directory " + m_root + ": " + ec.message();
      return false;
    }
    // The root counts as open from the start, so with followLinks a link back to it is refused
    // instead of being walked again.
    m_open.insert(m_canonicalRoot.string());
    if (!Walk(m_root, "", error)) return false;
    if (!m_options.followLinks) RefuseLinksThroughLinks();
    // The walk's order is not the order of full names. It visits directory "a" before "a.txt",
    // giving "a/b" first, but "." sorts before "/", so "a.txt" must come before "a/b".
    std::sort(m_tree.entries.begin(), m_tree.entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    std::sort(m_tree.refusals.begin(), m_tree.refusals.end(),
              [](const Refusal& a, const Refusal& b) { return a.name < b.name; });
    return true;
  }

 private:
  void Refuse(const std::string& name, const std::string& why) {
    m_tree.refusals.push_back({name, why});
  }

  // Installations refuse a link whose target climbs after passing through another link of
  // the release (LinkClimbsThroughLink): the ".." climbs from wherever that link leads. Such
  // a release is refused here, whether or not the chain leaves the release on this disk.
  void RefuseLinksThroughLinks() {
    std::unordered_map<std::string, std::string> links;  // plain name -> name as listed
    for (const TreeEntry& entry : m_tree.entries) {
      if (!entry.link.empty()) links.emplace(PlainName(entry.name), entry.name);
    }
    // A link needs a second one to pass through, so with fewer than two there is nothing to test.
    if (links.size() < 2) return;
    std::unordered_set<std::string> names;
    for (const auto& [plain, name] : links) names.insert(plain);
    // Each link is tested against the names gathered beforehand. Removing one entry therefore does
    // not change the verdict on another, and the result does not depend on their order.
    std::erase_if(m_tree.entries, [&](const TreeEntry& entry) {
      if (entry.link.empty()) return false;
      if (!LinkClimbsThroughLink(entry.name, entry.link, names)) return false;
      const std::string through = LinkOnTheWay(entry, names);
      Refuse(entry.name, "is a link to " + entry.link + ", which climbs (..) after the link " +
                             links[through] +
                             "; installations refuse it, so point it at what that link names");
      return true;
    });
  }

  // Which of `names` the entry's target climbs through, to name it in the refusal.
  static std::string LinkOnTheWay(const TreeEntry& entry,
                                  const std::unordered_set<std::string>& names) {
    // The test is repeated with a set of one name at a time to learn which link is responsible. If
    // several are, the one met first in the unordered set is named.
    for (const std::string& name : names) {
      if (LinkClimbsThroughLink(entry.name, entry.link, {name})) return name;
    }
    return {};
  }

  // A regular file (reached directly or through links) becomes an entry named name.
  void AddFile(const std::string& name, const std::string& path, const struct stat& st) {
    // The mask keeps the twelve permission bits and drops the file type. With 04755 the set-id
    // test below matches, and the advice printed is to use the remaining 0755.
    const unsigned bits = st.st_mode & 07777;
    if ((bits & 07000) != 0) {
      Refuse(name, "has a set-id or sticky bit (mode " + OctalText(bits) +
                       "); installations never get those bits, so clear them (chmod " +
                       FormatMode(static_cast<uint16_t>(bits & 0777)) + ")");
      return;
    }
    m_tree.entries.push_back(
        {name, path, static_cast<uint64_t>(st.st_size), bits & 0777u, {}, false});
  }

  // The prefix is empty at the root and otherwise ends in "/", so prefix + leaf is the published
  // name while dir + "/" + leaf is the place on disk. The two diverge inside a followed link only
  // in where the bytes really live.
  bool Walk(const std::string& dir, const std::string& prefix, std::string& error) {
    std::error_code ec;
    std::vector<std::string> names;
    // The names are read completely first and the iterator ends with this loop, so no directory
    // stays open while its subdirectories are walked. Sorting them makes the walk order
    // repeatable.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      error = "cannot read the release directory " + dir + ": " + ec.message();
      return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& leaf : names) {
      const std::string name = prefix + leaf;
      const std::string path = dir + "/" + leaf;
      // Only the top level is tested: version.ini is refused there, while sub/version.ini is an
      // ordinary file of the release.
      if (prefix.empty() && IsInstallationFile(leaf)) {
        Refuse(name, "belongs to each installation (the updater keeps its own); leave it out of "
                     "the release");
        continue;
      }
      struct stat st {};
      // lstat describes the link itself. With stat, a link would look like its target and would
      // not reach Link.
      if (lstat(path.c_str(), &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
      }
      if (S_ISLNK(st.st_mode)) {
        if (!Link(name, path, error)) return false;
      } else if (S_ISDIR(st.st_mode)) {
        if (!Walk(path, name + "/", error)) return false;
      } else if (S_ISREG(st.st_mode)) {
        AddFile(name, path, st);
      } else {
        m_tree.skipped.push_back(name);
      }
    }
    return true;
  }

  // Returns false only for errors that must stop the walk. A link that cannot be published is
  // recorded as a refusal and returns true, so the remaining names are still visited.
  bool Link(const std::string& name, const std::string& path, std::string& error) {
    struct stat target {};
    // stat follows the link to its end, so a dangling link and a loop of links both give false
    // here.
    const bool exists = stat(path.c_str(), &target) == 0;
    std::error_code ec;
    const std::string text = fs::read_symlink(path, ec).string();
    if (ec) {
      error = "cannot read the link " + path + ": " + ec.message();
      return false;
    }
    if (!IsXmlText(text)) {
      Refuse(name, "is a link whose target is not UTF-8 text");
      return true;
    }
    if (!exists) {
      Refuse(name, "is a link to " + text + ", which does not exist");
      return true;
    }
    if (m_options.followLinks) {
      if (S_ISREG(target.st_mode)) {
        AddFile(name, path, target);
      } else if (S_ISDIR(target.st_mode)) {
        // Different spellings of one directory must compare equal in m_open, so the canonical path
        // is the key. The walk itself keeps the link's path, which gives the contents their names
        // beneath the link.
        const std::string canonical = fs::canonical(path, ec).string();
        if (ec || m_open.count(canonical) != 0) {
          Refuse(name, "is a link to " + text + ", a directory that contains the link itself");
          return true;
        }
        m_open.insert(canonical);
        const bool ok = Walk(path, name + "/", error);
        // The directory is released after its walk, so two separate links to the same directory
        // can each be published with its contents.
        m_open.erase(canonical);
        return ok;
      } else {
        m_tree.skipped.push_back(name);
      }
      return true;
    }
    // Read without the file system first: installations resolve the target from the
    // link's own place, whatever the release's surroundings are.
    if (!text.empty() && text.front() == '/') {
      Refuse(name, "is a link to the absolute path " + text +
                       ", which is not inside an installation; make it relative, or give "
                       "--follow-links to publish the file it names");
      return true;
    }
    // Both tests are needed. In a root named rel, the link bin/app to "../../rel/app" ends inside
    // the root on this disk, but its text climbs out of any installation. The canonical path
    // catches the reverse: plain text that passes through a link leading outside.
    const fs::path resolved = fs::canonical(path, ec);
    if (ResolveLinkName(name, text).empty() || ec || !IsInside(resolved, m_canonicalRoot)) {
      Refuse(name, "is a link to " + text +
                       ", which leaves the release; give --follow-links to publish the file it "
                       "names instead");
      return true;
    }
    if (S_ISREG(target.st_mode)) {
      // A link has no mode of its own; its target is published (and checked) as a file.
      m_tree.entries.push_back(
          {name, resolved.string(), static_cast<uint64_t>(target.st_size), 0, text, false});
    } else if (S_ISDIR(target.st_mode)) {
      // The directory's contents are not walked through the link, so the entry carries just the
      // target's text and no size or mode.
      m_tree.entries.push_back({name, resolved.string(), 0, 0, text, true});
    } else {
      Refuse(name, "is a link to " + text + ", which is neither a file nor a directory");
    }
    return true;
  }

  const std::string m_root;
  const TreeOptions& m_options;
  Tree& m_tree;
  fs::path m_canonicalRoot;
  std::set<std::string> m_open;  // directories being walked, to stop a loop of links
};

}  // namespace

bool ReadTree(const std::string& root, const TreeOptions& options, Tree& tree, std::string& error) {
  return Walker(root, options, tree).Run(error);
}

std::optional<unsigned> ModeToList(unsigned bits, bool listedWithModeBefore) {
  if (bits == kPlainFileMode && !listedWithModeBefore) return std::nullopt;
  return bits;
}

// Keeps a stack of path components: the link's own directory goes on first, then the target is
// applied to it. For lib/a/x with target "../y" the stack is lib, a, then lib, then lib, y, which
// gives "lib/y".
std::string ResolveLinkName(const std::string& linkName, const std::string& target) {
  if (target.empty() || target.front() == '/' || target.find('\\') != std::string::npos) return {};
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20) return {};
  }
  std::vector<std::string> parts;
  auto push = [&](const std::string& text, bool lastIsLeaf) {
    size_t start = 0;
    // After the last component start is one past the size, which ends the loop. An empty text or a
    // trailing "/" still yields one empty component, which is skipped.
    while (start <= text.size()) {
      size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      const std::string part = text.substr(start, end - start);
      start = end + 1;
      if (!lastIsLeaf && end == text.size()) break;  // the link's own leaf
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // A ".." with nothing left to remove would climb above the root, even if later components
        // came back down.
        if (parts.empty()) return false;
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    }
    return true;
  };
  // An empty stack means that the target is the root itself, as for lib/x with target "..", and
  // this is refused too.
  if (!push(linkName, false) || !push(target, true) || parts.empty()) return {};
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
  return joined;
}

}  // namespace velquin::publish
