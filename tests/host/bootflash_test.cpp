// SPDX-License-Identifier: Apache-2.0
// Output written to the device's bootflash: a name can neither leave the bootflash nor
// reach the device's own state, by a path or by a link, and a refused line makes no file.
#include "kivsh_run.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using kiv_test::describe;
using kiv_test::run_kivsh;

// Reads the file as raw bytes, so the binary database can be compared exactly. A path that cannot
// be opened gives an empty string, not an error.
std::string file_text(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names of every file below `dir`, the database's journal files aside.
std::set<std::string> files_below(const fs::path &dir) {
    // Folders are listed as well as files, so a stray directory changes the set too. A link
    // appears under its own name.
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().string();
        // Journal files come and go as runs open the database, so counting them would make the two
        // listings differ without any stray output.
        if (name.find("device.db-") == std::string::npos) {
            names.insert(name);
        }
    }
    return names;
}

TEST(KivshBootflash, RefusedTargetsWriteNothingAnywhere) {
    kiv_test::temp_root base;
    const fs::path device = base.dir() + "/device";
    // This first run makes the device. The link below needs its bootflash folder, and the
    // snapshots need its database.
    ASSERT_EQ(run_kivsh({"--root", device.string(), "-c", "help"}).status, 0);
    const fs::path state = device / "var/kiv-sim";
    fs::create_symlink(state / "device.db", device / "bootflash/state-link");
    const std::string target_of_escape = (device / "escape").string();
    // The entries with the prefix try names and a link; the plain paths aim at the state directly.
    // Joining paths does not resolve "..", so kivsh receives that spelling as written.
    const std::string targets[] = {
        "bootflash:../escape",
        "bootflash:..",
        "bootflash:sub/escape",
        "bootflash:.hidden",
        "bootflash:",
        "bootflash:" + std::string(65, 'x'),
        "bootflash:state-link", // a link in the bootflash into the state
        (state / "device.db").string(),
        (state / "new-file").string(),
        (device / "bootflash/../var/kiv-sim/device.db").string(),
        (device / "bootflash/state-link").string(),
    };
    // Taken after the link is made, so the link is in both listings.
    const std::string db_before = file_text(state / "device.db");
    const std::set<std::string> before = files_below(base.dir());
    for (const std::string &target : targets) {
        for (const char *filter : {"redirect", "append", "tee"}) {
            const std::string line =
                std::string("show system internal kiv memory | ") + filter + " " + target;
            kiv_test::kivsh_result r = run_kivsh({"--root", device.string(), "-c", line});
            EXPECT_EQ(r.status, 1) << line << "\n" << describe(r);
            EXPECT_EQ(r.out, "") << line;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << line << ": one line\n" << r.err;
        }
    }
    // One comparison covers all 33 runs, 11 targets by 3 filters. It starts at the base, so a file
    // that landed beside the bootflash or beside the device shows up too.
    EXPECT_EQ(files_below(base.dir()), before);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole databases.
    EXPECT_TRUE(file_text(state / "device.db") == db_before) << "the device's state changed";
}

TEST(KivshBootflash, SavedOutputIsTheDevicesAndAWorkstationPathStaysPossible) {
    kiv_test::temp_root base;
    const fs::path device = base.dir() + "/device";
    const std::string workstation = base.dir() + "/memory.txt";
    // The six commands share one run and depend on their order: the append needs the redirected
    // file, dir must come before delete, and the last one must find nothing.
    kiv_test::kivsh_result r = run_kivsh(
        {"--root", device.string(), "-c", "show system internal kiv memory | redirect bootflash:m",
         "-c", "show system internal kiv memory | append bootflash:m", "-c",
         "show system internal kiv memory | redirect " + workstation, "-c", "dir bootflash:", "-c",
         "delete bootflash:m", "-c", "show file bootflash:m"});
    EXPECT_EQ(r.status, 1) << describe(r); // the last line: the file is gone
    const std::string once = file_text(workstation);
    ASSERT_FALSE(once.empty());
    // Redirect leaves one copy and append adds another. If one copy has 600 bytes, the search is
    // for " 1200  "; the blanks keep it from matching inside a longer number such as 11200.
    EXPECT_NE(r.out.find(" " + std::to_string(2 * once.size()) + "  "), std::string::npos)
        << "dir shows the file twice the size of one copy\n"
        << describe(r);
    EXPECT_FALSE(fs::exists(device / "bootflash/m"));
    EXPECT_EQ(r.err, "% No such file: bootflash:m\n");
}

} // namespace
