// SPDX-License-Identifier: Apache-2.0
// What a starved or racing system does to the commands: a full disk under a filter
// script, a tree file that goes away between the existence test and the read. Each is
// one line of report, and nothing is left half done.
#include "faults/syscall_faults.h"
#include "filters/filter_test_support.h"

#include <string>
#include <vector>

namespace kiv_test {
namespace {

struct disk_fault {
    const char *label;
    syscall_faults faults;
};

TEST(FailurePaths, FullDiskLeavesTheOldScriptWholeAndLoadsNothing) {
    const disk_fault disk_faults[] = {
        {"no space for the first byte", {"", 0, false}},
        {"no space after ten bytes", {"", 10, false}},
        {"close reports the lost write", {"", -1, true}},
    };
    for (const script_command &command : script_commands) {
        for (const disk_fault &fault : disk_faults) {
            filter_root root;
            root.write(command.path, "old script\n", 0644);
            std::vector<std::string> before = root.listing();
            inject(fault.faults);
            run_result result = call_built(command.handler, command.build);
            inject({});
            std::string where = std::string(command.label) + ", " + fault.label;
            EXPECT_EQ(root.read(command.path), "old script\n") << where;
            EXPECT_EQ(root.listing(), before) << where << ": a temporary file stayed";
            EXPECT_EQ(to_string(root.tool_calls()), "") << where;
            EXPECT_EQ(result.out, command.open_failure_out) << where << "\n" << describe(result);
        }
    }
}

struct vanishing_case {
    const char *label;
    handler_fn handler;
    const char *file;               // present when tested for, gone when opened
    std::vector<std::string> lines; // what may be printed: one of these, once
};

TEST(FailurePaths, TreeFileThatVanishesBeforeTheReadIsOneErrorLine) {
    const vanishing_case cases[] = {
        {"trace on the supervisor",
         kiv_cli_show_trace,
         "sup/conf/trace",
         {"error fetching KIV trace information \n", "error fetching kiv trace information \n"}},
        {"trace on the line card",
         kiv_cli_show_trace,
         "lc/conf/trace",
         {"error fetching KIV trace information \n", "error fetching kiv trace information \n"}},
    };
    for (const vanishing_case &c : cases) {
        temp_root root;
        root.write_tree(c.file, "0x00000001\n");
        inject({std::string("/") + c.file, -1, false});
        test_ctx ctx;
        run_result result = call(c.handler, ctx);
        inject({});
        bool one_of = false;
        for (const std::string &line : c.lines) {
            one_of = one_of || result.out == line;
        }
        EXPECT_TRUE(one_of) << c.label << "\n" << describe(result);
        EXPECT_EQ(result.status, 1) << c.label;
    }
}

} // namespace
} // namespace kiv_test
