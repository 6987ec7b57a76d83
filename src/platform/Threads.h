// Running one piece of work on several threads at once and waiting for all of them. Any
// thread: the calling thread is one of the workers, and every thread is joined before the
// call returns, so the work may use the caller's locals.
#pragma once

#include <cstddef>
#include <functional>

namespace velquin {

// Calls work() on `threads` threads, the calling one among them, and returns when every call
// has returned. The work shares out its items itself (an atomic index, say). A thread the
// system refuses to start is done without: the others, and at least the caller, do the work.
void RunOnThreads(size_t threads, const std::function<void()>& work);

// The cores this process may run on: those of its CPU affinity (taskset, a container's CPU
// set), not every core the machine has, so that work shared out per core does not crowd the
// cores it has. At least 1.
size_t UsableCores();

}  // namespace velquin
