// SPDX-License-Identifier: Apache-2.0
// Records written and read byte by byte at their documented offsets, never through
// the library's structs, so that a wrong offset in a header fails a test.
#pragma once

#include "support/record_bytes.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kiv_test {

// The 24 bytes of a SAP option record.
struct sap_opt_fields {
    uint32_t vers = 1;
    uint16_t flags = 0;
    int32_t qlen = 1024;
    uint32_t uuid = 0;
    uint32_t node = 0;
    uint32_t buff_sum = 15;
};

inline void put_sap_opt(std::vector<uint8_t> &bytes, std::size_t offset,
                        const sap_opt_fields &opt) {
    put<uint32_t>(bytes, offset + 0, opt.vers);
    put<uint16_t>(bytes, offset + 4, opt.flags);
    put<uint16_t>(bytes, offset + 6, 0);
    put<int32_t>(bytes, offset + 8, opt.qlen);
    put<uint32_t>(bytes, offset + 12, opt.uuid);
    put<uint32_t>(bytes, offset + 16, opt.node);
    put<uint32_t>(bytes, offset + 20, opt.buff_sum);
}

inline std::vector<uint8_t> sap_opt_bytes(const sap_opt_fields &opt) {
    std::vector<uint8_t> bytes(24);
    put_sap_opt(bytes, 0, opt);
    return bytes;
}

// Bytes as hexadecimal words, for failure messages.
inline std::string hex_dump(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0) {
            out += i % 16 == 0 ? '\n' : ' ';
        }
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

} // namespace kiv_test
