// SPDX-License-Identifier: Apache-2.0
// Token tables: the index built beside a table finds what the walk over its rows finds.
#include "frame/token_table.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using kiv::frame::highest_id;
using kiv::frame::index_rows;
using kiv::frame::lookup;
using kiv::frame::token_row;

// Rows out of order, a gap, the first row at 0 and one far above the rest.
constexpr token_row<int> rows[] = {{41, 10}, {0, 11}, {165, 12}, {164, 13}, {3, 14}};
constexpr auto index = index_rows<highest_id(rows) + 1>(rows);
static_assert(highest_id(rows) == 165);

TEST(TokenTable, TheIndexFindsWhatTheWalkFinds) {
    for (uint32_t id = 0; id < 300; ++id) {
        const int *walked = lookup(rows, id);
        const int *indexed = lookup(rows, index, id);
        EXPECT_EQ(indexed, walked) << "token " << id;
    }
    EXPECT_EQ(lookup(rows, index, UINT32_MAX), nullptr);
}

} // namespace
