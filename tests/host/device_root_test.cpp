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

// The order in which a directory is walked is unspecified, so the names are sorted; otherwise two
// listings of an unchanged folder could compare unequal.
std::vector<std::string> entries_under(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Counts line ends, so a last line without one is not counted: "a\nb" gives 1.
std::size_t lines_of(const std::string &text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(KivshRoot, AFolderThatHoldsNoDeviceIsRefusedAndLeftAsItWas) {
    kiv_test::temp_root base;
    const std::string folder = base.dir() + "/papers";
    fs::create_directories(folder + "/tmp");
    // The temporary stream closes at the end of the statement, so the note is on disk before the
    // listing is taken.
    std::ofstream(folder + "/notes.txt") << "mine\n";
    const std::vector<std::string> before = entries_under(base.dir());
    // The folder is refused with and without --reset. That option makes a fresh device elsewhere,
    // but here it must not turn someone's own folder into one.
    const std::vector<std::vector<std::string>> runs = {
        {"--root", folder, "-c", "show system internal kiv sap 5 kind"},
        {"--root", folder, "--reset", "-c", "show system internal kiv memory"},
        {"--root", folder, "--reset", "--saps", "10", "-c", "help"},
    };
    for (const std::vector<std::string> &args : runs) {
        kiv_test::kivsh_result r = run_kivsh(args);
        // Status 2 marks a root that was refused, unlike the 1 that failing commands on a damaged
        // device give below.
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(lines_of(r.err), 1u) << describe(r);
        EXPECT_NE(r.err.find(folder), std::string::npos) << describe(r);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(entries_under(base.dir()), before);
}

// Ways in which the state of a made device is damaged.
struct damage {
    const char *what;
    // Receives the path of device.db and is called between kivsh runs, so the damage is found by a
    // newly started process.
    void (*make)(const std::string &db);
};

void text_in_place(const std::string &db) {
    std::ofstream(db, std::ios::trunc) << "not a database at all, only text\n";
}

void random_first_pages(const std::string &db) {
    // Opening for both reading and writing keeps the old content. Only the first 4096 bytes are
    // replaced, and whatever follows them stays.
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    std::string noise(4096, '\0');
    unsigned state = 12345;
    for (char &c : noise) {
        // A fixed seed gives the same bytes in each run, so a failure can be repeated. Unsigned
        // overflow wraps by definition; the first step gives 3554416254, whose shifted low byte is
        // 220.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// Leaves a file of length 0, which differs from a removed one: it still exists, and the test
// expects it to stay empty.
void emptied(const std::string &db) {
    std::ofstream(db, std::ios::trunc).flush();
}

void removed(const std::string &db) {
    fs::remove(db);
}

TEST(KivshRoot, ADamagedStateNamesARemedyThatWorksAndEachCommandFailsOnce) {
    const damage damages[] = {
        {"text in place of the database", text_in_place},
        {"random bytes over its first pages", random_first_pages},
        {"an emptied database", emptied},
        {"a removed database", removed},
    };
    // Each reaches the device's state; the bootflash is still listed.
    const std::vector<std::string> commands = {
        "show system internal kiv sap 5 kind counters queues",
        "kiv watermark sap 5 threshold 70",
        "show running-config",
        "simulate clock advance 5",
        "simulate status",
        "dir bootflash:",
    };
    for (const damage &d : damages) {
        kiv_test::temp_root base;
        const std::string device = base.dir() + "/device";
        ASSERT_EQ(run_kivsh({"--root", device, "-c", "simulate clock freeze"}).status, 0);
        const std::string db = device + "/var/kiv-sim/device.db";
        // Pages left in the write-ahead log could hide the damage to the main file. Removing a
        // file that is absent is no error.
        for (const char *suffix : {"-wal", "-shm"}) {
            fs::remove(db + suffix);
        }
        d.make(db);
        std::error_code ec;
        const bool had_db = fs::exists(db, ec);
        // The size of a missing file would throw, so it is asked for only when the file is there.
        const auto size = had_db ? fs::file_size(db) : 0;

        // All six commands go to one run, which shows that a failing command does not stop those
        // after it.
        std::vector<std::string> args = {"--root", device};
        for (const std::string &c : commands) {
            args.insert(args.end(), {"-c", c});
        }
        kiv_test::kivsh_result r = run_kivsh(args);
        const std::string shown = std::string(d.what) + "\n" + describe(r);
        EXPECT_EQ(r.status, 1) << shown;
        const std::string remedy = "(kivsh --reset --root " + device + " makes a fresh device)\n";
        // Six commands give five lines, because dir works without the database.
        EXPECT_EQ(lines_of(r.err), commands.size() - 1) << "one line a command\n" << shown;
        std::size_t remedies = 0;
        // The remedy ends with a line end, so two of them cannot share a line. Five matches in
        // five lines therefore mean one in each.
        for (std::size_t at = r.err.find(remedy); at != std::string::npos;
             at = r.err.find(remedy, at + 1)) {
            ++remedies;
        }
        EXPECT_EQ(remedies, commands.size() - 1) << "each line names the remedy\n" << shown;
        EXPECT_NE(r.out.find("Directory of bootflash:"), std::string::npos) << shown;
        EXPECT_EQ(fs::exists(db, ec), had_db) << shown;
        EXPECT_EQ(had_db ? fs::file_size(db) : 0, size) << "the state is left as it is\n" << shown;

        // Runs the very options that the remedy names, then asks for a SAP to show that the fresh
        // device answers.
        kiv_test::kivsh_result renewed =
            run_kivsh({"--reset", "--root", device, "-c", "show system internal kiv sap 5 kind"});
        EXPECT_EQ(renewed.status, 0) << d.what << "\n" << describe(renewed);
        EXPECT_EQ(renewed.err, "") << d.what << "\n" << describe(renewed);
        EXPECT_NE(renewed.out.find("sap 5 is a"), std::string::npos) << describe(renewed);
    }
}

} // namespace
