// SPDX-License-Identifier: Apache-2.0
// Node names to a node selector and a vnode number.
#include "support/kiv_test.h"

#include <string>

namespace kiv_test {
namespace {

struct node_name_case {
    std::string name;
    int selector;
    int vnode; // what the vnode byte holds afterwards; it starts at 99
};

// No row expects 99 as a written value, so finding it afterwards means that the byte was not
// touched.
constexpr int untouched = 99;

// A number is read from the fifth character on, whatever the fourth is, and stops at the first
// non-digit: "supX7" gives 7 and "sup-3abc" gives 3. Valid numbers are 0 to 15. Outside them the
// selector is 0 but the byte becomes 255, so selector 0 does not mean the byte was left alone.
const node_name_case node_name_cases[] = {
    {"sup", 1, 0},
    {"lc", 2, untouched},
    {"sup-3", 1, 3},
    {"sup-0", 1, 0},
    {"sup-15", 1, 15},
    {"sup-16", 0, 255},
    {"sup--1", 0, 255},
    {"supX7", 1, 7},
    {"sup-x", 1, 0},
    {"sup-3abc", 1, 3},
    {"sup- 4", 1, 4},
    {"sup-+5", 1, 5},
    {"sup-", 0, untouched},
    {"Sup", 0, untouched},
    {"LC", 0, untouched},
    {"lc1", 0, untouched},
    {"", 0, untouched},
    {"linecard", 0, untouched},
    {"sup-99999999999999999999", 0, 255},
};

TEST(NodeName, GivesSelectorAndVnode) {
    for (const node_name_case &c : node_name_cases) {
        uint8_t vnode = untouched;
        int selector = get_lnode_id_from_node_name(c.name.c_str(), &vnode);
        EXPECT_EQ(selector, c.selector) << "name \"" << c.name << "\"";
        EXPECT_EQ(vnode, c.vnode) << "name \"" << c.name << "\"";
    }
}

TEST(NodeName, LongNamesAreSafe) {
    // Lengths on both sides of 64 and 256, where a fixed buffer would be likely to end.
    for (std::size_t length : {0u, 1u, 4u, 5u, 63u, 64u, 255u, 256u, 4096u, 10000u}) {
        std::string digits = "sup-" + std::string(length, '7');
        std::string letters(length, 'x');
        uint8_t vnode = untouched;
        EXPECT_EQ(get_lnode_id_from_node_name(letters.c_str(), &vnode), 0) << length;
        int selector = get_lnode_id_from_node_name(digits.c_str(), &vnode);
        // Only length 1 gives a valid name, "sup-7". Length 0 leaves "sup-" without a number, and
        // from length 4 on the number, 7777 or more, is out of range.
        EXPECT_EQ(selector, length == 1 ? 1 : 0) << length;
    }
}

TEST(NodeName, NullArgumentsDoNotCrash) {
    uint8_t vnode = untouched;
    EXPECT_EQ(get_lnode_id_from_node_name(nullptr, &vnode), 0);
    EXPECT_EQ(vnode, untouched);
    // The selector must still be worked out when the caller does not want the vnode number.
    EXPECT_EQ(get_lnode_id_from_node_name("sup-2", nullptr), 1);
}

} // namespace
} // namespace kiv_test
