// SPDX-License-Identifier: Apache-2.0
// Bounded text: what a piece that does not fit does, in each cut mode.
#include "frame/bounded_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

using kiv::frame::bounded_text;
using kiv::frame::cut_mode;

struct piece_case {
    const char *what;
    const char *pieces[3];
    std::string refused;   // the text in refuse mode
    std::string kept_head; // the text in keep_head mode
    bool fitted;
};

// Eight bytes: at most seven characters.
const piece_case piece_cases[] = {
    {"all fit", {"abc", "def", ""}, "abcdef", "abcdef", true},
    {"exactly seven", {"abcd", "efg", ""}, "abcdefg", "abcdefg", true},
    {"the piece that overflows", {"abcd", "efgh", ""}, "abcd", "abcdefg", false},
    {"later pieces are lost", {"abcd", "efghij", "k"}, "abcd", "abcdefg", false},
    {"a short piece after a cut", {"abcdefghij", "k", ""}, "", "abcdefg", false},
};

// Pieces go in formatted ("%s") or copied (append_text): both must cut alike.
enum class piece_way { formatted, copied };

template <cut_mode Mode> bounded_text<8, Mode> build(const piece_case &c, piece_way way) {
    bounded_text<8, Mode> text;
    for (const char *piece : c.pieces) {
        if (way == piece_way::formatted) {
            text.append("%s", piece);
        } else {
            text.append_text(piece);
        }
    }
    return text;
}

TEST(BoundedText, EachCutModeDecidesWhatAPieceThatDoesNotFitBecomes) {
    for (const piece_case &c : piece_cases) {
        for (piece_way way : {piece_way::formatted, piece_way::copied}) {
            const char *how = way == piece_way::formatted ? " (formatted)" : " (copied)";
            auto refused = build<cut_mode::refuse>(c, way);
            EXPECT_EQ(refused.view(), c.refused) << c.what << how;
            EXPECT_EQ(std::string(refused.c_str()), c.refused) << c.what << how << ": terminated";
            EXPECT_EQ(refused.fitted(), c.fitted) << c.what << how;
            auto kept = build<cut_mode::keep_head>(c, way);
            EXPECT_EQ(kept.view(), c.kept_head) << c.what << how;
            EXPECT_EQ(std::string(kept.c_str()), c.kept_head) << c.what << how << ": terminated";
            EXPECT_EQ(kept.fitted(), c.fitted) << c.what << how;
        }
    }
}

TEST(BoundedText, NumbersAreWrittenAsPercentLldWritesThem) {
    const long long numbers[] = {0, 7, -1, 255, 2147483647, -2147483648LL, LLONG_MAX, LLONG_MIN};
    for (long long number : numbers) {
        bounded_text<32, cut_mode::refuse> text;
        text.append_text("n=");
        text.append_number(number);
        char expected[32];
        std::snprintf(expected, sizeof expected, "n=%lld", number);
        EXPECT_EQ(text.view(), expected);
    }
    // A number is one piece: in refuse mode it goes in whole or not at all.
    bounded_text<4, cut_mode::refuse> refused;
    refused.append_number(12345);
    EXPECT_EQ(refused.view(), "");
    EXPECT_FALSE(refused.fitted());
    bounded_text<4, cut_mode::keep_head> kept;
    kept.append_number(12345);
    EXPECT_EQ(kept.view(), "123");
}

TEST(BoundedText, FormatIntoReportsACutAndKeepsTheHead) {
    char buf[6];
    EXPECT_TRUE(kiv::frame::format_into(buf, "%d", 12345));
    EXPECT_STREQ(buf, "12345");
    EXPECT_FALSE(kiv::frame::format_into(buf, "%d", 123456));
    EXPECT_STREQ(buf, "12345");
}

} // namespace
