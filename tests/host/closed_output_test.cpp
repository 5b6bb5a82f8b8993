// kivsh with standard descriptors closed or with a reader that stops early, as under
// "kivsh -c ... | head -1" or "kivsh -c ... >&-": it ends promptly, says at most one
// line about it and prints nothing into the files it works on.
#include "kivsh_run.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kivsh_test::describe;

constexpr int limit_ms = 20000; // the hang this guards against never ends by itself

// The opcode listing of a fresh simulated device is far larger than a pipe holds.
const char listing[] = "show system internal kiv opcodes";

struct ending_case {
    const char *filters;
    std::vector<int> closed;
    std::size_t out_limit;
};

TEST(KivshOutputEnds, ClosedOrAbandonedOutputEndsPromptlyWithoutAnErrorStorm) {
    kiv_test::temp_root root;
    std::string device = root.host("/device");
    const ending_case cases[] = {
        {"", {1}, 0},
        {"| include a", {1}, 0},
        {"| count", {1}, 0},
        {"| include a", {1, 2}, 0},
        {"| include a", {0}, 0},
        {"", {}, 20},
        {"| include a", {}, 20},
        {"| exclude zzz | count", {}, 1},
    };
    for (const ending_case &c : cases) {
        bool without_stderr = std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end();
        if (without_stderr && std::getenv("KIV_UNDER_VALGRIND") != nullptr) {
            continue; // valgrind itself does not start without standard error
        }
        kivsh_test::kivsh_call call{
            {"--root", device, "-c", std::string(listing) + " " + c.filters},
            "",
            {},
            "",
            c.closed,
            limit_ms,
            c.out_limit};
        kivsh_test::kivsh_result r = kivsh_test::run_kivsh_call(call);
        std::string shown = std::string(c.filters) + ", closed " + std::to_string(c.closed.size()) +
                            ", limit " + std::to_string(c.out_limit) + "\n" + describe(r);
        EXPECT_NE(r.status, 128 + SIGKILL) << "hung: " << shown;
        // A reader that leaves ends kivsh by SIGPIPE, or by failed writes when the signal
        // is ignored (as it is in this test's children): either way it ends.
        EXPECT_TRUE(r.status == 0 || (c.out_limit > 0 && r.status == 128 + SIGPIPE)) << shown;
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown;
    }
}

} // namespace
