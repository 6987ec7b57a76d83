/*
 * Checks a server directory's version.xml and what it lists, and reports by exit code. The
 * manifest is read once, and those same bytes are parsed, verified against the signature and
 * handed to the object check. Findings collect in one list so that a single run shows them all;
 * only an unreadable manifest, malformed XML or a wrong root element ends the run early. Notes are
 * kept apart from problems and never change the exit code.
 */
#include "publish/Commands.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "core/Manifest.h"
#include "core/ValueForms.h"
#include "platform/FileSystem.h"
#include "publish/ManifestObjectsCheck.h"
#include "publish/PublishText.h"
#include "publish/ServerCheck.h"
#include "trust/Minisign.h"

namespace velquin::publish {
namespace {

// " (line L, column C)" of a byte offset, for a person looking for the place in an editor.
std::string LineAndColumn(std::string_view text, ptrdiff_t offset) {
  // An offset equal to the size is accepted, since a parse error may sit at the very end of the
  // text.
  if (offset < 0 || static_cast<size_t>(offset) > text.size()) return {};
  const std::string_view before = text.substr(0, static_cast<size_t>(offset));
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t lineStart = before.rfind('\n');
  const size_t column = lineStart == std::string_view::npos ? before.size() + 1 : before.size() - lineStart;
  return " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

}  // namespace

int RunCheck(const std::string& serverDir, const std::optional<std::string>& publicKeyFile) {
  const std::string manifestPath = serverDir + "/version.xml";
  const std::optional<std::string> body = ReadWholeFile(manifestPath, kMaxManifestBytes);
  if (!body) return FailCommand("cannot read " + manifestPath + ": " + ErrnoText());
  std::vector<std::string> problems;
  auto report = [&](std::string line) { problems.push_back(std::move(line)); };
  // Both early exits report a line first, so there this returns 1.
  auto finish = [&]() {
    for (const std::string& line : problems) std::printf("%s\n", line.c_str());
    return problems.empty() ? 0 : 1;
  };

  pugi::xml_document doc;
  if (const pugi::xml_parse_result parsed = LoadManifest(*body, doc); !parsed) {
    report("version.xml: not well-formed XML: " + std::string(parsed.description()) +
           " at byte " + std::to_string(parsed.offset) + LineAndColumn(*body, parsed.offset));
    return finish();
  }
  if (!ChildNoCase(doc, schema::kUpdate)) {
    report("version.xml: the root element is not Update");
    return finish();
  }

  const ManifestSettings settings = ReadSettings(doc);
  const bool signedCheck = publicKeyFile.has_value();
  std::string signatureNote;  // printed with the result when the signature is good
  if (signedCheck) {
    const std::optional<std::string> publicText = ReadWholeFile(*publicKeyFile, 64 << 10);
    std::string why;
    std::optional<trust::PublicKey> key;
    if (!publicText) {
      report(*publicKeyFile + ": cannot read: " + ErrnoText());
    } else if (key = trust::ParsePublicKey(*publicText, &why); !key) {
      report(*publicKeyFile + ": " + why);
    }
    const std::string signaturePath = serverDir + "/" + kSignatureName;
    // Read even when the public key was unusable, so a missing signature shows up in the same run.
    const std::optional<std::string> signature = ReadWholeFile(signaturePath, 64 << 10);
    if (!signature) {
      report(std::string(kSignatureName) + (errno == ENOENT ? ": missing" : ": cannot read: " + ErrnoText()));
    } else if (key && !trust::VerifySignature(*key, *body, *signature, &why)) {
      report(std::string(kSignatureName) + ": " + why);
    } else if (key) {
      // Reached only with a parsed key and a verified signature; a bad key leaves the note empty.
      signatureNote = "signature: good, key " + trust::KeyIdText(key->id) + ", trusted comment \"" +
                      trust::TrustedComment(*signature).value_or("") + "\"";
    }
    // Expires is required only when a key is given, but a value that is present is checked below
    // either way.
    if (settings.expires.empty()) report("Expires: missing");
  }
  if (!settings.expires.empty()) {
    int64_t expires = 0;
    if (!ParseUtcTime(settings.expires, expires)) {
      report("Expires: \"" + settings.expires + "\" is not a UTC time like 2027-01-31T00:00:00Z");
    } else if (expires <= static_cast<int64_t>(std::time(nullptr))) {
      // A time equal to now already counts as passed.
      report("Expires: " + settings.expires + " has passed; sign again (velquin-publish sign)");
    } else if (!signatureNote.empty()) {
      signatureNote += ", expires " + settings.expires;
    }
  }
  // The first flag has the files hashed; RunSet passes false there to avoid reading them all.
  ServerCheckResult result = CheckAgainstServer(doc, serverDir, {true, signedCheck});
  for (std::string& line : result.problems) report(std::move(line));
  ManifestObjectsResult objects = CheckManifestObjects(serverDir, *body);
  for (std::string& line : objects.problems) report(std::move(line));
  for (std::string& line : objects.notes) result.notes.push_back(std::move(line));

  // The signature note is left out here, so "signature: good" is not printed beside a failure.
  if (!problems.empty()) {
    const int code = finish();
    for (const std::string& line : result.notes) std::printf("%s\n", line.c_str());
    return code;
  }
  for (const std::string& line : result.notes) std::printf("%s\n", line.c_str());
  if (!signatureNote.empty()) std::printf("%s\n", signatureNote.c_str());
  std::printf("ok: %s\n", result.summary.c_str());
  return 0;
}

}  // namespace velquin::publish
