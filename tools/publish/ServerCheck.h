// Checking a manifest against the server directory it describes: the versions it offers,
// each version's own list (or the shared one) against that version's directory, links,
// modes and the Removed lists. Used by `check`, and by `set` before it writes. Main thread
// only (it may draw the hashing bar).
#pragma once

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace velquin::publish {

struct ServerCheckOptions {
  bool hashFiles = true;       // false: sizes and modes only, no file is read (set's quick look)
  bool requireDigests = false;  // a signed manifest: every file entry needs sha256 and size
};

struct ServerCheckResult {
  std::vector<std::string> problems;  // one line each
  std::string summary;                // "5 files in 1.1.0" or "3 files in 2.0; 4 files in 2.1"
  // Lines that are no problem but say what was not verified: patches whose older file is not
  // on the server, and how many patches were applied.
  std::vector<std::string> notes;
};

// Everything below the Setting's Expires: the versions and gray bounds, every offered
// version's directory and list, the links, modes and Removed lists.
ServerCheckResult CheckAgainstServer(const pugi::xml_document& doc, const std::string& serverDir,
                                     const ServerCheckOptions& options);

}  // namespace velquin::publish
