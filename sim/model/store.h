// SPDX-License-Identifier: Apache-2.0
// The device state of a simulated root: one SQLite database, <root>/var/kiv-sim/device.db,
// in WAL mode, shared by every process that uses the root. This file holds its schema,
// the connections of a process and the migration of older states. Each call of the
// client library and each step of a device program is one short transaction that reads
// or changes only the rows it needs, through statements prepared once per process.
#pragma once

#include "model/generator.h"
#include "model/paths.h"
#include "model/sqlite_db.h"
#include "model/topology.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kiv_sim {

// The layout of the tables; a database of an older number is migrated, one of another
// is not read.
inline constexpr int64_t state_schema = 2;
inline constexpr int64_t first_migrated_version = 1;

enum class access { read, write };

// Runs fn in one transaction on the state of `root`: fn returns 0 to commit, or an errno
// value to roll back. The state is opened on first use (a root without one gets the
// default device; one whose state was made and whose database is gone or empty is
// damaged, and stays as it is) and kept open for the process. Returns 0, or the errno
// value of what failed (EPROTO for a state that cannot be used, which is named on
// standard error, once).
int with_store(const std::string &root, access mode, const std::function<int(store &)> &fn);

// Closes this process's connections to the state; the next call opens it afresh.
void close_store();

// Makes the state of `root` afresh with a device of `size`, replacing what was there.
// False with a one-line reason in `error`.
bool create_store(const std::string &root, const device_size &size, std::string &error);

} // namespace kiv_sim
