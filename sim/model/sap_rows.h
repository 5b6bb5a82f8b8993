// SPDX-License-Identifier: Apache-2.0
// The SAPs of the device state: every statement on the `saps` table is here. A row is
// one SAP of one view, as the generator made it and the calls since have changed it.
#pragma once

#include "model/settings.h"
#include "model/sqlite_db.h"
#include "model/topology.h"
#include "platform/kiv_client.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kiv_sim {

// A watermark peak: when, how many bytes the SAP's queues held, and which queue.
struct wm_peak {
    int64_t sec, usec, total_bytes;
    uint16_t queue;
};

// A SAP as the device state holds it. Queue figures are in the positions of
// kiv_sap_info: recv_q, log_q, pers_q, nper_q, sync_q.
struct sap_record {
    uint32_t sap = 0;
    std::string desc;
    int32_t pid = 0, uuid = 0;
    uint16_t kind = 0;
    int64_t msg_size = 0;
    std::array<int64_t, 5> q_len{}, q_bytes{}, peak_len{}, peak_bytes{};
    bool has_peaks = false;
    int32_t soft_pct = 0, soft_len = 0, hard_fast = 0, opc_self = 0;
    uint32_t response = 0;
    int64_t msgs_tx = 0, bytes_tx = 0, msgs_rx = 0, bytes_rx = 0, max_q = 0;
    int32_t rebind = 0;
    int64_t in_transit = 0, bytes_in_transit = 0;
    int32_t wm_pct = wm_default_pct, wm_interval = wm_default_interval,
            wm_max_peaks = wm_default_max_peaks, wm_capacity = sap_queue_capacity;
    int64_t recv_sec = 0, recv_usec = 0, sync_sec = 0, sync_usec = 0;
    std::vector<wm_peak> peaks; // newest first
    int64_t wm_since = 0;       // device second the watermark parameters were last set
    int64_t refused = 0;        // messages over the queue limit (from the traffic, not stored)
    bool refusing = false;      // its receive queue is in a spell of refusal (from the traffic)
};

// Adds a SAP of view number `view`; false on failure.
bool insert_sap(store &db, int64_t view, const sap_record &record);
// Removes the SAP `sap` of view number `view` (nothing when it is not bound); false on
// failure.
bool delete_sap(store &db, int64_t view, uint32_t sap);
// Sets the kind flags of a SAP; false on failure.
bool write_sap_kind(store &db, int64_t view, uint32_t sap, uint16_t kind);
// Counts messages that a SAP received and sent (the bytes only where it counts them);
// false on failure.
bool count_sap_messages(store &db, int64_t view, uint32_t sap, int64_t msgs_rx, int64_t bytes_rx,
                        int64_t msgs_tx, int64_t bytes_tx);
// Reads the SAP `sap` of `view`: 0, ENOENT when it is not bound there, or EIO.
int read_sap(store &db, const tree_view &view, uint32_t sap, sap_record &record);
// Whether `sap` is bound on the view (false also when the state cannot be read).
bool sap_is_bound(store &db, const tree_view &view, uint32_t sap);
// Calls fn for every SAP of the view, in SAP order, with only the columns that listings
// use (sap, desc, pid, kind, queue figures, counters, limits); false on a failure.
bool for_each_sap(store &db, const tree_view &view,
                  const std::function<void(const sap_record &)> &fn);
// Writes a SAP's queue figures back (after buffers were dropped); false on failure.
bool write_sap_queues(store &db, const tree_view &view, const sap_record &record);
// Writes a SAP's recorded watermark peaks (and the recv_q peak time) as they are in
// `record`; false on failure.
bool write_sap_peaks(store &db, const tree_view &view, const sap_record &record);
// Sets the watermark parameters of a SAP at device second `now`; -1 keeps one as it
// is. 0, EINVAL when the SAP is not bound there, or EIO.
int write_sap_watermark(store &db, const tree_view &view, uint32_t sap, int32_t pct,
                        int32_t interval, int32_t max_peaks, int64_t now);
// Sets the soft queue length limit of a SAP (0 unbounded). 0, EINVAL when the SAP is not
// bound there, or EIO.
int write_sap_soft_len(store &db, const tree_view &view, uint32_t sap, int32_t len);

} // namespace kiv_sim
