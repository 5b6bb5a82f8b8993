// SPDX-License-Identifier: Apache-2.0
#include "model/generator.h"

#include "model/app_rows.h"
#include "model/clock.h"
#include "model/sap_rows.h"
#include "model/settings.h"
#include "model/topology.h"
#include "model/traffic.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>

namespace kiv_sim {
namespace {

// Every record draws from a sequence of its own, so it does not depend on which other SAPs are
// made or in what order. Within a record the draws are positional: adding, removing or moving one
// changes the values drawn after it.
sap_record make_sap(const tree_view &view, uint32_t view_index, uint32_t sap, uint32_t apps,
                    int64_t now) {
    // The view index takes the upper 32 bits and the SAP the lower, so no two pairs share a seed:
    // index 1 with SAP 5 gives 0x100000005.
    sequence rnd(uint64_t{view_index} << 32 | sap);
    sap_record r;
    r.sap = sap;
    const bool persistent = rnd.one_in(9);
    // The tests run in order and stop early, so a SAP has at most one special kind, and a draw is
    // made only when the kinds before it were not chosen.
    const bool fast = !persistent && rnd.one_in(16);
    const bool promiscuous = !persistent && !fast && rnd.one_in(30);
    r.kind = persistent    ? KIV_SAP_KIND_PERSISTENT
             : fast        ? KIV_SAP_KIND_FAST
             : promiscuous ? KIV_SAP_KIND_PROMISCUOUS
                           : 0;
    r.msg_size = 64 + 8 * rnd.below(120);
    const bool busy = rnd.below(10) < 3;

    std::array<int64_t, 5> q_len{};
    if (busy) {
        // A braced list is evaluated from left to right, which fixes the order of these draws;
        // function arguments would not.
        q_len = {rnd.below(12), rnd.below(3), persistent ? rnd.below(8) : 0, rnd.below(4),
                 view.kind == node_sup && view.vnode == 0 ? rnd.below(3) : 0};
    }
    r.has_peaks = !fast && !promiscuous && !rnd.one_in(8);
    const int32_t threshold_bytes =
        static_cast<int32_t>(int64_t{sap_queue_capacity} * wm_default_pct / 100);

    // Recorded peaks, newest first; a peak is a moment when the SAP's queues held more
    // than the threshold.
    std::array<int64_t, 5> peak_bytes{};
    std::array<int64_t, 5> peak_time{};
    if (r.has_peaks) {
        uint32_t count = rnd.below(7);
        int64_t when = now - 30 - rnd.below(3600);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t position = rnd.one_in(3) ? rnd.below(5) : 0;
            // Position 2 stays without recorded peaks on a SAP that is not persistent, just as its
            // queue length stays 0 above.
            if (position == 2 && !persistent) {
                position = 0;
            }
            int64_t total = threshold_bytes + rnd.below(180000);
            r.peaks.push_back(
                {when, rnd.below(1000000), total, kiv_queue_number_of_slot[position]});
            peak_bytes[position] = std::max(peak_bytes[position], total);
            peak_time[position] = std::max(peak_time[position], when);
            // Each step back is at least one default interval, which keeps the list newest first.
            when -= int64_t{wm_default_interval} * (1 + rnd.below(40));
        }
    }

    int64_t largest = 0;
    for (size_t i = 0; i < 5; ++i) {
        // Keeps the figures consistent: a peak is never below the current length, and its bytes
        // cover the largest recorded peak. With 64-byte messages and a recorded peak of 838860
        // bytes, the peak length is raised to 838860 / 64 = 13107.
        int64_t peak_len = q_len[i] + (r.has_peaks ? rnd.below(40) : 0);
        int64_t peak = std::max(peak_bytes[i], peak_len * r.msg_size);
        peak_len = std::max(peak_len, peak / r.msg_size);
        r.q_len[i] = q_len[i];
        r.q_bytes[i] = q_len[i] * r.msg_size;
        r.peak_len[i] = peak_len;
        r.peak_bytes[i] = peak;
        largest = std::max(largest, peak_len);
    }

    r.msgs_tx = 200 + rnd.below(4000000);
    r.msgs_rx = 200 + rnd.below(4000000);
    const bool byte_counters = !fast;
    r.in_transit = rnd.one_in(5) ? rnd.below(6) : 0;

    // Positions 0 and 4 are the receive and sync queues; a time of 0 means that no peak was
    // recorded there.
    r.recv_sec = peak_time[0];
    r.recv_usec = peak_time[0] ? rnd.below(1000000) : 0;
    r.sync_sec = peak_time[4];
    r.sync_usec = peak_time[4] ? rnd.below(1000000) : 0;
    const bool served = served_by_application(view, sap, apps);
    r.desc = sap_description(view, sap, apps);
    r.pid = 900 + static_cast<int32_t>(rnd.below(28000));
    r.uuid = static_cast<int32_t>(served ? 0x100 + sap : 0x1000 + sap);
    r.soft_pct = rnd.one_in(8) ? 75 + 5 * static_cast<int32_t>(rnd.below(4)) : 0;
    r.soft_len = rnd.one_in(40) ? -1 : rnd.one_in(8) ? 4096 : 0;
    r.hard_fast = fast ? 2048 : 0;
    r.opc_self = rnd.one_in(5) ? static_cast<int32_t>(rnd.below(200)) : 0;
    r.response = rnd.one_in(25) ? 0x00010000u | rnd.below(0xffff) : 0u;
    // -1 marks a fast SAP as having no byte counters. The products can pass the signed 32-bit
    // range, so they need the 64-bit fields.
    r.bytes_tx = byte_counters ? r.msgs_tx * r.msg_size : -1;
    r.bytes_rx = byte_counters ? r.msgs_rx * r.msg_size : -1;
    r.max_q = largest + rnd.below(64);
    r.rebind = rnd.one_in(6) ? 1 + static_cast<int32_t>(rnd.below(4)) : 0;
    r.bytes_in_transit = r.in_transit * r.msg_size;
    r.wm_since = now;
    return r;
}

// Every setting that the state holds from the start: its initial value, but for the
// moments of this device and its size.
bool insert_settings(store &db, int64_t now, const device_size &size, uint32_t apps) {
    // The cast relies on the keys being numbered from 0 to setting_count - 1 without gaps.
    for (size_t i = 0; i < setting_count; ++i) {
        const auto key = static_cast<setting_key>(i);
        int64_t value = spec_of(key).initial;
        switch (key) {
        case setting_key::schema_version:
            continue; // the schema's own, written with the tables
        case setting_key::created:
        case setting_key::clock_device:
            value = now;
            break;
        case setting_key::clock_anchor:
            value = real_seconds(); // the real second at which the device's time is `now`
            break;
        case setting_key::boot_time:
            value = now - 1052253; // twelve days, four hours ago
            break;
        case setting_key::saps_per_view:
            // Stored as requested, so 0 stays 0 and still means each view's own default, whereas
            // the applications setting gets the number already resolved.
            value = size.saps_per_view;
            break;
        case setting_key::applications:
            value = apps;
            break;
        case setting_key::seed:
            value = static_cast<int64_t>(size.seed);
            break;
        case setting_key::clock_frozen:
            value = size.frozen ? 1 : 0;
            break;
        default:
            break;
        }
        if (!write_setting(db, key, value)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool populate_device(store &db, const device_size &size, int64_t now) {
    const uint32_t apps = size.applications != 0 ? size.applications : default_applications;
    // The limits are checked before anything is written, so a refused size leaves the database as
    // it was.
    if (apps > max_applications || size.saps_per_view > max_saps_per_view) {
        errno = EINVAL;
        return false;
    }
    if (!insert_settings(db, now, size, apps) ||
        !insert_applications(db, make_applications(apps))) {
        return false;
    }
    const auto views = tree_views();
    // The index is both part of each SAP's seed and the view number of its row, so reordering
    // tree_views() changes the generated device.
    for (uint32_t i = 0; i < views.size(); ++i) {
        const tree_view &view = views[i];
        const uint32_t count =
            size.saps_per_view != 0 ? size.saps_per_view : view.default_sap_count;
        const std::vector<uint32_t> saps = bound_saps(view, count, apps);
        for (uint32_t sap : saps) {
            if (!insert_sap(db, i, make_sap(view, i, sap, apps, now))) {
                return false;
            }
        }
        // The size's seed enters only here: two devices that differ in nothing else have the same
        // SAP records but may carry different loads.
        for (const sap_load &load : make_loads(view, saps, size.seed, now)) {
            if (!write_load(db, view, load)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace kiv_sim
