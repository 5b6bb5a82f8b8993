// SPDX-License-Identifier: Apache-2.0
// Where a simulated device keeps its parts: the root that the processes share, and the
// files of its state under <root>/var/kiv-sim.
#pragma once

#include "frame/sysroot_rule.h"

#include <string>
#include <sys/types.h>

namespace kiv_sim {

// The root that KIV_SYSROOT names, by the one rule of the system root; "/" when it is
// unset or empty.
std::string device_root();

// The root as a folder name: "/" for the device's own root.
std::string root_or_slash(const kiv::frame::root_text &root);

// `device_path` ("/tmp/x") under `root`, with "." and ".." resolved inside the device so
// that the result never leaves the root.
std::string host_path(const std::string &root, const std::string &device_path);

// "<root>/var/kiv-sim".
std::string state_dir(const std::string &root);
// "<root>/var/kiv-sim/device.db".
std::string database_path(const std::string &root);
// The root whose state is the database at `database`, a path that database_path made.
std::string root_of_state(const std::string &database);
// "<root>/var/kiv-sim/shared_pool".
std::string pool_path(const std::string &root);

// Which file a name leads to now: a file replaced under its name (a reset) is another.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id &) const = default;
};
// false when nothing is there.
bool identify(const std::string &path, file_id &id);

} // namespace kiv_sim
