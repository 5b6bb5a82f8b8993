/*
 * Reads a token's integer from its value bytes; without a value, `out` keeps what it held.
 */
#include "frame/tokens.h"

#include <cstring>

namespace kiv::frame {

bool token_number(const cli_token *tok, int32_t &out) {
    if (tok == nullptr || tok->value == nullptr) {
        return false;
    }
    std::memcpy(&out, tok->value, sizeof out);
    return true;
}

bool token_number(const cli_token *tok, uint32_t &out) {
    int32_t raw = 0;
    if (!token_number(tok, raw)) {
        return false;
    }
    // -1 comes out as 0xffffffff.
    out = static_cast<uint32_t>(raw);
    return true;
}

} // namespace kiv::frame
