// SPDX-License-Identifier: Apache-2.0
// The statistics tree displays: one file each, or one error line.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <string>
#include <unistd.h>

namespace kiv_test {
namespace {

// A display whose file is fixed; `file` is where a "sup" command finds it.
struct display_case {
    // Used in failure messages; it tells which row of the table broke inside a loop.
    const char *name;
    handler_fn handler;
    // The path is relative to the statistics tree. Rows with "sup/" rely on show_on_sup passing
    // the sup keyword; memory, memory buddy and buffers sit at the root of the tree, where that
    // keyword changes nothing.
    const char *file;
    // Kept apart from unreadable_line because the two texts can differ in letter case: buffers
    // says "kiv" when the file is absent and "KIV" when it cannot be read, and trace does the
    // reverse. The space before the line end is part of the compared text.
    const char *missing_line;    // with the file absent
    const char *unreadable_line; // with a directory in its place
    // A row that stops after unreadable_line gets the empty string. Memory buddy sets it, and its
    // path line is expected before an error line as well as before the file's text.
    const char *leading = "";    // printed before anything else
};

// A row added here is run by the five tests that loop over the table: normal text, empty file,
// missing file, directory in place of the file, and file without read permission.
const display_case display_cases[] = {
    {"memory", kiv_cli_show_memory, "mem/stats", "error fetching KIV memory information \n",
     "error fetching KIV memory information \n"},
    {"memory buddy", kiv_cli_show_memory_buddy, "mem/buddy",
     "error fetching KIV memory information \n", "error fetching KIV memory information \n",
     "path = /proc/orvo/sw/kiv\n"},
    {"buffers", kiv_cli_show_buffers, "buffers", "error fetching kiv buffers information \n",
     "error fetching KIV buffers information \n"},
    {"trace", kiv_cli_show_trace, "sup/conf/trace", "error fetching KIV trace information \n",
     "error fetching kiv trace information \n"},
    {"history", kiv_cli_show_history, "sup/state/history",
     "error fetching kiv state history information \n",
     "error fetching KIV state_history information \n"},
    {"gsync state", kiv_cli_show_gsync_state, "sup/sync/gsync_state",
     "error fetching kiv gsync state information \n",
     "error fetching kiv gsync state information \n"},
    {"standby stats", kiv_cli_show_standby_stats, "sup/sync/standby_stats",
     "error fetching kiv standby stats information \n",
     "error fetching kiv standby stats information \n"},
    {"active stats", kiv_cli_show_active_stats, "sup/sync/active_stats",
     "error fetching kiv active stats information \n",
     "error fetching kiv active stats information \n"},
    {"sync mode", kiv_cli_show_sync_mode, "sup/sync/sync_mode",
     "error fetching kiv sync mode information \n", "error fetching kiv sync mode information \n"},
    {"sequence numbers", kiv_cli_show_sequence_numbers, "sup/sync/seq_no",
     "error fetching KIV sync seqno information \n",
     "error fetching KIV sync seqno information \n"},
};

// Builds a new context on each call, so no keyword carries over from one display to the next.
run_result show_on_sup(const display_case &display) {
    test_ctx ctx;
    ctx.keyword(KIV_TOK_SUP);
    return call(display.handler, ctx);
}

TEST(TreeDisplays, PrintTheFileUnchanged) {
    for (const display_case &display : display_cases) {
        // A new root for each display leaves just this display's file in the tree; a handler that
        // opened another display's path would find nothing and print its error line.
        temp_root root;
        root.write_tree(display.file, "line one\nline two\n");
        run_result result = show_on_sup(display);
        // The text already ends in a line end, so a handler that added one regardless would fail
        // here.
        EXPECT_EQ(result.out, std::string(display.leading) + "line one\nline two\n")
            << display.name << "\n"
            << describe(result);
        EXPECT_EQ(result.status, 0) << display.name;
        EXPECT_EQ(result.err, "") << display.name;
    }
}

// An empty file counts as success, unlike a missing one. Empty text has no line end of its own, so
// one is added: the output is the same as for a file that holds a single "\n", with status 0.
TEST(TreeDisplays, EmptyFilePrintsOneEmptyLine) {
    for (const display_case &display : display_cases) {
        temp_root root;
        root.write_tree(display.file, "");
        run_result result = show_on_sup(display);
        EXPECT_EQ(result.out, std::string(display.leading) + "\n") << display.name;
        EXPECT_EQ(result.status, 0) << display.name;
    }
}

TEST(TreeDisplays, MissingFilePrintsTheFirstErrorLine) {
    for (const display_case &display : display_cases) {
        temp_root root;
        run_result result = show_on_sup(display);
        // The error line is expected on standard output, where the display's text would have gone,
        // and the status of 1 is what tells a caller that it is an error.
        EXPECT_EQ(result.out, std::string(display.leading) + display.missing_line) << display.name;
        EXPECT_EQ(result.status, 1) << display.name;
    }
}

// The path exists here but yields no text, which is a different failure from absence. The
// permission test below expects the same line, so unreadable_line covers both.
TEST(TreeDisplays, DirectoryInPlaceOfTheFilePrintsTheSecondErrorLine) {
    for (const display_case &display : display_cases) {
        temp_root root;
        // write_tree takes the tree-relative path itself, while make_dir and write need it passed
        // through temp_root::tree first.
        root.make_dir(temp_root::tree(display.file));
        run_result result = show_on_sup(display);
        EXPECT_EQ(result.out, std::string(display.leading) + display.unreadable_line)
            << display.name;
        EXPECT_EQ(result.status, 1) << display.name;
    }
}

// Mode 0000 does not stop a superuser from reading, so the handler runs in a child that gives up
// its privileges first. The test process keeps its own and can go on to make and remove the next
// root.
TEST(TreeDisplays, FileWithoutReadPermissionPrintsTheSecondErrorLine) {
    for (const display_case &display : display_cases) {
        temp_root root;
        root.write(temp_root::tree(display.file), "secret\n", 0000);
        child_result child = run_in_child(
            [&] {
                test_ctx ctx;
                ctx.keyword(KIV_TOK_SUP);
                return display.handler(ctx.get());
            },
            become_unprivileged);
        // Without a normal exit the child's output and status mean nothing, so the test stops here
        // and leaves the remaining displays unchecked.
        ASSERT_TRUE(child.exited) << display.name;
        EXPECT_EQ(child.run.out, std::string(display.leading) + display.unreadable_line)
            << display.name;
        EXPECT_EQ(child.run.status, 1) << display.name;
    }
}

// The content is a std::string so that a row can hold a NUL byte. That row gives the length 6
// explicitly; built from the bare literal, the string would end after "ab".
struct text_case {
    const char *what;
    std::string content;
    std::string printed;
};

// The rows fix one rule: take at most 4095 bytes, stop at the first NUL, then add a line end if
// the text has none. So 4094 x's and a line end print unchanged, 4095 x's gain a line end, and
// 5000 y's print as 4095 y's and a line end.
TEST(TreeDisplays, FileTextEdges) {
    const text_case cases[] = {
        {"ends in a line end", "a\nb\n", "a\nb\n"},
        {"ends without a line end: printed whole", "a\nb", "a\nb\n"},
        {"holds a NUL byte: printing stops there", std::string("ab\0cd\n", 6), "ab\n"},
        {"4095 bytes ending in a line end", std::string(4094, 'x') + "\n",
         std::string(4094, 'x') + "\n"},
        {"4095 bytes without a line end", std::string(4095, 'x'), std::string(4095, 'x') + "\n"},
        {"longer than one read: its first 4095 bytes", std::string(5000, 'y'),
         std::string(4095, 'y') + "\n"},
        {"just a line end", "\n", "\n"},
    };
    for (const text_case &c : cases) {
        temp_root root;
        root.write_tree("buffers", c.content);
        run_result result = call(kiv_cli_show_buffers);
        EXPECT_EQ(result.out, c.printed) << c.what;
        EXPECT_EQ(result.status, 0) << c.what;
    }
}

// The second write adds the sup file while the lc file stays in place, so the changed output shows
// that sup is preferred, and lc is read when sup has no file.
TEST(TreeDisplays, TraceFallsBackToTheLineCard) {
    temp_root root;
    root.write_tree("lc/conf/trace", "0x00000010\n");
    EXPECT_EQ(call(kiv_cli_show_trace).out, "0x00000010\n");
    root.write_tree("sup/conf/trace", "0x00000001\n");
    EXPECT_EQ(call(kiv_cli_show_trace).out, "0x00000001\n");
}

// The order of the keywords matters: they are added to the context as listed, and the first node
// keyword decides.
struct node_case {
    const char *what;
    std::vector<uint32_t> keywords;
    std::string printed;
};

TEST(TreeDisplays, NodeKeywordChoosesTheDirectory) {
    const node_case cases[] = {
        {"sup", {KIV_TOK_SUP}, "sup\n"},
        {"lc", {KIV_TOK_LC}, "lc\n"},
        {"lc then sup: the first wins", {KIV_TOK_LC, KIV_TOK_SUP}, "lc\n"},
        {"sup then lc: the first wins", {KIV_TOK_SUP, KIV_TOK_LC}, "sup\n"},
        {"no keyword: sup first", {}, "sup\n"},
    };
    for (const node_case &c : cases) {
        temp_root root;
        // Each copy holds the name of its own node, so the printed text tells which file was
        // opened. With both present, the row without keywords tests preference, not fallback.
        root.write_tree("sup/sync/gsync_state", "sup\n");
        root.write_tree("lc/sync/gsync_state", "lc\n");
        test_ctx ctx;
        for (uint32_t id : c.keywords) {
            ctx.keyword(id);
        }
        EXPECT_EQ(call(kiv_cli_show_gsync_state, ctx).out, c.printed) << c.what;
    }
}

// Every copy of the file is present; "lc" then the node name "sup" tells which node
// the display reads: the keyword for most, never the node name, and a fixed node for
// the root-level and any-node displays.
TEST(TreeDisplays, EachDisplayReadsItsOwnNode) {
    // Here rel leaves out the node directory, unlike display_case::file, because the test writes
    // the same path at the root, under sup and under lc.
    struct source_case {
        const char *name;
        handler_fn handler;
        const char *rel;
        const char *reads; // "root", "sup" or "lc"
    };
    const source_case cases[] = {
        {"memory", kiv_cli_show_memory, "mem/stats", "root"},
        {"buffers", kiv_cli_show_buffers, "buffers", "root"},
        {"trace", kiv_cli_show_trace, "conf/trace", "sup"},
        {"history", kiv_cli_show_history, "state/history", "lc"},
        {"gsync state", kiv_cli_show_gsync_state, "sync/gsync_state", "lc"},
        {"standby stats", kiv_cli_show_standby_stats, "sync/standby_stats", "lc"},
        {"active stats", kiv_cli_show_active_stats, "sync/active_stats", "lc"},
        {"sync mode", kiv_cli_show_sync_mode, "sync/sync_mode", "lc"},
        {"sequence numbers", kiv_cli_show_sequence_numbers, "sync/seq_no", "lc"},
    };
    for (const source_case &c : cases) {
        temp_root root;
        root.write_tree(c.rel, "root\n");
        root.write_tree(std::string("sup/") + c.rel, "sup\n");
        root.write_tree(std::string("lc/") + c.rel, "lc\n");
        test_ctx ctx;
        // The keyword and the node name contradict each other on purpose. Trace still reads sup,
        // so it follows neither a keyword nor a fallback while the sup file exists.
        ctx.keyword(KIV_TOK_LC).text(KIV_TOK_NODE_NAME, "sup");
        run_result result = call(c.handler, ctx);
        EXPECT_EQ(result.out, std::string(c.reads) + "\n") << c.name << "\n" << describe(result);
        EXPECT_EQ(result.status, 0) << c.name;
    }
}

// Completes the "no keyword: sup first" row above: without a sup copy the display moves on to lc
// and still succeeds.
TEST(TreeDisplays, AnyNodeWithOnlyTheLineCardFile) {
    temp_root root;
    root.write_tree("lc/sync/seq_no", "seq 5\n");
    run_result result = call(kiv_cli_show_sequence_numbers);
    EXPECT_EQ(result.out, "seq 5\n");
    EXPECT_EQ(result.status, 0);
}

// Both the keyword and the file point at sup, yet the missing-file line is expected, since nothing
// exists at the root level.
TEST(TreeDisplays, BuffersAreReadAtTheRootLevel) {
    temp_root root;
    root.write_tree("sup/buffers", "not this\n");
    test_ctx ctx;
    ctx.keyword(KIV_TOK_SUP);
    EXPECT_EQ(call(kiv_cli_show_buffers, ctx).out, "error fetching kiv buffers information \n");
}

} // namespace
} // namespace kiv_test
