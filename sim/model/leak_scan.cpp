// SPDX-License-Identifier: Apache-2.0
#include "model/leak_scan.h"

#include "model/settings.h"

#include <algorithm>

namespace kiv_sim {

// Computes from the settings and the clock whether the last scan, not `now`, found a buffer old
// enough.
leak_scan read_leak_scan(store &db) {
    return {read_setting(db, setting_key::leak_detection) != 0,
            read_setting(db, setting_key::leak_age_s), read_setting(db, setting_key::leak_scan_ms)};
}

int64_t last_scan_second(const leak_scan &scan, int64_t now) {
    const int64_t interval = std::max<int64_t>(1, scan.interval_ms);
    // Integer division rounds down to a scan: at second 125 with 60000 ms, 125000 becomes 120000,
    // second 120.
    return now * 1000 / interval * interval / 1000;
}

bool suspected_leak(const leak_scan &scan, int64_t alloc_sec, int64_t now) {
    return scan.on && last_scan_second(scan, now) - alloc_sec >= scan.age_s;
}

} // namespace kiv_sim
