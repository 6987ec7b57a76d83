// Lookups in the argument map with a constant name must not allocate. This binary replaces the
// global allocator to count allocations made while a lookup runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/ArgumentMap.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velquin {
namespace {

TEST(ArgumentMapAllocations, LookupsWithConstantNamesAllocateNothing) {
  ArgumentMap map;
  map.Parse(std::string_view(
      "app --url=http://example.invalid/a/very/long/update/directory/ --path=/opt/app "
      "--exe=bin/app --tip=Title"));
  const long before = g_allocations.load();
  bool all = true;
  for (const char* name : {"url", "path", "exe", "tip"}) all = all && map.Has(name);
  const bool absent = map.Has("missing");
  const std::string none = map.GetValue("missing");
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_TRUE(all);
  EXPECT_FALSE(absent);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace velquin
