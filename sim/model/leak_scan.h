// SPDX-License-Identifier: Apache-2.0
// The service's leak detection: while it is switched on, the service looks at the pool
// every scan interval and marks each buffer in use that is older than the leak age as
// suspected of leaking. The marks are those of the last scan, which the clock alone
// decides (scans fall on the multiples of the interval), so nothing is stored.
#pragma once

#include "model/sqlite_db.h"

#include <cstdint>

namespace kiv_sim {

// The flag that the buffer listings show on a buffer that the last scan marked.
inline constexpr uint16_t buf_leak_suspected = 0x0001;

struct leak_scan {
    bool on = false;
    int64_t age_s = 0;       // from this age a buffer is suspected
    int64_t interval_ms = 0; // between scans
};

leak_scan read_leak_scan(store &db);

// The device second of the last scan at or before `now` (the scans fall on the
// multiples of the interval).
int64_t last_scan_second(const leak_scan &scan, int64_t now);

// Whether the last scan by `now` marked a buffer allocated at `alloc_sec`: detection
// on, and the buffer already older than the leak age when the scan looked.
bool suspected_leak(const leak_scan &scan, int64_t alloc_sec, int64_t now);

} // namespace kiv_sim
