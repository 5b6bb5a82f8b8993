// The settings view: every setting as the command that sets it, so that the view of
// one device, run as a script on a fresh one, gives that device the same settings; and
// the "no" forms that return settings to their defaults.
#include "device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using e2e::contains;
using e2e::describe;
using e2e::device;

const char *const settings = "show system internal kiv settings";

TEST(SettingsView, AViewReplayedOnAFreshDeviceGivesTheSameView) {
    device changed;
    const e2e::kivsh_result set = changed.script("kiv collect interval 30 disable\n"
                                                 "kiv lc watermark disable\n"
                                                 "kiv timer timeout 45\n"
                                                 "debug kiv send recv\n"
                                                 "no debug kiv init\n"
                                                 "debug kiv buffer-leak\n"
                                                 "no debug kiv buffer-policy\n"
                                                 "no kiv qlimit\n"
                                                 "kiv low-watermark 70\n"
                                                 "kiv filter file trx_sap5.fil relay memory 2\n");
    ASSERT_EQ(set.status, 0) << describe(set);
    const e2e::kivsh_result view = changed.run(settings);
    ASSERT_EQ(view.status, 0) << describe(view);
    for (const char *line :
         {"kiv low-watermark 70", "no kiv qlimit",
          "kiv collect threshold-sys 80 threshold-sap 10 interval 30 "
          "top-sap-count 5 disable",
          "kiv sup watermark enable", "kiv lc watermark disable",
          "kiv timer timeout 45 max-timer 600", "debug kiv send", "no debug kiv init",
          "debug kiv buffer-leak", "no debug kiv buffer-policy",
          "kiv filter file trx_sap5.fil relay memory 2"}) {
        EXPECT_TRUE(contains(view.out, std::string("(^|\n)") + line + "\n"))
            << "the view lacks: " << line << "\n"
            << view.out;
    }

    device fresh;
    EXPECT_NE(fresh.run(settings).out, view.out) << "a fresh device differs to begin with";
    const e2e::kivsh_result replay = fresh.script(view.out);
    EXPECT_EQ(replay.status, 0) << describe(replay);
    EXPECT_EQ(fresh.run(settings).out, view.out);
}

TEST(SettingsView, NoFormsReturnSettingsToTheirDefaults) {
    device dev;
    struct default_case {
        const char *show;
        const char *change;
        const char *back;
    } cases[] = {
        {"show system internal kiv watermark sap 27",
         "kiv watermark sap 27 threshold 90 interval 30 max-peaks 7", "no kiv watermark sap 27"},
        {"show system internal kiv watermark sap 27 node sup-2",
         "kiv watermark sap 27 node sup-2 max-peaks 3", "no kiv watermark sap 27 node sup-2"},
        {"show system internal kiv timer", "kiv timer timeout 45 max-timer 900", "no kiv timer"},
        {"show system internal kiv collect", "kiv collect interval 30 threshold-sys 70 disable",
         "no kiv collect"},
    };
    for (const default_case &c : cases) {
        const std::string before = dev.run(c.show).out;
        EXPECT_EQ(dev.run(c.change).status, 0) << c.change;
        EXPECT_NE(dev.run(c.show).out, before) << c.change << " changed nothing";
        const e2e::kivsh_result back = dev.run(c.back);
        EXPECT_EQ(back.status, 0) << c.back << "\n" << describe(back);
        EXPECT_EQ(dev.run(c.show).out, before) << c.back;
    }
}

} // namespace
