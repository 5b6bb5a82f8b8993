// SPDX-License-Identifier: Apache-2.0
// The service's leak detection marks what its last scan found: a buffer in use that was
// older than the leak age when the scan looked, the scans falling on the multiples of
// the scan interval.
#include "model/leak_scan.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t minute = 1767225600; // 2026-01-01 00:00: a scan of every interval here

TEST(LeakScan, MarksWhatTheLastScanFoundOlderThanTheLeakAge) {
    struct marking {
        const char *what;
        kiv_sim::leak_scan scan;
        int64_t alloc_sec, now;
        bool suspected;
    } cases[] = {
        {"detection off", {false, 120, 60000}, minute - 600, minute, false},
        {"older than the age at the scan", {true, 120, 60000}, minute - 130, minute + 10, true},
        {"exactly the age at the scan", {true, 120, 60000}, minute - 120, minute, true},
        {"old by now, young at the last scan",
         {true, 120, 60000},
         minute - 100,
         minute + 59,
         false},
        {"old at the next scan", {true, 120, 60000}, minute - 100, minute + 60, true},
        {"allocated after the last scan", {true, 1, 60000}, minute + 5, minute + 30, false},
        {"a scan every tenth of a second looks at every second",
         {true, 1, 100},
         minute - 1,
         minute,
         true},
    };
    for (const marking &c : cases) {
        EXPECT_EQ(c.suspected, kiv_sim::suspected_leak(c.scan, c.alloc_sec, c.now)) << c.what;
    }
    EXPECT_EQ(minute, kiv_sim::last_scan_second({true, 120, 60000}, minute + 59));
    EXPECT_EQ(minute, kiv_sim::last_scan_second({true, 120, 3600000}, minute + 3599))
        << "an hourly scan falls on the epoch's hours";
}

} // namespace
