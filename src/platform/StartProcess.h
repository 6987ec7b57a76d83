// Starting the installed application once the update is done. Any thread: a plain function.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/Expected.h"

namespace velquin {

// Starts exactly the program file at the given path, with no shell and no PATH search, as the
// only argument, in the given working directory (empty: ours), with our environment, default
// signal handling and no descriptor of ours besides 0, 1 and 2. A relative program path is
// taken from our current directory, as it is when the working directory is left alone.
// The program is not waited for, and is reaped in the background once it ends. Returns 0 when
// it was started, otherwise the errno value of the failure (ENOENT = 2 when the program or the
// working directory does not exist, EACCES when the file may not be executed).
int StartProcess(const std::string& program, const std::string& workingDirectory);

// The same, for a program the caller watches: nobody reaps it in the background, so the
// caller must wait for it (waitpid) or let the process end, which leaves it to init. The
// child's process id, or the problem with the errno value StartProcess would return.
Expected<pid_t> StartWatchedProcess(const std::string& program,
                                    const std::string& workingDirectory);

}  // namespace velquin
