// Working through a list of jobs on every core, as build does for its compressed copies and
// its patches. Runs its own worker threads beside the calling one and returns when they are
// joined; the work for one job must touch nothing the work for another does. A large job may
// also run libzstd's own workers (SetZstdWorkers), which its encoder joins before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct ZSTD_CCtx_s;

namespace velquin::publish {

// Calls work(i) once for every index of sizes, on as many threads as the machine has cores
// (at most one per job). The largest jobs are started first, so that one large job does not
// start last and finish alone; jobs of one size in their order in the list.
void WorkLargestFirst(const std::vector<uint64_t>& sizes, const std::function<void(size_t)>& work);

// Files from this size on are compressed by libzstd's own workers, one per core, besides the
// jobs of other files: with one large file in a release, a core would otherwise idle.
inline constexpr uint64_t kZstdWorkersFrom = 32ull << 20;

// Gives the encoder one worker per core when bytes (what it compresses, with its reference)
// reach kZstdWorkersFrom and the library has workers; leaves it single-threaded otherwise.
// Returns the workers set, 0 for none.
int SetZstdWorkers(ZSTD_CCtx_s* ctx, uint64_t bytes);

}  // namespace velquin::publish
