// SPDX-License-Identifier: Apache-2.0
// The traffic of the device: a load on a SAP's receive queue, and what it has done by
// a device second, in closed form. A load sends `rate` messages a second of `size`
// bytes, in bursts of `burst` seconds every `period` seconds (a burst as long as the
// period is a steady stream); the SAP's receiver takes `drain` messages a second. What
// does not fit under the SAP's queue limit is refused and counted, and a queue that was
// full refuses until it drained to the low watermark (model/queue_policy.h). Nothing is stored as
// time passes: the figures at any second come from the load and the clock alone, so an
// idle device costs nothing and every reader at one second sees the same figures.
//
// Rates are in thousandths of a message a second, so that the arithmetic is exact
// integers and two devices with one seed agree byte for byte.
#pragma once

#include "model/sap_rows.h"
#include "model/sqlite_db.h"
#include "model/topology.h"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace kiv_sim {

struct sap_load {
    uint32_t sap = 0;
    int64_t rate_milli = 0;  // messages a second, x1000
    int64_t size = 0;        // bytes a message
    int64_t drain_milli = 0; // messages the receiver takes a second, x1000
    int64_t period = 1;      // seconds between the starts of bursts
    int64_t burst = 1;       // seconds a burst lasts, 1 to period
    int64_t since = 0;       // device second the load started
    int64_t until = 0;       // device second it stops; 0: never
};

// What a load has done to its SAP by one device second.
struct load_effect {
    int64_t arrived = 0;   // messages sent to the SAP
    int64_t refused = 0;   // over the queue limit
    int64_t delivered = 0; // taken by the receiver
    int64_t queued = 0;    // waiting in recv_q now
    int64_t highest = 0;   // the most that waited at once
    bool refusing = false; // in a spell: any message that came now would be refused
};

// The queue limit (messages) that applies to a SAP's receive queue for messages of
// `size` bytes: the capacity, and with limit detection on the SAP's soft and hard limits.
int64_t queue_limit(const sap_record &sap, int64_t size, bool limits_enforced);

// The bound of a load's messages in a receive queue: the most it holds, and the level
// that a full queue drains to before it takes messages again.
struct queue_bound {
    int64_t limit = 0;
    int64_t resume = 0;
};

// The effect of `load` between device seconds `from` and `to` (from <= to).
load_effect effect_between(const sap_load &load, const queue_bound &bound, int64_t from,
                           int64_t to);

// The watermark peaks that a load has recorded by device second `now`, newest first,
// at most `count`: a peak when the SAP's total queued bytes cross the threshold, at most
// one each interval, counted from the moment the watermark was set.
std::vector<wm_peak> load_peaks(const sap_load &load, const sap_record &sap,
                                const queue_bound &bound, int64_t now, size_t count);

// What the traffic and the clock make of a SAP record as stored: the counters, queue
// figures and peaks at device second `now`, with counters counted from `counters_zero`
// (0: since the device was made).
struct traffic_moment {
    int64_t now = 0;
    int64_t counters_zero = 0;
    bool limits_enforced = true;     // buffer limit detection and the queue-limit switch on
    int64_t low_watermark_pct = 100; // the level a full queue drains to; 100: at once
};
// The bound of `load`'s messages in `sap`'s receive queue at `moment`.
queue_bound bound_of(const sap_record &sap, int64_t size, const traffic_moment &moment);
void apply_load(sap_record &sap, const sap_load *load, const traffic_moment &moment);

// The moment of the device now: its clock, where the counters start, the limit switches
// and the low watermark.
traffic_moment moment_of(store &db);
// A SAP as the device shows it now: its row with its load applied. 0, ENOENT or EIO.
// `moment`, when given, receives the moment it was seen at.
int read_live_sap(store &db, const tree_view &view, uint32_t sap, sap_record &record,
                  traffic_moment *moment = nullptr);
// for_each_sap with the loads applied.
bool for_each_live_sap(store &db, const tree_view &view,
                       const std::function<void(const sap_record &)> &fn);

// Sets a SAP's watermark parameters (-1 keeps one): the peaks recorded so far stay as
// they were recorded, and the new parameters count from now on. 0, EINVAL when the SAP
// is not bound there, or EIO.
int set_watermark(store &db, const tree_view &view, uint32_t sap, int32_t pct, int32_t interval,
                  int32_t max_peaks);

// The loads of a view (few: most SAPs are quiet), by SAP.
using view_loads = std::unordered_map<uint32_t, sap_load>;
bool read_view_loads(store &db, const tree_view &view, view_loads &loads);
// The load of one SAP: 0, ENOENT when it has none, or EIO.
int read_load(store &db, const tree_view &view, uint32_t sap, sap_load &load);
bool write_load(store &db, const tree_view &view, const sap_load &load);
bool remove_loads(store &db);
// Takes the load off one SAP (nothing when it has none); false on failure.
bool remove_load(store &db, const tree_view &view, uint32_t sap);

// The traffic mix of a fresh device with `seed`: on each view some SAPs busy, one near
// congestion, the rest quiet. `saps` are the SAPs bound on the view, in order.
std::vector<sap_load> make_loads(const tree_view &view, const std::vector<uint32_t> &saps,
                                 uint64_t seed, int64_t now);

} // namespace kiv_sim
