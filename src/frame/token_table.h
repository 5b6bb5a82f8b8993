// A handler's token table: one row per grammar token it acts on, naming the token and
// what it does there. Every handler keeps its rows at the top of its file and finds a
// token's row with lookup(); a table that names a token twice does not compile.
#pragma once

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

} // namespace kiv::frame
