// SPDX-License-Identifier: Apache-2.0
#include "kivsh/simulate.h"

#include "device/device_process.h"
#include "devroot/simulate.h"
#include "kivsh/device_root.h"
#include "kivsh/output_check.h"
#include "model/paths.h"
#include "model/store.h"
#include "model/tree_files.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace kivsh {

// The match is exact and case-sensitive, over the same table that scenario_names() lists, so a
// name offered from that list is accepted here.
bool scenario_name(const std::string &word) {
    for (const kiv_sim::scenario_entry &s : kiv_sim::scenarios()) {
        if (word == s.name) {
            return true;
        }
    }
    return false;
}

// Copies the names in the table's own order, unsorted.
std::vector<std::string> scenario_names() {
    std::vector<std::string> names;
    for (const kiv_sim::scenario_entry &s : kiv_sim::scenarios()) {
        names.emplace_back(s.name);
    }
    return names;
}

namespace {

// The request that the tokens of a matched command make.
kiv_sim::simulation_request request_of(const std::vector<matched_token> &tokens) {
    using kiv_sim::simulation_action;
    kiv_sim::simulation_request r;
    // Load is the starting action because no load token sets one: the SAP, line card and rate
    // cases only fill in fields. A token such as stop or status replaces it, wherever it stands
    // among the tokens.
    r.action = simulation_action::load;
    for (const matched_token &t : tokens) {
        const int64_t n = t.number;
        switch (t.id) {
        case tok_sim_clock_freeze:
            r.action = simulation_action::clock_freeze;
            break;
        case tok_sim_clock_run:
            r.action = simulation_action::clock_run;
            break;
        case tok_sim_clock_advance:
            r.action = simulation_action::clock_advance;
            r.seconds = n;
            break;
        case tok_sim_load_sap:
            r.sap = static_cast<uint32_t>(n);
            break;
        case tok_sim_load_lc:
            r.line_card = true;
            break;
        case tok_sim_rate:
            r.rate = n;
            break;
        case tok_sim_size:
            r.size = n;
            break;
        case tok_sim_drain:
            r.drain = n;
            break;
        case tok_sim_burst:
            r.burst = n;
            break;
        case tok_sim_every:
            r.every = n;
            break;
        case tok_sim_for:
            r.duration = n;
            break;
        case tok_sim_stop:
            r.action = simulation_action::load_stop;
            break;
        case tok_sim_scenario:
            r.action = simulation_action::scenario;
            r.scenario = t.text;
            break;
        case tok_sim_reset_counters:
            r.action = simulation_action::reset_counters;
            break;
        case tok_sim_status:
            r.action = simulation_action::status;
            break;
        // Tokens with any other id leave the request as it is.
        default:
            break;
        }
    }
    return r;
}

} // namespace

void keep_device_current(bool tunables_may_have_changed) {
    const std::string root = kiv_sim::device_root();
    // A tree of the present second needs nothing (a frozen clock, or the device process
    // got there); one that is behind, only while no device process is about to bring it.
    if (!tunables_may_have_changed && kiv_sim::tree_shows_present_second(root)) {
        return; // one look at the stamp
    }
    // Reached when the stamp is behind or the tunables are in doubt. A running device process
    // excuses a late stamp, since it will bring the tree forward itself, but not tunables that the
    // tree does not show yet: the handler would read the old ones.
    if (kiv_sim::tree_is_current(root) ||
        (kiv_sim::device_process_runs(root) && kiv_sim::tree_shows_tunables(root))) {
        return;
    }
    std::error_code ec;
    // With the error code, a failed lookup counts as no database instead of throwing, and the root
    // is left alone. The callback is empty because opening the store is what refreshes the tree;
    // its result is dropped, so a failure here does not stop the caller.
    if (std::filesystem::exists(kiv_sim::database_path(root), ec)) {
        // The state's every use refreshes the tree first (tree_files.h).
        (void)kiv_sim::with_store(root, kiv_sim::access::read, [](kiv_sim::store &) { return 0; });
    }
}

// Turns the tokens into one request, runs it, and prints the gathered text only once the run has
// succeeded; after a failure standard output gets nothing.
int run_simulate(const std::vector<matched_token> &tokens) {
    const kiv_sim::simulation_request request = request_of(tokens);
    // Checked before the device is touched: burst 10 every 5 is refused, burst 5 every 5 passes.
    // An interval of zero or less skips the comparison.
    if (request.action == kiv_sim::simulation_action::load && request.burst > request.every &&
        request.every > 0) {
        std::fputs("% simulate: a burst lasts no longer than the time from one to the next\n",
                   stderr);
        return 1;
    }
    std::string out;
    std::string error;
    const std::string root = kiv_sim::device_root();
    kiv_sim::keep_unusable_reports_quiet(true); // a damaged state is said below, once
    const bool done = kiv_sim::run_simulation(root, request, out, error);
    // Switched back before the result is looked at, so that both outcomes leave reports on again.
    kiv_sim::keep_unusable_reports_quiet(false);
    if (!done) {
        // A problem with the device's state takes precedence over the run's own error, and its
        // line is printed as it comes, without the simulate prefix.
        const std::string problem = device_problem(root);
        if (!problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
        } else {
            std::fprintf(stderr, "%% simulate: %s\n", error.c_str());
        }
        return 1;
    }
    // Cleared first because a successful call need not reset errno; a value left by earlier work
    // would pass for this write's reason. The flush makes a failure of buffered text show here.
    errno = 0;
    if (std::fputs(out.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
        note_output_failure(errno != 0 ? errno : EIO); // the reason of this write, not a later one
    }
    // Still 0 after a failed write: the simulation was carried out, and the lost output is
    // reported through note_output_failure.
    return 0;
}

} // namespace kivsh
