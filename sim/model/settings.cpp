// SPDX-License-Identifier: Apache-2.0
#include "model/settings.h"

#include "model/topology.h"

#include <array>

namespace kiv_sim {
namespace {

// Rows are found by position, since spec_of uses the key's number as the index. The name is what
// the settings table stores, so renaming one orphans the rows already written and the key reads as
// its initial value again. The -1 of schema_version makes a settings table without that row read
// as a negative version, which store.cpp refuses as not a device state.
constexpr std::array<setting_spec, 29> specs = {{
    {setting_key::schema_version, "schema_version", -1},
    {setting_key::created, "created", 0},
    {setting_key::boot_time, "boot_time", 0},
    {setting_key::saps_per_view, "saps_per_view", 0},
    {setting_key::applications, "applications", 0},
    {setting_key::self_address, "self_address", local_address},
    {setting_key::self_vdc, "self_vdc", 1},
    {setting_key::default_timeout, "default_timeout", timer_default_timeout},
    {setting_key::max_timer, "max_timer", timer_default_max},
    {setting_key::wm_pct, "wm_pct", wm_default_pct},
    {setting_key::wm_interval, "wm_interval", wm_default_interval},
    {setting_key::wm_max_peaks, "wm_max_peaks", wm_default_max_peaks},
    {setting_key::wm_capacity, "wm_capacity", sap_queue_capacity},
    {setting_key::leak_detection, "leak_detection", 0},
    {setting_key::limit_detection, "limit_detection", 1},
    {setting_key::policy, "policy", 0},
    {setting_key::leak_age_s, "leak_age_s", 300},
    {setting_key::leak_scan_ms, "leak_scan_ms", 60000},
    {setting_key::collector_running, "collector_running", 0},
    {setting_key::collector_since, "collector_since", 0},
    {setting_key::collector_runs, "collector_runs", 0},
    {setting_key::hook_flushes, "hook_flushes", 0},
    {setting_key::seed, "seed", 0},
    {setting_key::clock_frozen, "clock_frozen", 0},
    {setting_key::clock_device, "clock_device", 0},
    {setting_key::clock_anchor, "clock_anchor", 0},
    {setting_key::tree_generation, "tree_generation", 0},
    {setting_key::counters_zero, "counters_zero", 0},
    {setting_key::send_failures_retired, "send_failures_retired", 0},
}};

// Runs at compile time, so a misplaced row stops the build: wm_pct has the enum value 9 and must
// sit at index 9.
constexpr bool in_enum_order() {
    for (size_t i = 0; i < specs.size(); ++i) {
        if (static_cast<size_t>(specs[i].key) != i) {
            return false;
        }
    }
    return true;
}
static_assert(in_enum_order(), "the table of settings follows the order of setting_key");
// The order check alone would accept a table that ends too early. setting_count is taken from the
// enumerator it names, so a key added at the end must be named there too.
static_assert(specs.size() == setting_count, "every setting_key has its row");

} // namespace

const setting_spec &spec_of(setting_key key) {
    return specs[static_cast<size_t>(key)];
}

// A failed read gives the initial value just as a missing row does, so the caller cannot tell the
// two apart.
int64_t read_setting(store &db, setting_key key) {
    query q = db.sql("SELECT value FROM settings WHERE key = ?1");
    q.bind(1, spec_of(key).name);
    return q.row() ? q.integer(0) : spec_of(key).initial;
}

bool write_setting(store &db, setting_key key, int64_t value) {
    return db
        .sql("INSERT INTO settings(key, value) VALUES(?1, ?2) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, spec_of(key).name)
        .bind(2, value)
        .run();
}

} // namespace kiv_sim
