// SPDX-License-Identifier: Apache-2.0
// The library's heap blocks: taken from the C allocator, so that the library needs no
// C++ runtime, and released on every path by their owner.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace kiv::frame {

struct free_block {
    void operator()(void *block) const noexcept { std::free(block); }
};

template <typename T> using heap_block = std::unique_ptr<T[], free_block>;

// `count` zero-filled elements; empty when memory is short.
template <typename T> heap_block<T> take_heap_block(std::size_t count) {
    static_assert(std::is_trivial_v<T>, "a C allocation runs no constructor");
    return heap_block<T>(static_cast<T *>(std::calloc(count, sizeof(T))));
}

} // namespace kiv::frame
