// SPDX-License-Identifier: Apache-2.0
// The device process: started by a use of the state when none runs, one per root,
// detached from whoever started it, keeping the tree moving while the clock runs and
// still while it is frozen, and gone within about a second when its root goes or is
// made anew. Switched off, each use refreshes the tree itself.
#include "sim_test_support.h"

#include "device/device_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr const char *state_file = "/proc/orvo/sw/kiv/sup/state/current";

std::string make_device(const kiv_test::scratch_root &root, const std::string &clock = "") {
    const std::string dir = root.dir() + "/device";
    std::vector<std::string> args = {dir};
    if (!clock.empty()) {
        args.push_back(clock);
    }
    const kiv_test::tool_run made = kiv_test::run_program(KIV_DEVROOT_PROGRAM, args);
    EXPECT_EQ(0, made.status) << made.err;
    return dir;
}

kiv_test::tool_run kivsh(const std::string &root, const std::string &command) {
    return kiv_test::run_program(KIVSH_PROGRAM, {"--root", root, "-c", command});
}

// The pid of the root's device process once it runs (a few seconds at most), else 0.
pid_t awaited_device_process(const std::string &root) {
    for (auto waited = 0ms; waited < 5000ms; waited += 10ms) {
        if (const pid_t pid = kiv_sim::device_process_pid(root); pid > 0) {
            return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Whether the process has ended (a zombie that its new parent has not reaped yet counts).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string number, name, state;
    return !(stat >> number >> name >> state) || state == "Z" || state == "X";
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
        if (ended(pid)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return ended(pid);
}

struct file_time {
    long long seconds = 0, nanoseconds = 0;
    bool operator==(const file_time &) const = default;
};

file_time modified(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)};
}

TEST(DeviceProcess, AUseStartsOneForItsRootAndASecondEndsAtOnce) {
    kiv_test::scratch_root root;
    const std::string device = make_device(root);
    ASSERT_EQ(0, kivsh(device, "show system internal kiv sup state current").status);
    const pid_t pid = awaited_device_process(device);
    ASSERT_GT(pid, 0) << "no device process after a use";

    const auto began = std::chrono::steady_clock::now();
    const kiv_test::tool_run second =
        kiv_test::run_program(KIV_SIM_TOOL_DIR "/kiv-device", {device});
    EXPECT_EQ(0, second.status) << second.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "a second device process stayed";
    EXPECT_EQ(pid, kiv_sim::device_process_pid(device));
    EXPECT_NE(std::string::npos,
              kivsh(device, "simulate status")
                  .out.find("device process: pid " + std::to_string(pid) + "\n"));
}

// The descriptors that the device process holds: the standard ones on /dev/null, the
// rest its root's files.
void expect_only_its_own_descriptors(pid_t pid, const std::string &root) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(fds, ec)) {
        const int fd = std::stoi(entry.path().filename().string());
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (fd <= 2) {
            EXPECT_EQ("/dev/null", target) << "descriptor " << fd;
        } else {
            EXPECT_EQ(0u, target.rfind(root + "/", 0)) << "descriptor " << fd << ": " << target;
        }
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_NE(::getsid(0), ::getsid(pid)) << "the device process is in its starter's session";
}

TEST(DeviceProcess, IsDetachedFromTheShellThatStartedIt) {
    kiv_test::scratch_root root;
    const std::string device = make_device(root);
    // The shell's output through a pipe: its end comes when the shell ends, though the
    // process that it started lives on.
    const std::string command =
        std::string(KIVSH_PROGRAM) + " --root '" + device + "' -c 'simulate status'";
    std::FILE *shell = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, shell);
    std::string out;
    bool at_end = false;
    for (auto waited = 0ms; !at_end && waited < 20000ms; waited += 100ms) {
        pollfd ready{::fileno(shell), POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            char chunk[512];
            const size_t n = std::fread(chunk, 1, sizeof chunk, shell);
            out.append(chunk, n);
            at_end = n == 0;
        }
    }
    EXPECT_TRUE(at_end) << "the pipe stayed open after the shell:\n" << out;
    EXPECT_EQ(0, ::pclose(shell));
    const pid_t pid = awaited_device_process(device);
    ASSERT_GT(pid, 0);
    expect_only_its_own_descriptors(pid, device);
}

struct ending_case {
    const char *what;
    void (*act)(const std::string &device);
};

const ending_case endings[] = {
    {"its root removed", [](const std::string &device) { fs::remove_all(device); }},
    {"its state removed",
     [](const std::string &device) { fs::remove(device + "/var/kiv-sim/device.db"); }},
    {"kivsh --reset of its root",
     [](const std::string &device) {
         EXPECT_EQ(0, kiv_test::run_program(KIVSH_PROGRAM, {"--root", device, "--reset", "--yes",
                                                            "-c", "simulate clock freeze"})
                          .status);
     }},
};

TEST(DeviceProcess, EndsWithinASecondWhenItsRootGoesOrIsMadeAnew) {
    for (const ending_case &c : endings) {
        kiv_test::scratch_root root;
        const std::string device = make_device(root);
        ASSERT_EQ(0, kivsh(device, "simulate status").status);
        const pid_t pid = awaited_device_process(device);
        ASSERT_GT(pid, 0) << c.what;
        c.act(device);
        EXPECT_TRUE(ends_within(pid, 2000ms)) << c.what << ": pid " << pid << " still runs";
    }
}

TEST(DeviceProcess, MovesTheTreeWhileTheClockRunsAndLeavesItWhileItIsFrozen) {
    kiv_test::scratch_root root;
    const std::string device = make_device(root);
    ASSERT_EQ(0, kivsh(device, "simulate status").status);
    const pid_t pid = awaited_device_process(device);
    ASSERT_GT(pid, 0);
    // Nothing uses the state from here on but the device process.
    const std::string before = kiv_test::file_text(device + state_file);
    std::this_thread::sleep_for(1600ms);
    EXPECT_NE(before, kiv_test::file_text(device + state_file)) << "the tree stood still";

    ASSERT_EQ(0, kivsh(device, "simulate clock freeze").status);
    const file_time frozen = modified(device + state_file);
    std::this_thread::sleep_for(1600ms);
    EXPECT_TRUE(frozen == modified(device + state_file)) << "rewritten under a frozen clock";
    EXPECT_EQ(pid, kiv_sim::device_process_pid(device)) << "it ended under a frozen clock";
}

TEST(DeviceProcess, SwitchedOffEachUseBringsTheTreeToThePresentItself) {
    kiv_test::scratch_root root;
    ::setenv("KIV_SIM_DEVICE_PROCESS", "0", 1);
    const std::string device = make_device(root);
    const kiv_test::tool_run first = kivsh(device, "show system internal kiv sup state current");
    std::this_thread::sleep_for(1200ms);
    const kiv_test::tool_run later = kivsh(device, "show system internal kiv sup state current");
    const kiv_test::tool_run status = kivsh(device, "simulate status");
    ::unsetenv("KIV_SIM_DEVICE_PROCESS");
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_NE(first.out, later.out) << "the second use did not bring the tree to its second";
    EXPECT_NE(std::string::npos, status.out.find("device process: off")) << status.out;
    EXPECT_EQ(0, kiv_sim::device_process_pid(device));
}

// The device process vouches for the state it found usable, so that kivsh need not open
// it at start; a file overwritten in place under it must lose that, though the process
// itself had the file open when it was overwritten.
TEST(DeviceProcess, VouchesNoLongerForAStateOverwrittenInPlace) {
    kiv_test::scratch_root root;
    const std::string device = make_device(root);
    ASSERT_EQ(0, kivsh(device, "simulate clock freeze").status);
    ASSERT_GT(awaited_device_process(device), 0);
    const std::string db = device + "/var/kiv-sim/device.db";
    bool vouched = false;
    for (auto waited = 0ms; !vouched && waited < 5000ms; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        vouched = kiv_sim::device_process_vouches(device);
    }
    ASSERT_TRUE(vouched) << "the device process never vouched for a sound state";

    for (const char *suffix : {"-wal", "-shm"}) {
        fs::remove(db + suffix);
    }
    std::ofstream(db, std::ios::trunc) << "not a database at all, only text\n";
    std::this_thread::sleep_for(1600ms); // a tick and the time a written file must settle
    EXPECT_FALSE(kiv_sim::device_process_vouches(device));
    const kiv_test::tool_run shown = kivsh(device, "show system internal kiv sap 5 kind");
    EXPECT_EQ(1, shown.status);
    EXPECT_EQ(0u, shown.err.rfind("% Not run: the device's state cannot be used", 0)) << shown.err;
}

} // namespace
