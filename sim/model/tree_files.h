// SPDX-License-Identifier: Apache-2.0
// The files of the statistics tree that follow the device: each view's state/current
// (uptime, queued messages, counters), and the pool's mem/stats, mem/buddy and buffers.
// They are rendered from the state at one device second and replaced whole (written
// aside, then renamed), so that a reader sees one moment or the next, never a mix.
//
// The state keeps the sums that these files need (per view, and the pool's), so that a
// refresh costs the same whatever the device's size and however long it sat idle: the
// sums of the quiet SAPs as stored, plus the closed-form effect of the few loads.
#pragma once

#include "model/sqlite_db.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kiv_sim {

// Computes the stored sums of a fresh device (every view's SAPs, the pool). The caller
// holds a write transaction.
bool record_totals(store &db, const std::string &root);

// What to add to the stored sums of a view: buffers that leave its queues, SAPs bound (+)
// or released (-) there, messages counted on its SAPs outside the loads.
struct view_totals_change {
    int64_t saps = 0, persistent = 0;
    int64_t queued = 0, queued_bytes = 0, in_transit = 0;
    int64_t msgs_tx = 0, msgs_rx = 0;
};
bool adjust_view_totals(store &db, int64_t view, const view_totals_change &change);
// Records the pool's figures again after buffers were freed.
bool record_pool_totals(store &db, const std::string &root);

// Marks the tree as out of date: something that it shows changed (a load, the clock,
// the counters, the pool). In the caller's write transaction.
bool touch_tree(store &db);

// Rewrites the moving files of the tree unless they already show this device second
// and the state's last change; a file that something other than the simulator put
// there is left as it is. In the caller's transaction (reads only). `still_the_state`,
// when given, is asked under the tree's lock whether `db` is still the root's state (a
// process that keeps its connection across a reset of the root). False on failure.
bool keep_tree_current(store &db, const std::string &root,
                       const std::function<bool()> &still_the_state = {});

// Whether the tree shows the device's present second, from its stamp alone (no state is
// opened): every change of the state that the tree shows rewrites it at once, so only
// the passing of time can leave it behind. A missing stamp is not current.
bool tree_is_current(const std::string &root);
// Whether the tree shows the device's present second, whatever the queue tunables are
// now: for a host that knows that it changed none of them since it last looked.
bool tree_shows_present_second(const std::string &root);

// Whether the tree shows the queue tunables that the supervisor's conf/ files hold now.
// They are files that the shell writes, so that only a look tells their change: one that
// the device process, which follows the clock, has not yet seen.
bool tree_shows_tunables(const std::string &root);

// The tree files that the generator writes once, and the moving ones, at the device's
// first second. False with a one-line reason in `error`.
bool write_first_tree(store &db, const std::string &root, std::string &error);

} // namespace kiv_sim
