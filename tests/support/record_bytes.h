// SPDX-License-Identifier: Apache-2.0
// Records written and read byte by byte at their documented offsets, never through
// the library's structs, so that a wrong offset in a header fails a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kiv_test {

// Writes `value` in native byte order at `offset`, growing `bytes` when needed.
template <typename T> void put(std::vector<uint8_t> &bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof value) {
        bytes.resize(offset + sizeof value);
    }
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Reads a value at `offset`; zero when the bytes end before it.
template <typename T> T get(const std::vector<uint8_t> &bytes, std::size_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    }
    return value;
}

} // namespace kiv_test
