// SPDX-License-Identifier: Apache-2.0
// A handler's token table: one row per grammar token it acts on, naming the token and
// what it does there. Every handler keeps its rows at the top of its file and walks the
// command's tokens with scan_tokens(), which finds each token's row; a table that names
// a token twice does not compile.
#pragma once

#include "frame/parse_context.h"

#include <kiv/cli_ctx.h>

#include <cstddef>
#include <cstdint>

namespace kiv::frame {

template <typename Effect> struct token_row {
    uint32_t id; // a KIV_TOK_ name
    Effect effect;
};

// The effect of the row for `id`; null when the table does not name the token.
template <typename Effect, std::size_t N>
constexpr const Effect *lookup(const token_row<Effect> (&rows)[N], uint32_t id) {
    for (const token_row<Effect> &row : rows) {
        if (row.id == id) {
            return &row.effect;
        }
    }
    return nullptr;
}

// The rows of a table by token number, built beside the table at compile time: for the
// tables that a command scans token by token, one load in place of a walk over the rows.
template <std::size_t Size> struct token_index {
    uint8_t row_plus_one[Size]; // 0: the table does not name the token
};

template <typename Effect, std::size_t N>
constexpr uint32_t highest_id(const token_row<Effect> (&rows)[N]) {
    uint32_t highest = 0;
    for (const token_row<Effect> &row : rows) {
        highest = row.id > highest ? row.id : highest;
    }
    return highest;
}

// Size: highest_id(rows) + 1. The first row of a token wins, as in the walk.
template <std::size_t Size, typename Effect, std::size_t N>
constexpr token_index<Size> index_rows(const token_row<Effect> (&rows)[N]) {
    static_assert(N < 255, "a row number must fit a byte");
    token_index<Size> index{};
    for (std::size_t i = N; i-- > 0;) {
        index.row_plus_one[rows[i].id] = static_cast<uint8_t>(i + 1);
    }
    return index;
}

template <typename Effect, std::size_t N, std::size_t Size>
constexpr const Effect *lookup(const token_row<Effect> (&rows)[N], const token_index<Size> &index,
                               uint32_t id) {
    if (id >= Size) {
        return nullptr;
    }
    std::size_t row = index.row_plus_one[id];
    return row == 0 ? nullptr : &rows[row - 1].effect;
}

// For a static_assert beside each table: a token named twice would make the second
// row unreachable.
template <typename Effect, std::size_t N>
constexpr bool ids_unique(const token_row<Effect> (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (rows[i].id == rows[j].id) {
                return false;
            }
        }
    }
    return true;
}

// What taking one token says about the rest of the command.
enum class scan_step : uint8_t {
    next, // taken; the scan goes on
    stop, // the command is decided at this token: the later ones are not read
};

// How a scan of the command's tokens ended. A handler keeps why it stopped in its own
// request record, which its take function fills.
struct scan_outcome {
    enum class end : uint8_t {
        all_taken, // every token was taken or passed over
        stopped,   // the take function said stop at `index`
        unnamed,   // the token at `index` is not in the table, which refuses such tokens
    };
    end how;
    int index; // the token where the scan ended; token_count when all were taken

    bool stopped() const { return how != end::all_taken; }
};

// What a scan does with a token that its table does not name.
enum class unnamed_tokens : uint8_t { passed_over, refused };

namespace detail {
template <typename Find, typename Take>
scan_outcome scan_with(const cli_cmd_ctx *ctx, unnamed_tokens unnamed, Find find, Take &&take) {
    int count = token_count(ctx);
    for (int i = 0; i < count; ++i) {
        const cli_token *tok = ctx->tokens[i];
        const auto *effect = find(tok == nullptr ? 0 : tok->token_id);
        if (effect == nullptr) {
            if (unnamed == unnamed_tokens::refused) {
                return {scan_outcome::end::unnamed, i};
            }
            continue;
        }
        if (take(*effect, tok, i) == scan_step::stop) {
            return {scan_outcome::end::stopped, i};
        }
    }
    return {scan_outcome::end::all_taken, count};
}
} // namespace detail

// Visits the command's tokens in order: take(effect, token, index) for each token that
// `rows` names (the token may be null only when a row names id 0). The first take that
// says stop ends the scan.
template <typename Effect, std::size_t N, typename Take>
scan_outcome scan_tokens(const cli_cmd_ctx *ctx, const token_row<Effect> (&rows)[N], Take &&take,
                         unnamed_tokens unnamed = unnamed_tokens::passed_over) {
    return detail::scan_with(
        ctx, unnamed, [&rows](uint32_t id) { return lookup(rows, id); }, take);
}

// The same with the table's index, for the tables that a hot command scans.
template <typename Effect, std::size_t N, std::size_t Size, typename Take>
scan_outcome scan_tokens(const cli_cmd_ctx *ctx, const token_row<Effect> (&rows)[N],
                         const token_index<Size> &index, Take &&take,
                         unnamed_tokens unnamed = unnamed_tokens::passed_over) {
    return detail::scan_with(
        ctx, unnamed, [&rows, &index](uint32_t id) { return lookup(rows, index, id); }, take);
}

} // namespace kiv::frame
