// SPDX-License-Identifier: Apache-2.0
#include "devroot/simulate.h"

#include "device/device_process.h"
#include "model/clock.h"
#include "model/sap_rows.h"
#include "model/settings.h"
#include "model/store.h"
#include "model/topology.h"
#include "model/traffic.h"
#include "model/tree_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace kiv_sim {
namespace {

// Carries out one simulation command on a device's store. run_simulation checks that the device
// exists, opens its store for reading or writing, and lets apply pick the action; the errno-style
// code that comes back is turned into a sentence by reason. Loads, whether given directly or by a
// scenario, take the same path through load_of and set_load. touch_tree follows a write only when
// that write succeeded. Rates are held in thousandths of a message a second, and milli is that
// factor.
constexpr int64_t milli = 1000;

// Loads here go to vnode 0 of a line card or supervisor. The result of find_view is dereferenced
// at once, so the topology must have both views.
const tree_view &view_named(bool line_card) {
    return *find_view(line_card ? node_lc : node_sup, 0);
}

// One load as its command would give it.
sap_load load_of(const simulation_request &r, int64_t now) {
    sap_load load;
    load.sap = r.sap;
    load.size = r.size;
    // A negative drain means none was given and takes the default; 0 is kept and means a receiver
    // that takes nothing.
    load.drain_milli = (r.drain >= 0 ? r.drain : default_drain) * milli;
    // Without a burst both values are 1, a steady load. A period shorter than the burst is raised
    // to it: burst 5 every 3 becomes 5 of 5, steady too.
    load.period = r.burst > 0 ? std::max(r.every, r.burst) : 1;
    load.burst = r.burst > 0 ? r.burst : 1;
    // The rate given is the rate while a burst lasts; the load keeps its average.
    load.rate_milli = r.rate * milli * load.burst / load.period;
    load.since = now;
    // 0 stands for a load without an end.
    load.until = r.duration > 0 ? now + r.duration : 0;
    return load;
}

// Sets a load on a bound SAP; EINVAL when it is not bound there.
int set_load(store &db, const tree_view &view, const sap_load &load) {
    if (!sap_is_bound(db, view, load.sap)) {
        return EINVAL;
    }
    return write_load(db, view, load) && touch_tree(db) ? 0 : EIO;
}

// The scenarios: each a few loads on fixed SAPs of the default device.
struct scenario_load {
    // The scenario table fills these fields by position, so their order must stay. A burst of 0
    // gives a steady load.
    bool line_card;
    uint32_t sap;
    int64_t rate, size, drain, burst, every;
};
struct scenario_def {
    scenario_entry entry;
    std::vector<scenario_load> loads;
};

const std::vector<scenario_def> &scenario_defs() {
    static const std::vector<scenario_def> defs = {
        {{"congestion", "SAP 27 of sup gets more than its receiver takes: its queue fills, "
                        "crosses its watermark and refuses what is over its limit"},
         {{false, 27, 400, 1024, 150, 0, 0}}},
        {{"leaking-app", "SAP 12 of sup gets messages that its application never takes: its "
                         "queue and its buffers only grow"},
         {{false, 12, 2, 256, 0, 0, 0}}},
        {{"flaky-card", "Three SAPs of lc get bursts far over what their receivers take: "
                        "queues fill and empty, and the bursts' tails are refused"},
         {{true, 4, 3000, 512, 200, 3, 15},
          {true, 21, 1500, 1024, 100, 5, 30},
          {true, 29, 2000, 256, 350, 2, 10}}},
    };
    return defs;
}

// Loads are set in table order, up to the first that fails, whose code is returned; out names
// those set before it. ENOENT stands for an unknown name, which reason tells apart from the EINVAL
// of set_load.
int run_scenario(store &db, const std::string &name, int64_t now, std::string &out) {
    for (const scenario_def &def : scenario_defs()) {
        if (name != def.entry.name) {
            continue;
        }
        for (const scenario_load &s : def.loads) {
            simulation_request r;
            r.line_card = s.line_card;
            r.sap = s.sap;
            r.rate = s.rate;
            r.size = s.size;
            r.drain = s.drain;
            r.burst = s.burst;
            r.every = s.every;
            if (int error = set_load(db, view_named(s.line_card), load_of(r, now)); error != 0) {
                return error;
            }
            out += std::string("load on ") + (s.line_card ? "lc" : "sup") + " sap " +
                   std::to_string(s.sap) + "\n";
        }
        return 0;
    }
    return ENOENT;
}

// The three-digit padding keeps small fractions right: 5 becomes 0.005 and 142857 becomes 142.857.
std::string rate_text(int64_t milli_rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(milli_rate / milli),
                  static_cast<long long>(milli_rate % milli));
    return text;
}

// Whether a device process keeps the tree current, and which.
std::string device_process_line(const std::string &root) {
    const pid_t pid = device_process_pid(root);
    if (pid > 0) {
        return "device process: pid " + std::to_string(pid) + "\n";
    }
    // Only the exact value 0 reads as off; an unset variable or another value gives the line for
    // none.
    const char *off = std::getenv("KIV_SIM_DEVICE_PROCESS");
    return off != nullptr && std::string(off) == "0"
               ? "device process: off (KIV_SIM_DEVICE_PROCESS=0)\n"
               : "device process: none (each use brings the tree to the present)\n";
}

std::string status_text(store &db) {
    const device_clock clock = read_clock(db);
    const int64_t now = device_now(db);
    std::string out = std::string("clock        : ") + (clock.frozen ? "frozen" : "running") +
                      ", device time " + clock_text(now) + "\n";
    out += "seed         : " + std::to_string(read_setting(db, setting_key::seed)) + "\n";
    // 0 means that no reset time is stored.
    const int64_t zero = read_setting(db, setting_key::counters_zero);
    out += "counters from: " + (zero > 0 ? clock_text(zero) : std::string("the start")) + "\n";
    for (const tree_view &view : tree_views()) {
        view_loads loads;
        if (!read_view_loads(db, view, loads)) {
            return out;
        }
        std::vector<uint32_t> saps;
        for (const auto &[sap, load] : loads) {
            saps.push_back(sap);
        }
        // Sorted by SAP, so the listing does not depend on the order in which the container is
        // walked.
        std::sort(saps.begin(), saps.end());
        for (uint32_t sap : saps) {
            const sap_load &l = loads.at(sap);
            out += std::string("load ") + view.dir + " sap " + std::to_string(sap) + ": ";
            // A steady load has burst equal to period. For bursts the stored average is turned
            // back: 3000 a second for 3 s of every 15 is stored as 600000, and 600000 * 15 / 3
            // shows as 3000.000.
            if (l.burst < l.period) {
                // Shown as it was asked for: the rate while a burst lasts, then the average.
                out += rate_text(l.rate_milli * l.period / l.burst) + " msgs/s of " +
                       std::to_string(l.size) + " bytes in bursts of " + std::to_string(l.burst) +
                       " s every " + std::to_string(l.period) + " s (" + rate_text(l.rate_milli) +
                       " on average)";
            } else {
                out += rate_text(l.rate_milli) + " msgs/s of " + std::to_string(l.size) + " bytes";
            }
            out += ", receiver " + rate_text(l.drain_milli) + " msgs/s";
            out += l.until != 0 ? ", until " + clock_text(l.until) : std::string();
            out += "\n";
        }
    }
    return out;
}

int apply(store &db, const simulation_request &r, std::string &out) {
    const int64_t now = device_now(db);
    switch (r.action) {
    case simulation_action::clock_freeze:
        return freeze_clock(db) && touch_tree(db) ? 0 : EIO;
    case simulation_action::clock_run:
        return run_clock(db) && touch_tree(db) ? 0 : EIO;
    case simulation_action::clock_advance:
        return advance_clock(db, r.seconds) && touch_tree(db) ? 0 : EINVAL;
    case simulation_action::load:
        return set_load(db, view_named(r.line_card), load_of(r, now));
    case simulation_action::load_stop: {
        sap_load load;
        const tree_view &view = view_named(r.line_card);
        const int found = read_load(db, view, r.sap, load);
        if (found != 0) {
            return found;
        }
        load.until = now; // what waits drains as the receiver takes it
        return write_load(db, view, load) && touch_tree(db) ? 0 : EIO;
    }
    case simulation_action::scenario:
        return run_scenario(db, r.scenario, now, out);
    case simulation_action::reset_counters:
        // Stores the time from which the counters run, which status_text reads back; no counter is
        // changed here.
        return write_setting(db, setting_key::counters_zero, now) && touch_tree(db) ? 0 : EIO;
    case simulation_action::status:
        out = status_text(db);
        return 0;
    }
    return EINVAL;
}

// The same code means different things by action: ENOENT is a missing load for load_stop but an
// unknown name for a scenario, so the action must be known here.
std::string reason(const simulation_request &r, int error) {
    const std::string where =
        std::string(r.line_card ? "lc" : "sup") + " sap " + std::to_string(r.sap);
    switch (r.action) {
    case simulation_action::load:
        return error == EINVAL ? where + " is not bound" : std::strerror(error);
    case simulation_action::load_stop:
        return error == ENOENT ? where + " has no load" : std::strerror(error);
    case simulation_action::scenario:
        return error == ENOENT ? "no scenario named '" + r.scenario + "'"
                               : "a SAP of the scenario is not bound on this device";
    case simulation_action::clock_advance:
        return "the clock moves forward by 0 to " + std::to_string(max_clock_step) + " seconds";
    default:
        return std::strerror(error);
    }
}

} // namespace

const std::vector<scenario_entry> &scenarios() {
    // Copies the entries out of the scenario table once, in table order, so callers see the names
    // and texts but not the loads.
    static const std::vector<scenario_entry> entries = [] {
        std::vector<scenario_entry> list;
        for (const scenario_def &def : scenario_defs()) {
            list.push_back(def.entry);
        }
        return list;
    }();
    return entries;
}

bool run_simulation(const std::string &root, const simulation_request &request, std::string &out,
                    std::string &error) {
    std::error_code ec;
    // Tested before the store is opened, so a wrong folder gets this plain message and not an
    // error code from the store.
    if (!std::filesystem::exists(database_path(root), ec)) {
        error = root + " is not a simulated device (it has no " + database_path(root) + ")";
        return false;
    }
    const access mode = request.action == simulation_action::status ? access::read : access::write;
    const int code = with_store(root, mode, [&](store &db) { return apply(db, request, out); });
    if (code != 0) {
        error = reason(request, code);
        return false;
    }
    // Added after the store access has ended, since this line comes from the root and the
    // environment, not from the store.
    if (request.action == simulation_action::status) {
        out += device_process_line(root);
    }
    return true;
}

} // namespace kiv_sim
