// The heap made ready for a plan: the size asked for, and pages that no longer fault when the
// records grow into them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>

#include "driver/run/heap.h"

namespace {

using ks::driver::heap_for_runs;

TEST(Heap, AsksABaseAShareOfEachRunAndNoMoreThanTheBound) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const struct {
    std::size_t runs;
    std::size_t bytes;
  } cases[] = {
      {0, 2 * kMiB},
      {1, 2 * kMiB + 4096},
      {300, 2 * kMiB + 300 * 4096},
      {15872, 64 * kMiB},            // the base and the share reach the bound
      {100000, 64 * kMiB},           // beyond it
      {~std::size_t{0}, 64 * kMiB},  // no overflow on the way
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heap_for_runs(c.runs), c.bytes) << c.runs << " runs";
  }
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(Heap, BlocksAllocatedAfterwardsAreFilledAlready) {
  if (kOwnAllocator) {
    GTEST_SKIP() << "a sanitizer's allocator: the heap is left as it is";
  }
  // The kernel must be able to fill a range at once (Linux 5.14 and later).
  void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool fills = madvise(probe, 4096, 23 /* MADV_POPULATE_WRITE */) == 0;
  munmap(probe, 4096);
  if (!fills) {
    GTEST_SKIP() << "this kernel cannot fill a range at once";
  }
  ks::driver::prepare_heap(1000);  // about 6 MiB
  // 1 MiB in blocks of the size a vector of records reaches, touched page by page: 256 pages
  // that would each fault on an unprepared heap.
  const long before = minor_faults();
  constexpr std::size_t kBlock = 256 << 10;
  std::unique_ptr<char[]> blocks[4];
  for (auto& b : blocks) {
    b.reset(new char[kBlock]);
    std::memset(b.get(), 1, kBlock);
  }
  const long faults = minor_faults() - before;
  EXPECT_LT(faults, 16) << "the records' pages still fault one by one";
  // A block freed goes back to the heap and serves the next one without faulting either.
  blocks[0].reset();
  const long again = minor_faults();
  blocks[0].reset(new char[kBlock]);
  std::memset(blocks[0].get(), 2, kBlock);
  EXPECT_LT(minor_faults() - again, 4);
}

}  // namespace
