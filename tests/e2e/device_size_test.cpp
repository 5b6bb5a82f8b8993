// SPDX-License-Identifier: Apache-2.0
// kivsh --saps and --apps: the size of a device that kivsh makes, and only of one that
// it makes.
#include "device.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using e2e::contains;
using e2e::describe;

// A scratch folder for kivsh's own state and for roots that it makes.
class scratch_folder {
  public:
    scratch_folder() {
        std::string name = (fs::temp_directory_path() / "kiv-e2e-size-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = name;
    }
    ~scratch_folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

} // namespace

TEST(DeviceSize, KivshSizesTheDevicesItMakesAndRefusesToResizeOne) {
    scratch_folder scratch;
    const std::string root = scratch.path() + "/root";
    const kiv_test::env_list env = {{"XDG_STATE_HOME", scratch.path() + "/state"},
                                    {"KIV_SYSROOT", ""}};
    const std::string saps = "show system internal kiv sup saps | count";
    const std::string apps = "show system internal kiv registry | count";
    struct size_case {
        std::vector<std::string> args;
        int status;
        std::string out; // pattern
        std::string err; // pattern
    } steps[] = {
        // A new root named on the command line: its SAPs, and a listing header.
        {{"--root", root, "--saps", "4000", "-c", saps}, 0, "^4001\n$", "^$"},
        {{"--root", root, "-c", saps}, 0, "^4001\n$", "^$"},
        {{"--root", root, "--saps", "10", "-c", saps}, 2, "^$", "--saps and --apps size a new"},
        // The default device, made afresh: applications, a header and the summary line.
        {{"--reset", "--saps", "500", "--apps", "70", "-c", apps}, 0, "^72\n$", "^$"},
        {{"-c", saps}, 0, "^501\n$", "^$"},
        {{"--saps", "300", "-c", saps}, 2, "^$", "add --reset"},
        {{"--saps", "0", "-c", saps}, 2, "^$", "--saps needs a count from 1 to 65534"},
        {{"--reset", "--saps", "65535", "-c", saps}, 2, "^$", "--saps needs a count"},
        {{"--reset", "--saps", "12x", "-c", saps}, 2, "^$", "--saps needs a count"},
        {{"--reset", "--apps", "4001", "-c", saps}, 2, "^$", "--apps needs a count from 1 to 4000"},
        {{"--reset", "--saps"}, 2, "^$", "--saps needs a count"},
        // Refused sizes left the device as it was; a plain reset gives the default size.
        {{"-c", saps}, 0, "^501\n$", "^$"},
        {{"--reset", "-c", saps}, 0, "^301\n$", "^$"},
    };
    for (const size_case &s : steps) {
        std::string line;
        for (const std::string &arg : s.args) {
            line += arg + " ";
        }
        const e2e::kivsh_result r = kiv_test::run_kivsh(s.args, "", env);
        EXPECT_EQ(r.status, s.status) << line << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, s.out)) << line << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, s.err)) << line << "\n" << describe(r);
    }
}
