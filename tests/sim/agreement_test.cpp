// SPDX-License-Identifier: Apache-2.0
// Several hosts on one device see one device: at each moment of a frozen clock, shells
// started at once, a host written in C and the statistics tree read directly print the
// same state and the same counters, however the clock was moved before; and on a running
// clock, within one second, the same as the tree that the device process keeps.
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include "device/device_process.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *state_command = "show system internal kiv sup state current";
// A SAP that the device's traffic loads (seed 1), so that its counters move.
constexpr const char *loaded_sap = "15";

kiv_test::tool_run kivsh(const std::string &root, const std::string &command) {
    return kiv_test::run_program(KIVSH_PROGRAM, {"--root", root, "-c", command});
}

// What every host printed, started at once: three shells and the C host.
std::vector<kiv_test::tool_run> hosts_at_once(const std::string &root) {
    const std::string counters =
        std::string("show system internal kiv sap ") + loaded_sap + " counters";
    std::vector<std::future<kiv_test::tool_run>> runs;
    for (int shell = 0; shell < 3; ++shell) {
        runs.push_back(std::async(std::launch::async, [&] {
            kiv_test::tool_run state = kivsh(root, state_command);
            kiv_test::tool_run sap = kivsh(root, counters);
            state.out += sap.out;
            state.status |= sap.status;
            return state;
        }));
    }
    runs.push_back(std::async(
        std::launch::async, [&] { return kiv_test::run_program(KIV_DEVICE_HOST, {loaded_sap}); }));
    std::vector<kiv_test::tool_run> seen;
    for (auto &run : runs) {
        seen.push_back(run.get());
    }
    return seen;
}

TEST(SeveralHosts, ShellsACHostAndTheTreeAgreeAtEveryMoment) {
    ::setenv("TZ", "UTC", 1);
    kiv_test::scratch_root root;
    ASSERT_EQ(0, kiv_test::run_program(KIV_DEVROOT_PROGRAM,
                                       {root.dir(), "--time", "1767225600", "--frozen"})
                     .status);
    std::string previous;
    for (const char *step : {"0", "1", "59", "3600", "86400"}) {
        ASSERT_EQ(0, kivsh(root.dir(), std::string("simulate clock advance ") + step).status);
        const std::vector<kiv_test::tool_run> seen = hosts_at_once(root.dir());
        const std::string tree = root.read("/proc/orvo/sw/kiv/sup/state/current");
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(0, seen[i].status) << "host " << i << ": " << seen[i].err;
            EXPECT_EQ(seen[0].out, seen[i].out) << "after advancing " << step << " s, host " << i;
        }
        EXPECT_EQ(0u, seen[0].out.rfind(tree, 0)) << "the tree file differs from what hosts saw";
        EXPECT_NE(previous, seen[0].out) << "the device did not move after " << step << " s";
        previous = seen[0].out;
    }
}

// Sleeps to a tenth of a second past the next real second: the device process has
// brought the tree to that second by then.
void to_early_in_a_second() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1100000000L - now.tv_nsec));
}

TEST(SeveralHosts, OnARunningDeviceAgreeWithTheTreeThatItsProcessKeeps) {
    ::setenv("TZ", "UTC", 1);
    kiv_test::scratch_root root;
    ASSERT_EQ(0, kiv_test::run_program(KIV_DEVROOT_PROGRAM, {root.dir()}).status); // running
    ASSERT_EQ(0, kivsh(root.dir(), "simulate status").status);
    pid_t device = 0;
    for (int wait = 0; wait < 500 && device == 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        device = kiv_sim::device_process_pid(root.dir());
    }
    ASSERT_GT(device, 0) << "no device process";
    // A look counts when every host ran within one second; a slow machine may need a
    // few tries.
    int counted = 0;
    std::string previous;
    for (int attempt = 0; attempt < 8 && counted < 2; ++attempt) {
        to_early_in_a_second();
        const std::time_t began = std::time(nullptr);
        const std::vector<kiv_test::tool_run> seen = hosts_at_once(root.dir());
        const std::string tree = root.read("/proc/orvo/sw/kiv/sup/state/current");
        if (std::time(nullptr) != began) {
            continue;
        }
        ++counted;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(0, seen[i].status) << "host " << i << ": " << seen[i].err;
            EXPECT_EQ(seen[0].out, seen[i].out) << "attempt " << attempt << ", host " << i;
        }
        EXPECT_EQ(0u, seen[0].out.rfind(tree, 0)) << "the tree file differs from what hosts saw";
        // No host rewrites the tree while the device process runs: it moved by itself.
        EXPECT_NE(previous, tree) << "the tree did not move between two seconds";
        previous = tree;
    }
    EXPECT_EQ(2, counted) << "the hosts never ran within one second";
    EXPECT_EQ(device, kiv_sim::device_process_pid(root.dir())) << "the device process changed";
}

// A shell that switches the queue limits off sees the tree follow at its next command, as
// a shell started afresh does, though the tree's second did not move (a frozen clock).
TEST(SeveralHosts, AShellSeesTheQueueTunablesItWroteAtItsNextCommand) {
    ::setenv("TZ", "UTC", 1);
    kiv_test::scratch_root root;
    ASSERT_EQ(0, kiv_test::run_program(KIV_DEVROOT_PROGRAM,
                                       {root.dir(), "--time", "1767225600", "--frozen"})
                     .status);
    const char *memory = "show system internal kiv memory";
    ASSERT_EQ(
        0, kiv_test::run_program(KIVSH_PROGRAM, {"--root", root.dir(), "-c",
                                                 "simulate load sap 7 rate 300 size 2048 drain 100",
                                                 "-c", "simulate clock advance 60"})
               .status);
    const kiv_test::tool_run session = kiv_test::run_program(
        KIVSH_PROGRAM, {"--root", root.dir(), "-c", memory, "-c", "no kiv qlimit", "-c",
                        "kiv qlimit", "-c", memory, "-c", "no kiv qlimit", "-c", memory});
    const kiv_test::tool_run fresh = kivsh(root.dir(), memory);
    ASSERT_EQ(0, session.status) << session.err;
    // The three displays, each from its first line on.
    const std::string first_line = fresh.out.substr(0, fresh.out.find('\n') + 1);
    const std::size_t second = session.out.find(first_line, 1);
    const std::size_t third = session.out.find(first_line, second + 1);
    ASSERT_NE(std::string::npos, third) << session.out;
    const std::string limited = session.out.substr(0, second);
    const std::string unlimited = session.out.substr(third);
    EXPECT_EQ(fresh.out, unlimited) << "the session's last display lags the tree";
    EXPECT_NE(limited, unlimited) << "switching the queue limits off changed nothing";
}

} // namespace
