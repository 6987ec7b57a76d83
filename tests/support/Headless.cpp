/*
 * Builds one command line (env, sh, the optional wrapper, the updater), runs it within the bound
 * and reads its output back from files in the work directory.
 */
#include "support/Headless.h"

#include <sys/wait.h>

#include "support/Process.h"

namespace velquin::test {

HeadlessRun RunHeadlessUpdater(const std::string& workDir, const std::vector<std::string>& args,
                               std::chrono::seconds bound, const std::vector<std::string>& env,
                               const std::vector<std::string>& wrapper) {
  static int runs = 0;
  // The count runs on across work directories: a second run writes out2 and out2.err.
  const std::string out = workDir + "/out" + std::to_string(++runs);
  const std::string err = out + ".err";
  std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                "XDG_STATE_HOME=" + workDir + "/state",
                                // The updater lock of this work directory's own, apart from
                                // any other test's updater.
                                "XDG_RUNTIME_DIR=" + workDir};
  // Placed after the settings above, so that a caller's entry of the same name wins.
  argv.insert(argv.end(), env.begin(), env.end());
  for (const char* part : {"/bin/sh", "-c"}) argv.push_back(part);
  // The next argument becomes $0: the wrapper, or else the updater. exec keeps the PID, so a stop
  // reaches that program, not a shell.
  argv.push_back("exec \"$0\" \"$@\" >'" + out + "' 2>'" + err + "'");
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.push_back(VELQUIN_BINARY_DIR "/velquin-update");
  argv.insert(argv.end(), args.begin(), args.end());
  Process process(argv);
  HeadlessRun run;
  const int status = process.Wait(bound);
  // A run that a signal ended keeps -1 too.
  if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

std::string HeadlessLog(const std::string& workDir) {
  return ReadFile(workDir + "/state/velquin-update/velquin-update.log");
}

}  // namespace velquin::test
