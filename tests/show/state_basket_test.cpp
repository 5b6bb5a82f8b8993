// SPDX-License-Identifier: Apache-2.0
// The state and basket displays: keyword tokens choose the file, the text read last is
// printed once after the scan.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <string>

namespace kiv_test {
namespace {

constexpr uint32_t current = KIV_TOK_STATE_CURRENT, history = KIV_TOK_STATE_HISTORY,
                   content = KIV_TOK_BASKET_CONTENT, stats = KIV_TOK_BASKET_STATS;

struct file_entry {
    std::string rel; // under the tree; a trailing "/" makes a directory
    // Used only for files; for a directory it is ignored.
    std::string text;
};

// One row for either display. The printed text is the complete output, error lines included, since
// the handlers' messages are expected there as well.
struct display_case {
    const char *what;
    std::vector<file_entry> files;
    std::function<void(test_ctx &)> tokens;
    std::string printed;
    int status;
};

// A directory put where a file is expected exists but cannot be read as text. The rows below use
// this to tell an unreadable file from a missing one.
void make_files(const temp_root &root, const std::vector<file_entry> &files) {
    for (const file_entry &file : files) {
        // The check for an empty path comes first because back() on an empty string is undefined.
        if (!file.rel.empty() && file.rel.back() == '/') {
            root.make_dir(temp_root::tree(file.rel));
        } else {
            root.write_tree(file.rel, file.text);
        }
    }
}

// Both displays go through this loop. Each row gets its own tree, so a file made for one row
// cannot satisfy the lookup of another.
void run_cases(handler_fn handler, const std::vector<display_case> &cases) {
    for (const display_case &c : cases) {
        temp_root root;
        make_files(root, c.files);
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(handler, ctx);
        EXPECT_EQ(result.out, c.printed) << c.what << "\n" << describe(result);
        EXPECT_EQ(result.status, c.status) << c.what;
    }
}

// The directory is derived from the node: sup and sup-0 read sup/state, sup-2 reads sup-2/state,
// lc reads lc/state, and an unknown name reads state directly under the root. The node is settled
// by the whole token list, so a name that comes after the current keyword still decides which file
// is read.
TEST(StateDisplay, ChoosesNodeVnodeAndFile) {
    // Each file's text names its own place, so the printed line shows which path the handler took.
    const std::vector<file_entry> tree = {
        {"sup/state/current", "sup current\n"}, {"sup/state/history", "sup history\n"},
        {"lc/state/current", "lc current\n"},   {"sup-2/state/current", "sup-2 current\n"},
        {"state/current", "root current\n"},    {"sup-3/state/current", "sup-3 current\n"},
    };
    run_cases(
        kiv_cli_show_state,
        {
            {"sup current", tree, [](test_ctx &c) { c.keyword(KIV_TOK_SUP).keyword(current); },
             "sup current\n", 0},
            {"node name lc wins over sup", tree,
             [](test_ctx &c) {
                 c.keyword(KIV_TOK_SUP).text(KIV_TOK_NODE_NAME, "lc").keyword(current);
             },
             "lc current\n", 0},
            {"sup-2 reads its vnode directory", tree,
             [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-2").keyword(current); },
             "sup-2 current\n", 0},
            {"sup-0 reads the plain sup directory", tree,
             [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-0").keyword(current); },
             "sup current\n", 0},
            {"an unknown name reads the root level", tree,
             [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "bogus").keyword(current); },
             "root current\n", 0},
            {"a node name after the keyword still chooses the node", tree,
             [](test_ctx &c) { c.keyword(current).text(KIV_TOK_NODE_NAME, "lc"); }, "lc current\n",
             0},
            {"the last node name wins", tree,
             [](test_ctx &c) {
                 // With lc first and sup-2 last, the vnode of the later name has to be used as
                 // well, which leads to sup-2/state/current.
                 c.text(KIV_TOK_NODE_NAME, "lc").text(KIV_TOK_NODE_NAME, "sup-2").keyword(current);
             },
             "sup-2 current\n", 0},
            {"lc after sup-3: the vnode only counts for sup", tree,
             [](test_ctx &c) {
                 // The tree holds a sup-3 directory too, so a handler that let the old vnode
                 // affect lc would be caught.
                 c.text(KIV_TOK_NODE_NAME, "sup-3").text(KIV_TOK_NODE_NAME, "lc").keyword(current);
             },
             "lc current\n", 0},
            {"sup after sup-3 is the plain sup directory again", tree,
             [](test_ctx &c) {
                 // A plain sup puts the vnode back to 0. If the 3 were kept, the sup-3 file, which
                 // also exists in the tree, would be printed instead.
                 c.text(KIV_TOK_NODE_NAME, "sup-3").text(KIV_TOK_NODE_NAME, "sup").keyword(current);
             },
             "sup current\n", 0},
            {"sup-16 is no node: the root level, vnode 255 unused", tree,
             [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-16").keyword(current); },
             "root current\n", 0},
            {"current then history: only history", tree,
             [](test_ctx &c) { c.keyword(KIV_TOK_SUP).keyword(current).keyword(history); },
             "sup history\n", 0},
            {"neither keyword: an empty line", tree, [](test_ctx &c) { c.keyword(KIV_TOK_SUP); },
             "\n", 0},
        });
}

// A missing file and an unreadable one are handled differently. A missing file is reported by name
// and ends the work at once, so history is not printed although it exists. An unreadable file
// gives the general message with a blank before its newline, and only if it was the last one read:
// when current is a directory but history can be read, the result is "h" and status 0. A missing
// vnode directory does not fall back to plain sup.
TEST(StateDisplay, Failures) {
    run_cases(kiv_cli_show_state,
              {
                  {"current missing stops before history",
                   {{"sup/state/history", "h\n"}},
                   [](test_ctx &c) { c.keyword(KIV_TOK_SUP).keyword(current).keyword(history); },
                   "error fetching kiv state current information\n",
                   1},
                  {"history missing",
                   {},
                   [](test_ctx &c) { c.keyword(history); },
                   "error fetching kiv state history information\n",
                   1},
                  {"history unreadable after current was read",
                   {{"sup/state/current", "c\n"}, {"sup/state/history/", ""}},
                   [](test_ctx &c) { c.keyword(KIV_TOK_SUP).keyword(current).keyword(history); },
                   "error fetching kiv state information \n",
                   1},
                  {"a later good read hides an earlier failure",
                   {{"sup/state/current/", ""}, {"sup/state/history", "h\n"}},
                   [](test_ctx &c) { c.keyword(KIV_TOK_SUP).keyword(current).keyword(history); },
                   "h\n",
                   0},
                  {"vnode directory missing",
                   {{"sup/state/current", "c\n"}},
                   [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-3").keyword(current); },
                   "error fetching kiv state current information\n",
                   1},
              });
}

// The basket display reads from sup unless the lc keyword is given. When both keywords are
// present, the stats text replaces the content text. With neither, a single newline is printed and
// the status is 0.
TEST(BasketDisplay, ChoosesTheFile) {
    // The lc node has no content file on purpose of the row with the name lc: if the handler
    // followed that name, it would report missing content instead of printing the text from sup.
    const std::vector<file_entry> tree = {
        {"sup/sync/basket/content", "content\n"},
        {"sup/sync/basket/stats", "stats\n"},
        {"lc/sync/basket/stats", "lc stats\n"},
    };
    run_cases(
        kiv_cli_show_basket,
        {
            {"content", tree, [](test_ctx &c) { c.keyword(content); }, "content\n", 0},
            {"stats on lc", tree, [](test_ctx &c) { c.keyword(KIV_TOK_LC).keyword(stats); },
             "lc stats\n", 0},
            {"content then stats: only stats", tree,
             [](test_ctx &c) { c.keyword(content).keyword(stats); }, "stats\n", 0},
            {"node names are not read", tree,
             [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "lc").keyword(content); }, "content\n", 0},
            {"neither keyword: an empty line", tree, [](test_ctx &) {}, "\n", 0},
            {"content missing",
             {},
             [](test_ctx &c) { c.keyword(content); },
             "error fetching kiv basket content information\n",
             1},
            {"stats missing",
             {},
             [](test_ctx &c) { c.keyword(stats); },
             "error fetching kiv basket stats information\n",
             1},
            {"stats unreadable",
             {{"sup/sync/basket/stats/", ""}},
             [](test_ctx &c) { c.keyword(stats); },
             "error fetching kiv basket information \n",
             1},
        });
}

} // namespace
} // namespace kiv_test
