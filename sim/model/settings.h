// SPDX-License-Identifier: Apache-2.0
// The device's own settings: one row of the `settings` table per key, each key with the
// value that a device has before anything sets it.
#pragma once

#include "model/sqlite_db.h"

#include <cstddef>
#include <cstdint>

namespace kiv_sim {

// Watermark defaults and limits of a SAP.
inline constexpr int32_t wm_default_pct = 80;
inline constexpr int32_t wm_default_interval = 60;
inline constexpr int32_t wm_default_max_peaks = 5;
inline constexpr int32_t wm_peaks_kept_most = 50;
inline constexpr int32_t sap_queue_capacity = 1048576;

// Timer defaults of the service.
inline constexpr int32_t timer_default_timeout = 30;
inline constexpr int32_t timer_default_max = 600;

// The trace categories that a fresh device traces: errors and initialisation.
inline constexpr uint32_t default_trace_mask = 0x00000003;

enum class setting_key : uint8_t {
    schema_version,
    created,       // epoch second the state was made
    boot_time,     // epoch second the service started
    saps_per_view, // 0: each view's own default
    applications,
    self_address,
    self_vdc,
    default_timeout, // timer defaults
    max_timer,
    wm_pct, // watermark defaults of the device
    wm_interval,
    wm_max_peaks,
    wm_capacity,
    leak_detection, // buffer switches
    limit_detection,
    policy,
    leak_age_s,
    leak_scan_ms,
    collector_running,
    collector_since,
    collector_runs,
    hook_flushes,
    seed,                  // the traffic mix of the device
    clock_frozen,          // 1: the device's time stands still
    clock_device,          // the device's time (epoch second) at clock_anchor
    clock_anchor,          // the real epoch second when clock_device was set
    tree_generation,       // counts the changes that the statistics tree shows
    counters_zero,         // device second from which counters count (reset-counters)
    send_failures_retired, // sends failed by filters since removed
};

inline constexpr size_t setting_count = static_cast<size_t>(setting_key::send_failures_retired) + 1;

struct setting_spec {
    setting_key key;
    const char *name;
    int64_t initial;
};

// Every key, in the enum's order.
const setting_spec &spec_of(setting_key key);

// The value of a setting, or its initial value when the state has none.
int64_t read_setting(store &db, setting_key key);
bool write_setting(store &db, setting_key key, int64_t value);

} // namespace kiv_sim
