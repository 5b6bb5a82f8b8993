// SPDX-License-Identifier: Apache-2.0
// kivsh's "simulate" commands: the simulated device's clock, loads, scenarios and
// counters. They are kivsh's own (no handler of the library runs them), with token ids
// of kivsh's own range, which --explain shows as it shows any command's.
#pragma once

#include "kivsh/matcher.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kivsh {

// Token ids of the simulate commands: above every id of the library and of the host's
// tokens that a handler reads.
enum simulate_token : uint32_t {
    tok_sim_clock_freeze = 300,
    tok_sim_clock_run = 301,
    tok_sim_clock_advance = 302, // seconds
    tok_sim_load_sap = 303,      // the SAP
    tok_sim_load_lc = 304,       // the SAP is the line card's
    tok_sim_rate = 305,          // messages a second
    tok_sim_size = 306,          // bytes a message
    tok_sim_drain = 307,         // messages a second the receiver takes
    tok_sim_burst = 308,         // seconds a burst lasts
    tok_sim_every = 309,         // seconds from one burst to the next
    tok_sim_for = 310,           // seconds the load lasts
    tok_sim_stop = 311,
    tok_sim_scenario = 312, // the scenario's name
    tok_sim_reset_counters = 313,
    tok_sim_status = 314,
};

// The scenario names, for the grammar's check and TAB.
bool scenario_name(const std::string &word);
std::vector<std::string> scenario_names();

// Brings the statistics tree of the device that KIV_SYSROOT names to the device's
// present second before a handler reads it (the tree's files do not change by
// themselves). A root without a simulated device is left as it is. The queue tunables
// are looked at only when `tunables_may_have_changed` (this shell's first command, or
// one after a command that writes them): another host's change of them reaches the tree
// at the device process's next look, within a second.
void keep_device_current(bool tunables_may_have_changed);

// Runs a matched simulate command on the device that KIV_SYSROOT names: 0, or 1 after
// one line on standard error.
int run_simulate(const std::vector<matched_token> &tokens);

} // namespace kivsh
