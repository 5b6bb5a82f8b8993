// SPDX-License-Identifier: Apache-2.0
#include "support/heap_count.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <new>

extern "C" {
// Replaces the allocation functions of the whole process with thin wrappers over glibc's own entry
// points, and counts the calls whose return address lies in the library's code. start_heap_count
// finds that address range once, clears the counts and switches counting on; stop_heap_count
// switches it off and returns them. Each wrapper passes its caller's address and the block to
// note_taken or note_freed, which share the range, the switch and the counts.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void __libc_free(void *block);
}

namespace kiv_bench {
namespace {

struct library_range {
    uintptr_t begin = 0;
    uintptr_t end = 0;
};

library_range range;
bool counting = false;
heap_counts counts;

// Where libcli-kiv's code is mapped: its loadable segments.
int find_library(dl_phdr_info *info, std::size_t, void *) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libcli-kiv") == nullptr) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            // The segment's address in the file is relative to the load address: loaded at
            // 0x7f0000000000 with p_vaddr 0x1000 and p_memsz 0x5000, the range is 0x7f0000001000
            // up to, but not including, 0x7f0000006000.
            range.begin = info->dlpi_addr + segment.p_vaddr;
            range.end = range.begin + segment.p_memsz;
        }
    }
    return 1;
}

bool from_library(void *caller) {
    auto at = reinterpret_cast<uintptr_t>(caller);
    return counting && at >= range.begin && at < range.end;
}

void note_taken(void *caller, const void *block) {
    if (block != nullptr && from_library(caller)) {
        ++counts.taken;
    }
}

void note_freed(void *caller, const void *block) {
    if (block != nullptr && from_library(caller)) {
        ++counts.freed;
    }
}

} // namespace

void start_heap_count() {
    // Until the library is found the end stays 0, so no caller matches and the next start looks
    // again.
    if (range.end == 0) {
        dl_iterate_phdr(find_library, nullptr);
    }
    counts = {};
    counting = true;
}

heap_counts stop_heap_count() {
    counting = false;
    return counts;
}

} // namespace kiv_bench

// A macro, because the address must be taken in the wrapper's own frame; inside a helper function
// it would name the wrapper as the caller.
#define COUNTED_AT __builtin_return_address(0)

extern "C" __attribute__((visibility("default"))) void *malloc(std::size_t size) {
    void *block = __libc_malloc(size);
    kiv_bench::note_taken(COUNTED_AT, block);
    return block;
}

extern "C" __attribute__((visibility("default"))) void *calloc(std::size_t count,
                                                               std::size_t size) {
    void *block = __libc_calloc(count, size);
    kiv_bench::note_taken(COUNTED_AT, block);
    return block;
}

extern "C" __attribute__((visibility("default"))) void *realloc(void *old, std::size_t size) {
    void *block = __libc_realloc(old, size);
    // Resizing a block trades one for another and leaves the balance of taken and freed as it was;
    // without an old block, realloc is a plain allocation and counts.
    if (old == nullptr) {
        kiv_bench::note_taken(COUNTED_AT, block);
    }
    return block;
}

extern "C" __attribute__((visibility("default"))) void free(void *block) {
    kiv_bench::note_freed(COUNTED_AT, block);
    __libc_free(block);
}

namespace {

void *take(std::size_t size, void *caller) {
    // operator new must return a distinct non-null pointer even for size 0, so one byte is asked
    // for then.
    void *block = __libc_malloc(size == 0 ? 1 : size);
    kiv_bench::note_taken(caller, block);
    return block;
}

void give_back(void *block, void *caller) {
    kiv_bench::note_freed(caller, block);
    __libc_free(block);
}

} // namespace

void *operator new(std::size_t size) {
    void *block = take(size, COUNTED_AT);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void *operator new[](std::size_t size) {
    void *block = take(size, COUNTED_AT);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return take(size, COUNTED_AT);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return take(size, COUNTED_AT);
}
void operator delete(void *block) noexcept {
    give_back(block, COUNTED_AT);
}
void operator delete[](void *block) noexcept {
    give_back(block, COUNTED_AT);
}
void operator delete(void *block, std::size_t) noexcept {
    give_back(block, COUNTED_AT);
}
void operator delete[](void *block, std::size_t) noexcept {
    give_back(block, COUNTED_AT);
}
