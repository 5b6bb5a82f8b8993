// SPDX-License-Identifier: Apache-2.0
// The loop of the device process (see device_process.h): after each real second it
// brings the statistics tree to the device's present second, if it is not there, and
// otherwise sleeps. A frozen clock leaves the tree current, so it only looks, twice a
// second, at whether its root is still there. It ends within a second when the root,
// its state or its lock file is removed or replaced (a test's root in a temporary
// folder, `kivsh --reset`), and at once when another device process holds the lock.
#pragma once

#include <string>

namespace kiv_sim {

// Runs the device process of `root` until it has to end; the exit status.
int run_device_process(const std::string &root);

} // namespace kiv_sim
