// SPDX-License-Identifier: Apache-2.0
// The trace collector on a running device: what is written into its control files
// counts from when it was written, whether a reader or a change of the state takes it in.
#include "model/clock.h"
#include "model/store.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

using namespace kiv_test;

namespace {

constexpr char mask_file[] = "/proc/orvo/sw/kiv/sup/conf/trace";
constexpr char add_proc_file[] = "/proc/orvo/sw/kiv/trace/add_proc";

// Sets a file's modification time to `real_sec`, as if it had been written then.
bool written_at(const std::string &path, int64_t real_sec) {
    const struct timespec times[2] = {{static_cast<time_t>(real_sec), 0},
                                      {static_cast<time_t>(real_sec), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Moves the device's clock forward; its second afterwards.
int64_t advance_device(const std::string &root, int64_t seconds) {
    int64_t now = 0;
    EXPECT_EQ(0, kiv_sim::with_store(root, kiv_sim::access::write, [&](kiv_sim::store &db) {
                  if (!kiv_sim::advance_clock(db, seconds)) {
                      return EIO;
                  }
                  now = kiv_sim::device_now(db);
                  return 0;
              }));
    return now;
}

int64_t device_second(const std::string &root) {
    int64_t now = 0;
    EXPECT_EQ(0, kiv_sim::with_store(root, kiv_sim::access::read, [&](kiv_sim::store &db) {
                  now = kiv_sim::device_now(db);
                  return 0;
              }));
    return now;
}

struct log_counts {
    size_t before = 0, after = 0;
};

// The records of `category` in the log before and after the device second `when`.
log_counts records_of(const std::string &log, const std::string &category, int64_t when) {
    const std::string boundary = kiv_sim::clock_text(when) + ".999";
    log_counts counts;
    for (const std::string &line : lines_of(log)) {
        if (line.size() > 25 && line.compare(25, category.size() + 1, category + " ") == 0) {
            (line.substr(0, boundary.size()) > boundary ? counts.after : counts.before) += 1;
        }
    }
    return counts;
}

class TraceCollector : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    scratch_root root;
};

TEST_F(TraceCollector, AMaskCountsFromWhenItsFileWasWrittenWhoeverTakesItIn) {
    ASSERT_EQ(0, run_tool("kiv-trace", {"start"}).status);
    root.write(mask_file, "0xFFFFFFFF");
    const int64_t now = advance_device(root.dir(), 100); // takes in "all" first
    // Send alone, written 50 seconds ago and not yet taken in by any change.
    root.write(mask_file, "0x00000080");
    ASSERT_TRUE(written_at(root.path(mask_file), kiv_sim::real_seconds() - 50));
    const int64_t changed = now - 50;

    const tool_run read = run_tool("kiv-trace", {"show"});
    ASSERT_EQ(0, read.status) << read.err;
    advance_device(root.dir(), 0); // a change of the state takes it in for good
    const tool_run kept = run_tool("kiv-trace", {"show"});
    for (const tool_run *shown : {&read, &kept}) {
        EXPECT_EQ(0u, records_of(shown->out, "recv", changed).after) << shown->out;
        EXPECT_LT(0u, records_of(shown->out, "send", changed).after) << shown->out;
        EXPECT_NE(std::string::npos, shown->out.find("mask 0x00000080")) << shown->out;
    }
}

TEST_F(TraceCollector, AMaskThatHeldForAWhileIsKeptThoughNoChangeCameBeforeTheNext) {
    ASSERT_EQ(0, run_tool("kiv-trace", {"start"}).status);
    advance_device(root.dir(), 100);
    root.write(mask_file, "0xFFFFFFFF");
    ASSERT_TRUE(written_at(root.path(mask_file), kiv_sim::real_seconds() - 30));
    ASSERT_EQ(0, run_tool("kiv-trace", {"show"}).status); // a reader looks, and only that
    root.write(mask_file, "0x00000080");
    ASSERT_TRUE(written_at(root.path(mask_file), kiv_sim::real_seconds() - 10));
    // The device second of that write, from the clock as it runs now: a slow run (the
    // sanitizers) may take seconds after the advance above.
    const int64_t masked = device_second(root.dir()) - 10;
    const std::string log = run_tool("kiv-trace", {"show"}).out;
    EXPECT_LT(0u, records_of(log, "recv", masked).before) << log;
    EXPECT_EQ(0u, records_of(log, "recv", masked).after) << log;
}

TEST_F(TraceCollector, AStopEndsTheRunAndItsLogStaysAsItEnded) {
    ASSERT_EQ(0, run_tool("kiv-trace", {"start"}).status);
    root.write(mask_file, "0x00000180");
    advance_device(root.dir(), 20);
    ASSERT_EQ(0, run_tool("kiv-trace", {"stop"}).status);
    const std::string ended = root.read("/bootflash/kiv-trace.log");
    EXPECT_NE(std::string::npos, ended.find("stopped")) << ended;
    EXPECT_LT(0u, records_of(ended, "send", 0).after) << ended;
    advance_device(root.dir(), 30);
    EXPECT_EQ(ended, root.read("/bootflash/kiv-trace.log"));
    EXPECT_EQ(ended, run_tool("kiv-trace", {"show"}).out);
}

TEST_F(TraceCollector, AProcessIdWrittenTwiceIsTracedOnceAndZeroEndsEveryOne) {
    ASSERT_EQ(0, run_tool("kiv-trace", {"start"}).status);
    root.write(mask_file, "0x00000200");
    for (const char *pid : {"4242\n", "4242\n", "4343\n"}) {
        root.write(add_proc_file, pid);
        advance_device(root.dir(), 1);
    }
    EXPECT_NE(std::string::npos,
              run_tool("kiv-trace", {"show"}).out.find("system calls of: 4242 4343\n"));
    root.write("/proc/orvo/sw/kiv/trace/del_proc", "0\n");
    advance_device(root.dir(), 1);
    EXPECT_NE(std::string::npos,
              run_tool("kiv-trace", {"show"}).out.find("system calls of: none\n"));
}

} // namespace
