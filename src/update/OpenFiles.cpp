/*
 * Queries the kernel's descriptor limit afresh on each call.
 */
#include "update/OpenFiles.h"

#include <sys/resource.h>

namespace velquin {

unsigned long OpenFilesLimit() {
  struct rlimit limit {};
  // The largest value, so a "limit < needed" test stays false.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ~0ul;
  return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace velquin
