// SPDX-License-Identifier: Apache-2.0
// A process killed with SIGKILL in the middle of a change loses no setting that it had
// committed and leaves no damaged state: many times over, a child changes a SAP's
// watermark, the loads and the clock, telling the parent after each commit, and is
// killed at a moment of its own; the state must then pass SQLite's integrity check,
// hold at least the last change it reported, show whole tree files, and serve the next
// caller. The device process too, killed in the middle of its rewrite of the tree: the
// next use starts another, and the tree still follows the device.
#include "sim_test_support.h"

#include "model/clock.h"
#include "model/settings.h"
#include "model/store.h"
#include "model/traffic.h"
#include "platform/kiv_client.h"

#include <gtest/gtest.h>

#include "device/device_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kills = 25;
constexpr uint32_t sap = 27;

// The child: watermark threshold 1, 2, ... (wrapping within 1 to 100), each commit
// reported on `report` as the number of changes made so far; a load and a clock step
// between them.
[[noreturn]] void change_forever(int report) {
    for (uint32_t n = 1;; ++n) {
        const int32_t pct = static_cast<int32_t>(1 + n % 100);
        if (kiv_sap_info_set_wm(1, 0, sap, pct, -1, -1) != 0) {
            _exit(3);
        }
        kiv_sim::with_store(kiv_sim::device_root(), kiv_sim::access::write,
                            [&](kiv_sim::store &db) {
                                kiv_sim::sap_load load;
                                load.sap = sap;
                                load.rate_milli = 1000 * n;
                                load.size = 64;
                                load.drain_milli = 100000;
                                load.since = kiv_sim::device_now(db);
                                return kiv_sim::write_load(db, *kiv_sim::find_view(1, 0), load) &&
                                               kiv_sim::advance_clock(db, 1)
                                           ? 0
                                           : EIO;
                            });
        if (::write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) {
            _exit(4);
        }
    }
}

struct seen_state {
    bool intact = false;
    int32_t pct = -1;
    int64_t rate = -1;
};

seen_state state_of(const std::string &root) {
    seen_state s;
    const int error = kiv_sim::with_store(root, kiv_sim::access::read, [&](kiv_sim::store &db) {
        kiv_sim::query check = db.sql("PRAGMA integrity_check");
        s.intact = check.row() && check.text(0) == "ok";
        kiv_sim::query wm = db.sql("SELECT wm_pct FROM saps WHERE view = 0 AND sap = ?1");
        wm.bind(1, sap);
        s.pct = wm.row() ? static_cast<int32_t>(wm.integer(0)) : -1;
        kiv_sim::sap_load load;
        s.rate = kiv_sim::read_load(db, *kiv_sim::find_view(1, 0), sap, load) == 0 ? load.rate_milli
                                                                                   : -1;
        return 0;
    });
    EXPECT_EQ(0, error);
    return s;
}

TEST(KilledProcesses, LoseNoCommittedChangeAndLeaveNoDamage) {
    kiv_test::scratch_root root;
    ASSERT_EQ(0, kiv_test::run_program(KIV_DEVROOT_PROGRAM, {root.dir(), "--frozen"}).status);
    std::mt19937 rnd(24);
    for (int round = 0; round < kills; ++round) {
        int report[2];
        ASSERT_EQ(0, ::pipe(report));
        kiv_sim::close_store(); // the child opens its own connection
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            change_forever(report[1]);
        }
        ::close(report[1]);
        // Let it commit a few changes, then kill it wherever it is.
        const int wanted = 1 + static_cast<int>(rnd() % 12);
        uint32_t last = 0;
        for (int got = 0; got < wanted; ++got) {
            ASSERT_EQ(static_cast<ssize_t>(sizeof last), ::read(report[0], &last, sizeof last));
        }
        ::usleep(rnd() % 3000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        uint32_t more = 0;
        while (::read(report[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more)) {
            last = more; // reported before it died
        }
        ::close(report[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child ended by itself";

        const seen_state s = state_of(root.dir());
        ASSERT_TRUE(s.intact) << "round " << round << ": the state is damaged";
        const std::string tree = root.read("/proc/orvo/sw/kiv/sup/state/current");
        EXPECT_NE(std::string::npos, tree.find("\nmsgs tx/rx  : "))
            << "round " << round << ": a tree file half written:\n"
            << tree;
        // The last reported change or the one after it, never an older one.
        const uint32_t next = last + 1;
        EXPECT_TRUE(s.rate == 1000 * int64_t{last} || s.rate == 1000 * int64_t{next})
            << "round " << round << ": load rate " << s.rate << ", last committed " << last;
        EXPECT_TRUE(s.pct == static_cast<int32_t>(1 + last % 100) ||
                    s.pct == static_cast<int32_t>(1 + next % 100))
            << "round " << round << ": threshold " << s.pct << ", last committed " << last;
    }
    // The device still serves every caller.
    EXPECT_EQ(0, kiv_test::run_program(KIVSH_PROGRAM, {"--root", root.dir(), "-c",
                                                       "show system internal kiv sap 27 queues"})
                     .status);
}

// ---- the device process

constexpr int device_kills = 12;

// The moving files of the tree, each with a line that its whole text holds.
struct moving_file {
    const char *path;
    const char *line;
};

constexpr moving_file moving_files[] = {
    {"/proc/orvo/sw/kiv/sup/state/current", "\nmsgs tx/rx  : "},
    {"/proc/orvo/sw/kiv/lc/state/current", "\nmsgs tx/rx  : "},
    {"/proc/orvo/sw/kiv/mem/stats", "\nallocation failures : "},
    {"/proc/orvo/sw/kiv/mem/buddy", "\ntotal free: "},
    {"/proc/orvo/sw/kiv/buffers", "\napp  name"},
};

// The device process of the root once it runs, other than `killed`; 0 when none comes.
pid_t device_process_of(const std::string &root, pid_t killed = 0) {
    for (int wait = 0; wait < 500; ++wait) {
        if (const pid_t pid = kiv_sim::device_process_pid(root); pid > 0 && pid != killed) {
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

bool ended(pid_t pid) {
    for (int wait = 0; wait < 200; ++wait) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string number, name, state;
        if (!(stat >> number >> name >> state) || state == "Z" || state == "X") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether the tree's stamp says that a rewrite is under way: written with no second
// before the files are swapped, with it after.
bool rewrite_under_way(const std::string &root) {
    std::ifstream stamp(root + "/var/kiv-sim/tree.stamp");
    std::string format;
    long long second = 0;
    return stamp >> format >> second && second == -1;
}

// Sleeps to just before the next real second, when the device process's rewrite comes,
// then waits for it to begin (at most a few tens of milliseconds).
void await_a_rewrite(const std::string &root, std::mt19937 &rnd) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec));
    if (rnd() % 3 == 0) {
        // Now and then at a moment of its own: among the slots' writes, or before.
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + rnd() % 4000));
        return;
    }
    for (int look = 0; look < 2000 && !rewrite_under_way(root); ++look) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

std::string uptime_text(int64_t seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "(%lld days, %02lld:%02lld:%02lld)",
                  static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds / 3600 % 24),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

TEST(KilledDeviceProcess, InItsRewriteLosesNothingAndTheNextUseStartsAnother) {
    kiv_test::scratch_root root;
    ASSERT_EQ(0, kiv_test::run_program(KIV_DEVROOT_PROGRAM, {root.dir()}).status); // running
    std::mt19937 rnd(2024);
    pid_t previous = 0;
    int in_rewrite = 0;
    for (int round = 0; round < device_kills; ++round) {
        // A committed setting, and a use: it starts the device process when none runs.
        const int32_t pct = 10 + round;
        ASSERT_EQ(0, kiv_sap_info_set_wm(1, 0, sap, pct, -1, -1));
        const pid_t device = device_process_of(root.dir(), previous);
        ASSERT_GT(device, 0) << "round " << round << ": the use started no device process";
        await_a_rewrite(root.dir(), rnd);
        ::kill(device, SIGKILL);
        ASSERT_TRUE(ended(device)) << "round " << round;
        previous = device;
        in_rewrite += rewrite_under_way(root.dir()) ? 1 : 0;

        const seen_state s = state_of(root.dir());
        ASSERT_TRUE(s.intact) << "round " << round << ": the state is damaged";
        EXPECT_EQ(pct, s.pct) << "round " << round << ": the committed threshold is lost";
        for (const moving_file &f : moving_files) {
            const std::string text = root.read(f.path);
            EXPECT_TRUE(text.find(f.line) != std::string::npos && text.back() == '\n')
                << "round " << round << ": " << f.path << " is not whole:\n"
                << text;
        }
    }
    std::printf("device process killed in the middle of its rewrite %d times of %d\n", in_rewrite,
                device_kills);
    // The tree is still the simulator's: under a frozen clock it shows the device's second.
    ASSERT_EQ(0, kiv_test::run_program(KIVSH_PROGRAM,
                                       {"--root", root.dir(), "-c", "simulate clock freeze"})
                     .status);
    int64_t uptime = -1;
    kiv_sim::with_store(root.dir(), kiv_sim::access::read, [&](kiv_sim::store &db) {
        uptime =
            kiv_sim::device_now(db) - kiv_sim::read_setting(db, kiv_sim::setting_key::boot_time);
        return 0;
    });
    const std::string tree = root.read("/proc/orvo/sw/kiv/sup/state/current");
    EXPECT_NE(std::string::npos, tree.find(uptime_text(uptime))) << tree;
    EXPECT_GT(device_process_of(root.dir()), 0) << "no device process after the last use";
}

} // namespace
