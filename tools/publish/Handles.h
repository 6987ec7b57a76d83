// Owning handles for what the publishing commands open through C libraries: zstd encoder
// contexts and stdio files. A handle is used by one thread at a time.
#pragma once

#include <zstd.h>

#include <cstdio>
#include <memory>

namespace velquin::publish {

struct CCtxFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace velquin::publish
