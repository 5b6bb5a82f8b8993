// SPDX-License-Identifier: Apache-2.0
// The generator of a fresh device state: its settings, applications and SAPs, all
// derived from fixed seeds, so that every root of one size starts from the same,
// self-consistent device.
#pragma once

#include "model/sqlite_db.h"

#include <cstdint>

namespace kiv_sim {

// The size of a device: SAPs bound on every view (0: each view's own default) and
// applications registered (0: the default); the seed of its traffic mix, and its clock.
struct device_size {
    uint32_t saps_per_view = 0;
    uint32_t applications = 0;
    uint64_t seed = 1;
    int64_t start = 0;   // the device's time when it is made (epoch second); 0: now
    bool frozen = false; // its clock stands still from the start
};

// Fills a fresh database (tables made, transaction held by the caller) with a device
// of `size`, made at epoch second `now`. False on failure.
bool populate_device(store &db, const device_size &size, int64_t now);

} // namespace kiv_sim
