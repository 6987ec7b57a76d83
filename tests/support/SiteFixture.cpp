/*
 * Writes the installation a test starts from, runs the updater on it and reads back what nginx and
 * the updater logged. Updater and Log share Outputs(), so Log covers the runs made there.
 */
#include "support/SiteFixture.h"

#include <filesystem>

namespace velquin::test {

bool SiteFixture::Requested(const std::string& name) const {
  const std::string uri = "/" + m_site + "/2.0/" + name;
  // The newline ties the match to the end of a log line: a request for a.txt.gz does not count as
  // one for a.txt.
  return ReadFile(s_nginx->AccessLog()).find(uri + "\n") != std::string::npos;
}

void SiteFixture::WriteVersionIni(const std::string& version, const std::string& extra) const {
  // m_install must end in a slash, as the name is appended directly.
  WriteFile(m_install + "version.ini", "[Version]\nversion=" + version + "\n" + extra);
}

void SiteFixture::WriteProgram(const std::string& script, bool executable) const {
  WriteFile(m_install + "run.sh", script);
  // When executable is false the mode is left alone, not cleared.
  if (executable) std::filesystem::permissions(m_install + "run.sh", std::filesystem::perms::owner_all);
}

std::vector<std::string> SiteFixture::Switches(const std::string& url) const {
  return {"--url=" + (url.empty() ? SiteUrl() : url), "--path=" + m_install, "--exe=run.sh", "--tip=Title"};
}

HeadlessRun SiteFixture::Updater(const std::vector<std::string>& args, std::chrono::seconds bound,
                                 const std::vector<std::string>& env) const {
  return RunHeadlessUpdater(Outputs(), args, bound, env);
}

HeadlessRun SiteFixture::Run(const std::string& mode, const std::string& url,
                             const std::vector<std::string>& env) const {
  std::vector<std::string> args{mode};
  for (const std::string& s : Switches(url)) args.push_back(s);
  args.push_back("--no-launch");
  return Updater(args, std::chrono::seconds(60), env);
}

std::string SiteFixture::Log() const { return HeadlessLog(Outputs()); }

}  // namespace velquin::test
