/*
 * Runs a tool through sh, which opens its stdin from a file, and gathers its output and exit code.
 */
#include "support/Tool.h"

#include <sys/wait.h>

#include "support/Process.h"

namespace velquin::test {

ToolRun RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& stdinFile, std::chrono::seconds bound) {
  // sh takes stdinFile as $0 and argv as "$@", so arguments with spaces stay whole; exec replaces
  // the shell, so the status is the tool's own.
  std::vector<std::string> shell{"sh", "-c", "exec \"$@\" < \"$0\"", stdinFile};
  shell.insert(shell.end(), argv.begin(), argv.end());
  Process process(shell, /*captureStdout=*/true, env, /*quiet=*/false, /*captureStderr=*/true);
  ToolRun run;
  std::string line;
  while (process.ReadLine(line, bound)) run.output += line + "\n";
  const int status = process.Wait(bound);
  // A tool ended by a signal also leaves exitCode at -1.
  if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

std::string PublishTool() { return VELQUIN_BINARY_DIR "/velquin-publish"; }

ToolRun RunPublish(const std::vector<std::string>& args, std::chrono::seconds bound,
                   const std::vector<std::string>& env) {
  std::vector<std::string> argv{PublishTool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, env, "/dev/null", bound);
}

}  // namespace velquin::test
