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
