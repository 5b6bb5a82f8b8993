// SPDX-License-Identifier: Apache-2.0
// The device's own time. It runs with the real time by default; it may be frozen, run
// again and stepped forward. Everything that moves on the device (uptime, counters,
// queue depths, buffer ages, peak times) is a function of this clock, so that every
// process that reads the state at one device second sees the same device.
//
// The clock is two settings: the device second at an anchor, and the real second of
// the anchor; frozen, the device second is the one at the anchor.
#pragma once

#include "model/sqlite_db.h"

#include <cstdint>
#include <string>

namespace kiv_sim {

struct device_clock {
    bool frozen = false;
    int64_t at_anchor = 0; // device second
    int64_t anchor = 0;    // real second
};

// The real epoch second.
int64_t real_seconds();

device_clock read_clock(store &db);
// The device second that `clock` shows at real second `real`.
int64_t device_seconds(const device_clock &clock, int64_t real);
// The device second now.
int64_t device_now(store &db);

// Changes of the clock, each in the caller's write transaction; false on failure.
bool freeze_clock(store &db);
bool run_clock(store &db);
// Moves the device's time forward by `seconds` (0 to 10 years), frozen or running.
bool advance_clock(store &db, int64_t seconds);
inline constexpr int64_t max_clock_step = int64_t{10} * 366 * 86400;

// An epoch second as the device prints it: local "%Y-%m-%d %H:%M:%S", "?" when it
// cannot be converted.
std::string clock_text(int64_t when);

} // namespace kiv_sim
