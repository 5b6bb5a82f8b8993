// SPDX-License-Identifier: Apache-2.0
// What the three script-writing commands share: the script replaces whatever stands at
// its fixed name, symlinks included, and a script that cannot be written is not loaded.
#include "filter_test_support.h"

#include <kiv/tokens.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace kiv_test {
namespace {

// The script a command writes into a fresh root.
std::string fresh_script(const script_command &command) {
    // Nothing stands at the script name in this root, so the result is the text to expect when
    // something does.
    filter_root root;
    call_built(command.handler, command.build);
    // Returned by value, so the text outlives the root it was read from.
    return root.read(command.path);
}

// Following the link would overwrite the file it points to. The command must put a regular file in
// place of the link and leave the target as it was.
TEST(ScriptFiles, SymlinkAtTheScriptNameIsReplacedNotFollowed) {
    for (const script_command &command : script_commands) {
        // Taken before this test makes its own root, because handlers find their root through the
        // process-wide KIV_SYSROOT and two roots should not overlap.
        std::string expected = fresh_script(command);
        filter_root root;
        root.write("/victim", "precious\n");
        // The link target is a real path, since the operating system resolves it without knowing
        // about the temporary root.
        root.symlink(root.host("/victim"), command.path);
        run_result result = call_built(command.handler, command.build);
        EXPECT_EQ(root.read("/victim"), "precious\n") << command.label;
        struct stat st {};
        // lstat looks at the name itself. stat would follow a surviving link to the victim, also a
        // regular file, and hide the failure.
        ASSERT_EQ(::lstat(root.host(command.path).c_str(), &st), 0) << command.label;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << command.label;
        // The mask 07777 keeps the permission bits and also setuid, setgid and sticky, so none of
        // those may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << command.label;
        EXPECT_EQ(root.read(command.path), expected) << command.label;
        EXPECT_EQ(root.tool_calls().size(), 1u) << command.label << "\n" << describe(result);
    }
}

TEST(ScriptFiles, LongerOldScriptIsReplacedWholeAndNoTemporaryFileStays) {
    for (const script_command &command : script_commands) {
        std::string expected = fresh_script(command);
        filter_root root;
        // Longer than the new script, so writing over it without truncation would leave a tail of
        // '#'. The mode 0600 also differs from that of a newly written script.
        root.write(command.path, std::string(4000, '#'), 0600);
        call_built(command.handler, command.build);
        EXPECT_EQ(root.read(command.path), expected) << command.label;
        // The full listing is compared, so a temporary file left anywhere under the root would
        // show up as an extra entry.
        EXPECT_EQ(root.listing(),
                  (std::vector<std::string>{"/bootflash", "/orvo", "/orvo/bin", "/orvo/bin/hookctl",
                                            "/tmp", command.path}))
            << command.label;
    }
}

TEST(ScriptFiles, ScriptThatCannotBeWrittenIsNotLoaded) {
    struct blocker {
        const char *label;
        // Prepares the obstacle in an otherwise usable root; path is the script name of the
        // command under test.
        void (*plant)(const temp_root &root, const std::string &path);
    };
    // The first blocker does nothing because the plain temp_root below has no /tmp. The second
    // makes a folder with another folder inside, which neither a rename of a file nor rmdir can
    // clear away.
    const blocker blockers[] = {
        {"no /tmp folder", [](const temp_root &, const std::string &) {}},
        {"a folder at the script name",
         [](const temp_root &root, const std::string &path) { root.make_dir(path + "/inside"); }},
    };
    for (const script_command &command : script_commands) {
        for (const blocker &b : blockers) {
            temp_root root;
            root.install_tool("hookctl");
            b.plant(root, command.path);
            // Taken after the obstacle is planted, so the last check sees only what the command
            // itself changed.
            std::vector<std::string> before = root.listing();
            run_result result = call_built(command.handler, command.build);
            EXPECT_EQ(result.out, command.open_failure_out)
                << command.label << ", " << b.label << "\n"
                << describe(result);
            // Each command has its own return value for the same failure. For the send failure
            // command it is the printed length, 63 characters with the newline.
            if (command.open_failure_status == failure_status::printed_count) {
                EXPECT_EQ(result.status, static_cast<int>(command.open_failure_out.size()));
            } else if (command.open_failure_status == failure_status::one) {
                EXPECT_EQ(result.status, 1);
            } else {
                EXPECT_GE(result.status, 0); // puts succeeded; its count is the C library's
                std::string line = command.open_failure_out;
                // puts adds the newline itself, so it is taken off before asking what puts returns
                // for this line.
                line.pop_back();
                EXPECT_EQ(result.status, puts_status(line.c_str())) << command.label;
            }
            EXPECT_EQ(to_string(root.tool_calls()), "") << command.label << ", " << b.label;
            EXPECT_EQ(root.listing(), before) << command.label << ", " << b.label;
        }
    }
}

TEST(ScriptFiles, UnusableRootRefusesEveryFilterCommand) {
    const handler_fn handlers[] = {kiv_dbg_fil_handler, kiv_dbg_trx_id_handler,
                                   kiv_send_failure_handler, kiv_cli_set_qlimit};
    for (handler_fn handler : handlers) {
        filter_root root;
        ::setenv("KIV_SYSROOT", "relative/root", 1);
        test_ctx ctx;
        // One token list serves all four handlers. The file name matters: without it the file
        // command would also return 1, but for the missing name and not for the root.
        ctx.text(KIV_TOK_FILTER_FILE, "a").text(KIV_TOK_NODE_NAME, "lc");
        // The bad value is in force only for this call; it is put back before the recorded tool
        // calls are read.
        run_result result = call(handler, ctx);
        ::setenv("KIV_SYSROOT", root.dir().c_str(), 1);
        EXPECT_EQ(result.status, 1);
        // The reason goes to standard error alone, which tells this refusal from the others that
        // return 1.
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
        EXPECT_EQ(to_string(root.tool_calls()), "");
    }
}

TEST(ScriptFiles, NullContextDoesNotCrash) {
    struct null_case {
        handler_fn handler;
        const char *out;
    };
    // A null context acts like one without tokens: the file command misses its name, while the
    // other three need no token and go on to load a script.
    const null_case cases[] = {
        {kiv_dbg_fil_handler, "A filter file name is needed\n"},
        {kiv_dbg_trx_id_handler, "hookctl ran\n"},
        {kiv_send_failure_handler, "hookctl ran\n"},
        {kiv_cli_set_qlimit, "hookctl ran\n"},
    };
    for (const null_case &tc : cases) {
        filter_root root;
        // Run in a child, so a crash ends only the child and can be reported with its signal.
        child_result child = run_in_child([&] { return tc.handler(nullptr); });
        ASSERT_TRUE(child.exited) << "signal " << child.signal;
        EXPECT_EQ(child.run.out, tc.out);
    }
}

} // namespace
} // namespace kiv_test
