// SPDX-License-Identifier: Apache-2.0
// The simulator's own commands on a device: its clock, the loads of its SAPs, a few
// ready-made scenarios, and the counters. They change the device state as the device
// itself never would, so they are kept apart from the client library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv_sim {

enum class simulation_action {
    clock_freeze,
    clock_run,
    clock_advance,
    load,
    load_stop,
    scenario,
    reset_counters,
    status,
};

struct simulation_request {
    simulation_action action = simulation_action::status;
    int64_t seconds = 0; // clock_advance
    // load and load_stop: the SAP of the supervisor, or of the line card
    bool line_card = false;
    uint32_t sap = 0;
    int64_t rate = 0;     // messages a second (while a burst lasts)
    int64_t size = 0;     // bytes a message
    int64_t drain = -1;   // messages a second the receiver takes; -1: default_drain
    int64_t burst = 0;    // seconds a burst lasts; 0: a steady stream
    int64_t every = 0;    // seconds from one burst to the next
    int64_t duration = 0; // seconds the load lasts; 0: until stopped
    std::string scenario; // scenario
};

// What a receiver takes when a load names no drain.
inline constexpr int64_t default_drain = 100;

// The scenarios by name, and what each does, for help and the manual.
struct scenario_entry {
    const char *name;
    const char *help;
};
const std::vector<scenario_entry> &scenarios();

// Runs one command on the device at `root`, whose state must exist. True with the text
// to print in `out`; false with a one-line reason in `error`.
bool run_simulation(const std::string &root, const simulation_request &request, std::string &out,
                    std::string &error);

} // namespace kiv_sim
