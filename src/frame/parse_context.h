// SPDX-License-Identifier: Apache-2.0
// Reading the host's parse context. Every accessor tolerates what a careless host
// might hand over: a null context, null token pointers and null values.
#pragma once

#include <kiv/cli_ctx.h>

#include <cstdint>
#include <cstring>

namespace kiv::frame {

inline int token_count(const cli_cmd_ctx *ctx) {
    return ctx == nullptr ? 0 : ctx->token_count;
}

inline const cli_token *token_at(const cli_cmd_ctx *ctx, int index) {
    if (index < 0 || index >= token_count(ctx)) {
        return nullptr;
    }
    return ctx->tokens[index];
}

// The grammar number of the token at `index`; 0 (no grammar number) when absent.
inline uint32_t token_id_at(const cli_cmd_ctx *ctx, int index) {
    const cli_token *tok = token_at(ctx, index);
    return tok == nullptr ? 0 : tok->token_id;
}

// The token's string, or null when it carries none.
inline const char *token_text(const cli_token *tok) {
    return tok == nullptr ? nullptr : static_cast<const char *>(tok->value);
}

// Reads the token's 32-bit number; false (and `out` untouched) when it carries none.
// Inline: every handler reads its numbers with it.
inline bool token_number(const cli_token *tok, int32_t &out) {
    if (tok == nullptr || tok->value == nullptr) {
        return false;
    }
    std::memcpy(&out, tok->value, sizeof out);
    return true;
}

inline bool token_number(const cli_token *tok, uint32_t &out) {
    int32_t raw = 0;
    if (!token_number(tok, raw)) {
        return false;
    }
    out = static_cast<uint32_t>(raw);
    return true;
}

inline bool negated(const cli_cmd_ctx *ctx) {
    return ctx != nullptr && ctx->negation != 0;
}
inline int32_t lent_handle(const cli_cmd_ctx *ctx) {
    return ctx == nullptr ? -1 : ctx->kiv_handle;
}
inline uint32_t bind_mode(const cli_cmd_ctx *ctx) {
    return ctx == nullptr ? 0 : ctx->kiv_bind_mode;
}

} // namespace kiv::frame
