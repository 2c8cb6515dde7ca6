#include "driver/run/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KS_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KS_OWN_ALLOCATOR 1
#endif
#endif

namespace ks::driver {

std::size_t heap_for_runs(std::size_t runs) {
  constexpr std::size_t kBase = std::size_t{2} << 20;  // the command's own work, records aside
  constexpr std::size_t kPerRun = 4096;                // a run's records, in all their copies
  constexpr std::size_t kMost = std::size_t{64} << 20;
  return std::min(kMost, kBase + std::min(runs, kMost / kPerRun) * kPerRun);
}

void prepare_heap([[maybe_unused]] std::size_t runs) {
#if defined(__GLIBC__) && !defined(KS_OWN_ALLOCATOR)
  static bool prepared = false;
  if (prepared) {
    return;
  }
  prepared = true;
  const std::size_t want = heap_for_runs(runs);
  // Blocks up to 32 MiB come from the heap and go back to it when freed; the heap is never
  // trimmed while the command runs; it grows by `want` now and by 1 MiB steps later.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 0);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* block = std::malloc(want);
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::free(block);  // back to the top of the heap, which stays
  mallopt(M_TOP_PAD, 1 << 20);
  if (block == nullptr || before == static_cast<std::uintptr_t>(-1) || after <= before) {
    return;  // not grown by brk (an allocator of its own, or no room): nothing to fill
  }
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it with EINVAL
#endif
  const std::uintptr_t from = (before + page - 1) & ~(page - 1);
  const std::uintptr_t to = after & ~(page - 1);
  if (to > from) {
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
#endif
}

}  // namespace ks::driver
