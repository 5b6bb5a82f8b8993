// SPDX-License-Identifier: Apache-2.0
// How the service limits a SAP's receive queue. With the queue limit switched on (the
// supervisor's conf/qlimit), a queue that reached its limit refuses every message until
// its receiver has drained it to the low watermark (conf/l_watermark, a percentage of
// the limit), and then takes messages again: refusals come in spells, not one message at
// a time, so that a receiver that fell behind gets room to catch up. With the switch off,
// the SAPs' own limits are not applied; only the queue's room bounds it, and a full
// queue refuses just what does not fit.
//
// The curve of one queue filling from empty is computed in closed form, in integers:
// rates in thousandths of a message a second, times in milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace kiv_sim {

// The service's tunables for its queues, as the supervisor's conf/ files hold them. A
// file that is missing or holds no number leaves the service's default.
struct queue_tunables {
    bool limits_on = true;          // conf/qlimit: 0 switches the queue limits off
    int64_t low_watermark_pct = 60; // conf/l_watermark, taken as 0 to 100
};
inline constexpr int64_t default_low_watermark_pct = 60;
queue_tunables read_queue_tunables(const std::string &root);
// One number for the tunables, which differs when they differ.
int64_t tunables_code(const queue_tunables &tunables);

// The level (messages) that a full queue of `limit` messages drains to before it takes
// messages again: the low watermark's share of the limit.
int64_t resume_level(int64_t limit, int64_t low_watermark_pct);

// A queue fed at a steady rate and drained at a steady pace.
struct fill_curve {
    int64_t arrive_milli = 0; // messages a second that come, x1000
    int64_t drain_milli = 0;  // messages a second that the receiver takes, x1000
    int64_t limit = 0;        // the most the queue holds
    int64_t resume = 0;       // the level it drains to after it was full (limit: no spell)
};

// Where a queue that was empty stands after `ms` milliseconds of the curve.
struct fill_state {
    int64_t refused = 0;   // messages refused so far
    int64_t queued = 0;    // waiting now
    int64_t highest = 0;   // the most that waited at once
    bool refusing = false; // in a spell: any message that came now would be refused
};
fill_state fill_after(const fill_curve &curve, int64_t ms);

// The moments (milliseconds from the start of the curve) at which the queue rises
// through `level` messages: the first at `first_ms`, and, when the queue refills in
// spells from below the level, one more every `every_ms` from `then_ms` (every_ms 0:
// no more). first_ms is -1 when the queue never gets there.
struct rising_times {
    int64_t first_ms = -1;
    int64_t then_ms = 0;
    int64_t every_ms = 0;
};
rising_times rises_through(const fill_curve &curve, int64_t level);

} // namespace kiv_sim
