// SPDX-License-Identifier: Apache-2.0
// Several hosts on one device see one device: at each moment of a frozen clock, shells
// started at once, a host written in C and the statistics tree read directly print the
// same state and the same counters, however the clock was moved before.
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace {

constexpr const char *state_command = "show system internal kiv sup state current";
// A SAP that the device's traffic loads (seed 1), so that its counters move.
constexpr const char *loaded_sap = "15";

kiv_test::tool_run kivsh(const std::string &root, const std::string &command) {
    return kiv_test::run_program(KIVSH_PROGRAM, {"--root", root, "-c", command});
}

TEST(SeveralHosts, ShellsACHostAndTheTreeAgreeAtEveryMoment) {
    ::setenv("TZ", "UTC", 1);
    kiv_test::scratch_root root;
    ASSERT_EQ(0, kiv_test::run_program(KIV_DEVROOT_PROGRAM,
                                       {root.dir(), "--time", "1767225600", "--frozen"})
                     .status);
    const std::string counters =
        std::string("show system internal kiv sap ") + loaded_sap + " counters";
    std::string previous;
    for (const char *step : {"0", "1", "59", "3600", "86400"}) {
        ASSERT_EQ(0, kivsh(root.dir(), std::string("simulate clock advance ") + step).status);
        // Every host at once: three shells and the C host.
        std::vector<std::future<kiv_test::tool_run>> runs;
        for (int shell = 0; shell < 3; ++shell) {
            runs.push_back(std::async(std::launch::async, [&] {
                kiv_test::tool_run state = kivsh(root.dir(), state_command);
                kiv_test::tool_run sap = kivsh(root.dir(), counters);
                state.out += sap.out;
                state.status |= sap.status;
                return state;
            }));
        }
        runs.push_back(std::async(std::launch::async, [&] {
            return kiv_test::run_program(KIV_DEVICE_HOST, {loaded_sap});
        }));
        std::vector<kiv_test::tool_run> seen;
        for (auto &run : runs) {
            seen.push_back(run.get());
        }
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

} // namespace
