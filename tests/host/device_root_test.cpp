// SPDX-License-Identifier: Apache-2.0
// Roots that are not devices, and devices whose state cannot be used: one line, a
// remedy that works for that root, and nothing made or overwritten on the way.
#include "kivsh_run.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kiv_test::describe;
using kiv_test::run_kivsh;

std::vector<std::string> entries_under(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::size_t lines_of(const std::string &text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(KivshRoot, AFolderThatHoldsNoDeviceIsRefusedAndLeftAsItWas) {
    kiv_test::temp_root base;
    const std::string folder = base.dir() + "/papers";
    fs::create_directories(folder + "/tmp");
    std::ofstream(folder + "/notes.txt") << "mine\n";
    const std::vector<std::string> before = entries_under(base.dir());
    const std::vector<std::vector<std::string>> runs = {
        {"--root", folder, "-c", "show system internal kiv sap 5 kind"},
        {"--root", folder, "--reset", "-c", "show system internal kiv memory"},
        {"--root", folder, "--reset", "--saps", "10", "-c", "help"},
    };
    for (const std::vector<std::string> &args : runs) {
        kiv_test::kivsh_result r = run_kivsh(args);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(lines_of(r.err), 1u) << describe(r);
        EXPECT_NE(r.err.find(folder), std::string::npos) << describe(r);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(entries_under(base.dir()), before);
}

TEST(KivshRoot, ADamagedStateNamesARemedyThatWorksAndEachCommandFailsOnce) {
    kiv_test::temp_root base;
    const std::string device = base.dir() + "/device";
    ASSERT_EQ(run_kivsh({"--root", device, "-c", "help"}).status, 0);
    const std::string db = device + "/var/kiv-sim/device.db";
    for (const char *suffix : {"-wal", "-shm"}) {
        fs::remove(db + suffix);
    }
    std::ofstream(db, std::ios::trunc) << "not a database at all, only text\n";

    kiv_test::kivsh_result r =
        run_kivsh({"--root", device, "-c", "show system internal kiv sap 5 kind counters queues",
                   "-c", "kiv watermark sap 5 threshold 70", "-c", "dir bootflash:"});
    EXPECT_EQ(r.status, 1) << describe(r);
    // The state's fault once, then one line for each command that would reach the device;
    // the bootflash is still listed.
    EXPECT_EQ(lines_of(r.err), 3u) << describe(r);
    const std::string remedy = "kivsh --reset --root " + device;
    EXPECT_NE(r.err.find(db), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(remedy), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("Directory of bootflash:"), std::string::npos) << describe(r);

    kiv_test::kivsh_result renewed =
        run_kivsh({"--reset", "--root", device, "-c", "show system internal kiv sap 5 kind"});
    EXPECT_EQ(renewed.status, 0) << describe(renewed);
    EXPECT_EQ(renewed.err, "") << describe(renewed);
    EXPECT_NE(renewed.out.find("sap 5 is a"), std::string::npos) << describe(renewed);
}

} // namespace
