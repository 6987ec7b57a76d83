// Working through a list of jobs on every core, as build does for its compressed copies and
// its patches. Runs its own worker threads beside the calling one and returns when they are
// joined; the work for one job must touch nothing the work for another does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace velquin::publish {

// Calls work(i) once for every index of sizes, on as many threads as the machine has cores
// (at most one per job). The largest jobs are started first, so that one large job does not
// start last and finish alone; jobs of one size in their order in the list.
void WorkLargestFirst(const std::vector<uint64_t>& sizes, const std::function<void(size_t)>& work);

}  // namespace velquin::publish
