// SPDX-License-Identifier: Apache-2.0
// Whole sessions: scripts on standard input across the command families, the root
// named by KIV_SYSROOT alone, and two shells changing one device at the same time.
#include "device.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace {

using e2e::contains;
using e2e::describe;
using e2e::device;

// Feeds kivsh several commands at once and checks the joined output, the one exit status and what
// the device holds afterwards. The scripts cover order across command families and carrying on
// after a failure; another test finds the device through the environment. The concurrency test
// splits the supervisor's SAPs between two shells, runs both scripts together and then reads every
// SAP back to find changes that went missing.
TEST(Scripts, OneScriptAcrossTheFamiliesKeepsItsOrder) {
    device dev;
    const e2e::kivsh_result r = dev.script("# a session of one operator\n"
                                           "show system internal kiv sup state current\n"
                                           "kiv timer timeout 40\n"
                                           "show system internal kiv timer\n"
                                           "\n"
                                           "debug kiv init\n"
                                           "show system internal kiv debug\n"
                                           "kping count 1 interval 0\n"
                                           "kiv fault send-failure\n");
    EXPECT_EQ(r.status, 0) << describe(r);
    // The comment line and the blank line in the script must pass without a complaint as well.
    EXPECT_EQ(r.err, "");
    // One pattern over the whole output, with (.*\n)* passing over the lines between the pieces,
    // so the pieces must come in the order of the commands. The 40 sec shows that a setting is in
    // force for the next command of the same script.
    EXPECT_TRUE(contains(r.out, "kiv state   : RUNNING\n(.*\n)*"
                                "default timeout\\(40 sec\\) max_timer\\(\\d+\\)\n"
                                "kiv init tracing is enabled\n"
                                "KPING .*\n(.*\n)*1 requests sent, 1 replies received.*\n(.*\n)*"
                                "hookctl: loaded /tmp/kiv_send_fail_fil without relay.*\n$"))
        << describe(r);
}

TEST(Scripts, AFailingCommandFailsTheScriptAndTheRestStillRuns) {
    device dev;
    // Two different failures come before a good command: an SAP number that is refused with a
    // message on standard output, and an unknown word that the parser marks on standard error.
    const e2e::kivsh_result r = dev.script("kiv watermark sap 9999 threshold 50\n"
                                           "show system internal kiv bogus\n"
                                           "kiv low-watermark 61\n");
    // The status stays 1 although the last command succeeds.
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.out, "^Invalid input errno\\(22\\)")) << describe(r);
    EXPECT_TRUE(contains(r.err, "% Invalid input detected at '\\^' marker.\n")) << describe(r);
    // Only the third command sets 61, so this shows that the script went on after both failures.
    EXPECT_EQ(dev.read("/proc/orvo/sw/kiv/sup/conf/l_watermark"), "61\n");
}

TEST(Scripts, TheRootMayComeFromTheEnvironment) {
    device dev;
    // Calls run_kivsh directly with no --root argument, so KIV_SYSROOT alone leads to the device.
    // Reading 62 back from that device's own file shows that it was found.
    const e2e::kivsh_result r =
        kiv_test::run_kivsh({"-c", "kiv low-watermark 62"}, "",
                            {{"KIV_SYSROOT", dev.root()}, {"XDG_STATE_HOME", dev.root() + "/tmp"}});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(dev.read("/proc/orvo/sw/kiv/sup/conf/l_watermark"), "62\n");
}

// The SAP numbers of the supervisor, as its listing gives them.
std::vector<int> supervisor_saps(const device &dev) {
    // Collects the number from each line that begins with a tab and a number, in listing order;
    // other lines do not match. If nothing matches the list is empty, which the caller's size
    // check catches.
    std::vector<int> saps;
    for (const std::string &sap :
         e2e::captures(dev.run("show system internal kiv sup saps").out, "\n\t(\\d+)\t")) {
        saps.push_back(std::stoi(sap));
    }
    return saps;
}

TEST(Concurrency, TwoShellsSettingWatermarksLoseNothing) {
    device dev;
    const std::vector<int> saps = supervisor_saps(dev);
    // The highest index used below is 199, for shell 1 and its last SAP.
    ASSERT_GE(saps.size(), 200u);
    // Shell s sets SAPs s*100 .. s*100+99 of the listing, each to values of its own.
    auto threshold = [](int shell) { return 91 + shell; };
    // Differs for each SAP, while the threshold differs for each shell, 91 or 92. A value that
    // landed on the wrong SAP is therefore noticed, as well as one that was lost.
    auto interval = [](int sap) { return 1000 + sap; };
    std::string scripts[2];
    for (int shell = 0; shell < 2; ++shell) {
        for (int i = 0; i < 100; ++i) {
            const int sap = saps[static_cast<size_t>(shell) * 100 + static_cast<size_t>(i)];
            scripts[shell] += "kiv watermark sap " + std::to_string(sap) + " threshold " +
                              std::to_string(threshold(shell)) + " interval " +
                              std::to_string(interval(sap)) + "\n";
        }
    }
    // The async policy forces a thread for each script. With the default policy a script could be
    // put off until get() and the two would run one after the other.
    auto first = std::async(std::launch::async, [&] { return dev.script(scripts[0]); });
    auto second = std::async(std::launch::async, [&] { return dev.script(scripts[1]); });
    const e2e::kivsh_result a = first.get(), b = second.get();
    ASSERT_EQ(a.status, 0) << describe(a);
    ASSERT_EQ(b.status, 0) << describe(b);

    // Every change is in the device state; a few are checked through the display too.
    int lost = 0;
    for (int i = 0; i < 200; ++i) {
        const int sap = saps[static_cast<size_t>(i)];
        const auto [pct, every] = dev.watermark(sap);
        ASSERT_NE(pct, -1) << "SAP " << sap;
        // Dividing the index by 100 gives back the shell that set the SAP: index 150 belongs to
        // shell 1, so its threshold must be 92.
        if (pct != threshold(i / 100) || every != interval(sap)) {
            // Counts and goes on, so that one run reports every SAP that differs.
            ++lost;
            ADD_FAILURE() << "SAP " << sap << ": threshold " << pct << " interval " << every;
        }
    }
    // The first and the last SAP of each shell's half. The byte figure is left open in the
    // pattern.
    for (int i : {0, 99, 100, 199}) {
        const int sap = saps[static_cast<size_t>(i)];
        const std::string line = "show system internal kiv watermark sap " + std::to_string(sap);
        EXPECT_TRUE(contains(dev.run(line).out, "^threshold\\(" +
                                                    std::to_string(threshold(i / 100)) +
                                                    "% \\d+ bytes\\) interval\\(" +
                                                    std::to_string(interval(sap)) + " sec\\)"))
            << line;
    }
    EXPECT_EQ(lost, 0);
}

} // namespace
