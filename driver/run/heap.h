#pragma once

#include <cstddef>

namespace ks::driver {

// Makes the heap ready for a plan of `runs` runs, once per process. A page the heap grows into
// costs a fault when it is first touched, and on a virtual machine a fault may be dear (10 µs
// on the 2-vCPU machine this was measured on, against 0.6 µs a page for asking the kernel to
// fill a whole range at once): the runs' records, kept, read back and summarised, would pay
// one every few runs. So the heap is grown once, by about what the plan will need, and filled
// in one call; the large blocks freed along the way stay in it to be used again rather than
// going back to the kernel and faulting in anew. Where the C library or the kernel cannot do
// this (another allocator, a sanitizer's, a kernel before 5.14) nothing changes.
void prepare_heap(std::size_t runs);

// What prepare_heap asks for a plan of `runs` runs, in bytes: a base for the command's own
// work, a share per run, and a bound.
std::size_t heap_for_runs(std::size_t runs);

}  // namespace ks::driver
