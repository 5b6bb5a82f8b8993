// SPDX-License-Identifier: Apache-2.0
// Heap blocks that libcli-kiv takes during a call. The handler benchmarks define the
// allocation functions in the executable (the library's calls bind to them) and count
// only the calls made from the library's own code, not the fake's or the C library's.
#pragma once

namespace kiv_bench {

struct heap_counts {
    long taken = 0; // blocks allocated by the library
    long freed = 0; // blocks the library gave back
};

void start_heap_count();
heap_counts stop_heap_count();

} // namespace kiv_bench
