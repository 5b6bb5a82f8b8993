// Bounded text: what a piece that does not fit does, in each cut mode.
#include "frame/bounded_text.h"

#include <gtest/gtest.h>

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

template <cut_mode Mode> bounded_text<8, Mode> build(const piece_case &c) {
    bounded_text<8, Mode> text;
    for (const char *piece : c.pieces) {
        text.append("%s", piece);
    }
    return text;
}

TEST(BoundedText, EachCutModeDecidesWhatAPieceThatDoesNotFitBecomes) {
    for (const piece_case &c : piece_cases) {
        auto refused = build<cut_mode::refuse>(c);
        EXPECT_EQ(refused.view(), c.refused) << c.what;
        EXPECT_EQ(std::string(refused.c_str()), c.refused) << c.what << ": terminated";
        EXPECT_EQ(refused.fitted(), c.fitted) << c.what;
        auto kept = build<cut_mode::keep_head>(c);
        EXPECT_EQ(kept.view(), c.kept_head) << c.what;
        EXPECT_EQ(std::string(kept.c_str()), c.kept_head) << c.what << ": terminated";
        EXPECT_EQ(kept.fitted(), c.fitted) << c.what;
    }
}

TEST(BoundedText, FormatIntoReportsACutAndKeepsTheHead) {
    char buf[6];
    EXPECT_TRUE(kiv::frame::format_into(buf, "%d", 12345));
    EXPECT_STREQ(buf, "12345");
    EXPECT_FALSE(kiv::frame::format_into(buf, "%d", 123456));
    EXPECT_STREQ(buf, "12345");
}

} // namespace
