// SPDX-License-Identifier: Apache-2.0
// The system root: an unusable KIV_SYSROOT is refused before anything happens, and a
// usable one moves every device place under it.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kiv_test {
namespace {

class root_override {
  public:
    explicit root_override(const std::string &value) { ::setenv("KIV_SYSROOT", value.c_str(), 1); }
    root_override(const root_override &) = delete;
    root_override &operator=(const root_override &) = delete;
    ~root_override() { ::unsetenv("KIV_SYSROOT"); }
};

struct bad_root_case {
    const char *what;
    std::string suffix; // appended to a real root, or the whole value when `relative`
    bool relative;
    const char *line;
};

const char *const not_absolute = "kiv: KIV_SYSROOT is not an absolute path\n";
const char *const too_long = "kiv: KIV_SYSROOT is longer than 255 characters\n";
const char *const bad_char =
    "kiv: KIV_SYSROOT holds a character other than A-Z a-z 0-9 / . _ + -\n";

TEST(SystemRoot, UnusableRootIsRefusedBeforeAnythingHappens) {
    const bad_root_case cases[] = {
        {"relative", "relative/root", true, not_absolute},
        {"dot", ".", true, not_absolute},
        {"over 255 characters", "/" + std::string(300, 'a'), false, too_long},
        // One line only, and the first fault in this order: relative, too long, a character.
        {"relative, with a blank", "relative root", true, not_absolute},
        {"over 255 characters, with a blank early", "/ " + std::string(300, 'a'), false, too_long},
        {"semicolon", ";touch planted", false, bad_char},
        {"blank", "/with blank", false, bad_char},
        {"command substitution", "$(touch planted)", false, bad_char},
        {"backquote", "`touch planted`", false, bad_char},
        {"glob", "/*", false, bad_char},
        {"line end", "\ntouch planted", false, bad_char},
        {"quote", "'", false, bad_char},
    };
    for (const bad_root_case &c : cases) {
        temp_root root;
        root.write_tree("sup/state/current", "state\n");
        std::string value = c.relative ? c.suffix : root.dir() + c.suffix;
        root_override unusable(value);
        for (handler_fn handler : {kiv_cli_show_memory_buddy, kiv_cli_show_state,
                                   kiv_cli_show_trace, kiv_cli_show_buffers}) {
            test_ctx ctx;
            ctx.keyword(KIV_TOK_SUP).keyword(KIV_TOK_STATE_CURRENT);
            run_result result = call(handler, ctx);
            EXPECT_EQ(result.status, 1) << c.what;
            EXPECT_EQ(result.out, "") << c.what;
            EXPECT_EQ(result.err, c.line) << c.what;
        }
        EXPECT_FALSE(root.exists("/planted")) << c.what;
    }
}

TEST(SystemRoot, RootOfExactly255CharactersIsUsable) {
    temp_root root;
    const std::string &deep = root.dir();
    std::string padding(255 - deep.size() - 1, 'r');
    root.write("/" + padding + "/proc/orvo/sw/kiv/buffers", "deep\n");
    root_override usable(deep + "/" + padding);
    EXPECT_EQ(call(kiv_cli_show_buffers).out, "deep\n");
}

TEST(SystemRoot, TrailingSlashesAreIgnored) {
    temp_root root;
    root.write_tree("buffers", "b\n");
    root_override slashed(root.dir() + "//");
    EXPECT_EQ(call(kiv_cli_show_buffers).out, "b\n");
}

// A root that ends in '/' stands for the same folder at every kind of place: a tree
// read, a file that a handler writes, a path in a shell line, a program started
// directly. What the program is given has one slash between root and device path.
TEST(SystemRoot, ARootEndingInASlashPlacesEveryPathOnce) {
    for (const char *slashes : {"/", "//"}) {
        temp_root root;
        root.write_tree("buffers", "b\n");
        root.write("/bootflash/my.fil", "[start] {}\n");
        root.make_dir("/tmp");
        root.install_tool("hookctl");
        root_override slashed(root.dir() + slashes);

        EXPECT_EQ(call(kiv_cli_show_buffers).out, "b\n") << slashes;
        test_ctx trx;
        trx.number(KIV_TOK_TRX_OPCODE, 5);
        EXPECT_EQ(call(kiv_dbg_trx_id_handler, trx).status, 0) << slashes;
        EXPECT_TRUE(root.exists("/tmp/trx_id_fil")) << slashes;
        test_ctx file;
        file.text(KIV_TOK_FILTER_FILE, "my.fil");
        EXPECT_EQ(call(kiv_dbg_fil_handler, file).status, 0) << slashes;

        const std::vector<tool_call> expected = {
            {"hookctl", {"start", root.dir() + "/tmp/trx_id_fil", "N", "0", "0"}},
            {"hookctl", {"start", root.dir() + "/bootflash/my.fil", "N", "0", "0"}},
        };
        EXPECT_EQ(to_string(root.tool_calls()), to_string(expected)) << slashes;
    }
}

// The length is the variable's own: a final slash that takes it past 255 is refused.
TEST(SystemRoot, TheLimitCountsTheFinalSlash) {
    temp_root root;
    std::string padding(255 - root.dir().size() - 1, 'r');
    root.write("/" + padding + "/proc/orvo/sw/kiv/buffers", "deep\n");
    root_override over(root.dir() + "/" + padding + "/");
    run_result result = call(kiv_cli_show_buffers);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, too_long);
}

TEST(SystemRoot, PrintedPathsAreInDeviceForm) {
    temp_root root;
    root.write_tree("mem/buddy", "order 0\n");
    run_result result = call(kiv_cli_show_memory_buddy);
    EXPECT_EQ(result.out, "path = /proc/orvo/sw/kiv\norder 0\n");
}

TEST(SystemRoot, DeviceLimitsCountWithoutTheRoot) {
    // A long root does not shorten what fits: the 63-character path limit applies to
    // the device form.
    temp_root root;
    std::string padding(180, 'p');
    root.write("/" + padding + "/proc/orvo/sw/kiv/sup/sync/standby_stats", "standby\n");
    root_override long_root(root.dir() + "/" + padding);
    test_ctx ctx;
    ctx.keyword(KIV_TOK_SUP);
    EXPECT_EQ(call(kiv_cli_show_standby_stats, ctx).out, "standby\n");
}

} // namespace
} // namespace kiv_test
