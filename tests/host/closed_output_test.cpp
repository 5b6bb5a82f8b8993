// SPDX-License-Identifier: Apache-2.0
// kivsh with standard descriptors closed, full or broken, or with a reader that stops
// early, as under "kivsh -c ... | head -1", "kivsh -c ... >&-" or "> /dev/full": it ends
// promptly, says at most one line about it and prints nothing into the files it works
// on; output that could not be written is a failure, a reader that left is not.
#include "kivsh_run.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kiv_test::describe;

constexpr int limit_ms = 20000; // the hang this guards against never ends by itself

// The opcode listing of a fresh simulated device is far larger than a pipe holds.
const char listing[] = "show system internal kiv opcodes";

struct ending_case {
    const char *filters;
    std::vector<int> closed;
    std::size_t out_limit;
    bool lost; // standard output closed: exit status 1
};

TEST(KivshOutputEnds, ClosedOrAbandonedOutputEndsPromptlyWithoutAnErrorStorm) {
    kiv_test::temp_root root;
    std::string device = root.host("/device");
    const ending_case cases[] = {
        {"", {1}, 0, true},
        {"| include a", {1}, 0, true},
        {"| count", {1}, 0, true},
        {"| include a", {1, 2}, 0, true},
        {"| include a", {0}, 0, false},
        {"", {}, 20, false},
        {"| include a", {}, 20, false},
        {"| exclude zzz | count", {}, 1, false},
    };
    for (const ending_case &c : cases) {
        bool without_stderr = std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end();
        if (without_stderr && std::getenv("KIV_UNDER_VALGRIND") != nullptr) {
            continue; // valgrind itself does not start without standard error
        }
        kiv_test::kivsh_call call{{"--root", device, "-c", std::string(listing) + " " + c.filters},
                                  "",
                                  {},
                                  "",
                                  c.closed,
                                  limit_ms,
                                  c.out_limit};
        kiv_test::kivsh_result r = kiv_test::run_kivsh_call(call);
        std::string shown = std::string(c.filters) + ", closed " + std::to_string(c.closed.size()) +
                            ", limit " + std::to_string(c.out_limit) + "\n" + describe(r);
        EXPECT_NE(r.status, 128 + SIGKILL) << "hung: " << shown;
        // A reader that leaves ends kivsh by SIGPIPE, or by failed writes when the signal
        // is ignored (as it is in this test's children): either way it ends.
        if (c.lost) {
            EXPECT_EQ(r.status, 1) << shown;
        } else {
            EXPECT_TRUE(r.status == 0 || (c.out_limit > 0 && r.status == 128 + SIGPIPE)) << shown;
            EXPECT_EQ(r.err, "") << shown;
        }
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown;
    }
}

enum class route { full, closed, hung_up };
enum class run_mode { single, script, script_file, typed, call };

struct lost_output_command {
    const char *line;
    std::vector<std::string> call; // the same command through --call
};

struct lost_output_case {
    route to;
    const char *reason; // what the one line names
};

// Every way of running kivsh, with a command that prints through stdio and one whose
// program writes to the descriptor itself: exit status 1 and the one line.
TEST(KivshOutputEnds, OutputThatCannotBeWrittenIsOneLineAndExitStatusOne) {
    kiv_test::temp_root root;
    const std::string device = root.host("/device");
    ASSERT_EQ(kiv_test::run_kivsh({"--root", device, "-c", "help"}).status, 0);
    const lost_output_case routes[] = {
        {route::full, "No space left on device"},
        {route::closed, "Bad file descriptor"},
        {route::hung_up, "Input/output error"},
    };
    const lost_output_command commands[] = {
        {"show system internal kiv memory", {"kiv_cli_show_memory"}},       // the handler's stdio
        {"show system internal kiv sup saps", {"kiv_cli_show_saps", "22"}}, // its program's
        {"simulate status", {}}, // kivsh's own command; no handler to --call
    };
    const run_mode modes[] = {run_mode::single, run_mode::script, run_mode::script_file,
                              run_mode::typed, run_mode::call};
    const char *mode_names[] = {"-c", "script", "script file", "typed", "--call"};
    for (const lost_output_case &c : routes) {
        for (const lost_output_command &listed : commands) {
            const char *command = listed.line;
            for (run_mode mode : modes) {
                if (mode == run_mode::call && listed.call.empty()) {
                    continue;
                }
                kiv_test::kivsh_call call{{"--root", device}, "", {}};
                const std::string lines = std::string(command) + "\n" + command + "\n";
                const std::string script = root.host("/script");
                switch (mode) {
                case run_mode::single:
                    call.args.insert(call.args.end(), {"-c", command, "-c", command});
                    break;
                case run_mode::script:
                    call.input = lines;
                    break;
                case run_mode::script_file:
                    root.write("/script", lines);
                    call.in_file = script;
                    break;
                case run_mode::typed:
                    call.typed = true;
                    call.input = std::string(command) + "\r" + command + "\rexit\r";
                    call.env = {{"XDG_STATE_HOME", root.host("/state")}};
                    break;
                case run_mode::call:
                    call.args.push_back("--call");
                    call.args.insert(call.args.end(), listed.call.begin(), listed.call.end());
                    break;
                }
                call.out_file = c.to == route::full ? "/dev/full" : "";
                call.out_hung_up = c.to == route::hung_up;
                call.closed = c.to == route::closed ? std::vector<int>{1} : std::vector<int>{};
                call.timeout_ms = limit_ms;
                kiv_test::kivsh_result r = kiv_test::run_kivsh_call(call);
                std::string shown = std::string(c.reason) + ", " + command + ", " +
                                    mode_names[static_cast<int>(mode)] + "\n" + describe(r);
                EXPECT_EQ(r.status, 1) << shown;
                EXPECT_EQ(r.err, std::string("% Cannot write standard output: ") + c.reason + "\n")
                    << shown;
            }
        }
    }
}

} // namespace
