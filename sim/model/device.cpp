/*
 * Makes up the state of a simulated chassis, stores it and reads it back. populate_device checks
 * the requested size, writes the settings and applications, then for each view picks the SAPs with
 * bound_saps, invents each record with make_sap and inserts it. The random-looking figures come
 * from sequences with fixed seeds, so the same size and `now` give the same device. A view's index
 * in `views` is its key in the `saps` table, and the SAP readers and writers reach it through
 * view_number. Columns are matched by order alone, so inserts and reads must change together.
 */
#include "model/device.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>

namespace kiv_sim {
namespace {

constexpr chassis_node chassis_nodes[] = {
    {"sup-1", 1, node_sup, "active"},  {"sup-2", 2, node_sup, "standby"},
    {"lc-3", 3, node_lc, "line card"}, {"lc-4", 4, node_lc, "line card"},
    {"lc-5", 5, node_lc, "line card"}, {"lc-6", 6, node_lc, "line card"},
};

// The position in this table is the view's number, stored in saps.view and used to seed make_sap.
// Reordering the entries would attach stored rows to another view.
constexpr tree_view views[] = {
    {"sup", node_sup, 0, local_slot, 300},   {"lc", node_lc, 0, 3, 160},
    {"sup-1", node_sup, 1, local_slot, 120}, {"sup-2", node_sup, 2, local_slot, 120},
    {"sup-3", node_sup, 3, local_slot, 120},
};

// The services of the device; a service's SAP is its position counted from 1, and its
// application id is the same number.
struct service {
    const char *name;
    bool on_lc;
    bool per_vdc;
};
// An entry put in the middle renumbers every service after it, and a changed length also moves the
// repeats that service_of makes past the end.
constexpr service services[] = {
    {"svc-supervisor", true, true},    {"vcontext-manager", false, false},
    {"iface-state", false, true},      {"port-control", true, true},
    {"forwarding-table", true, false}, {"route-table", false, true},
    {"route6-table", false, true},     {"addr-resolver", false, true},
    {"nd-responder", false, true},     {"ip-stack", false, true},
    {"ip6-stack", false, true},        {"path-exchange", false, true},
    {"link-state", false, true},       {"link-state6", false, true},
    {"distance-vector", false, true},  {"area-routing", false, true},
    {"mcast-routing", false, true},    {"group-member", false, true},
    {"mcast-table", false, true},      {"mcast6-table", false, true},
    {"l2-forwarder", true, true},      {"vlan-registry", false, true},
    {"loop-guard", false, true},       {"link-bundle", false, true},
    {"link-neighbors", true, false},   {"peer-announcer", true, false},
    {"gw-redundancy", false, true},    {"gw-election", false, true},
    {"liveness-probe", true, true},    {"acl-compiler", true, true},
    {"qos-policy", true, true},        {"mgmt-agent", false, true},
    {"log-collector", false, false},   {"clock-sync", false, false},
    {"auth-broker", false, true},      {"auth-relay", false, true},
    {"auth-proxy", false, true},       {"security-policy", false, true},
    {"license-keeper", false, false},  {"board-control", true, false},
    {"slot-manager", true, false},     {"hw-programmer", true, false},
    {"port-driver", true, true},       {"port-index", true, false},
    {"chip-shim", true, false},        {"vm-bridge", false, false},
    {"self-test", true, false},        {"health-check", true, false},
    {"alert-sender", false, false},    {"boot-config", false, false},
    {"traffic-mirror", false, true},   {"flow-sampler", true, true},
    {"flow-exporter", true, true},     {"precise-clock", true, false},
    {"fabric-extender", false, false}, {"peer-link", false, true},
    {"fwd-distributor", true, false},  {"adjacency-table", false, true},
    {"table-contexts", false, true},   {"cli-host", false, true},
};
constexpr uint32_t service_count = sizeof services / sizeof services[0];

constexpr const char *client_names[] = {
    "cli-session",   "config-agent", "api-gateway", "mgmt-poller",  "script-runner", "remote-shell",
    "shell-session", "log-archiver", "iface-cli",   "model-client", "keystore-cli",  "sdk-client"};

constexpr const char *opcode_verbs[] = {"GET",    "SET",   "ADD",    "DEL",  "NOTIFY", "SYNC",
                                        "STATS",  "CLEAR", "QUERY",  "BIND", "UPDATE", "RESET",
                                        "CONFIG", "SHOW",  "REPLAY", "ACK"};
constexpr const char *opcode_objects[] = {"ENTRY", "TABLE", "STATE", "COUNTERS", "PEER",  "ROUTE",
                                          "PORT",  "VLAN",  "TIMER", "SESSION",  "CACHE", "EVENT"};

// A small, fixed pseudo-random sequence (splitmix64).
class sequence {
  public:
    explicit sequence(uint64_t seed)
        : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. bound-1
    uint32_t below(uint32_t bound) {
        // A bound of 0 gives 0 without a division by zero and draws nothing, so the sequence does
        // not move on.
        return bound == 0 ? 0 : static_cast<uint32_t>(next() % bound);
    }
    bool one_in(uint32_t n) { return below(n) == 0; }

  private:
    uint64_t state_;
};

// "route-table" -> "ROUTE_TABLE", the start of the application's opcode names.
std::string opcode_prefix(std::string text) {
    for (char &c : text) {
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char. "svc-supervisor-2" becomes "SVC_SUPERVISOR_2".
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The service behind application `id` (1..): the fixed services, then the same roles
// again, numbered, on a device with more applications.
const service &service_of(uint32_t id) {
    // An id of 0 would wrap to 4294967295 and silently pick entry 15, so callers must keep it out,
    // as served_by_application does.
    return services[(id - 1) % service_count];
}

std::string application_name_of(uint32_t id) {
    // Counts whole passes through the 60 services: id 60 has round 0 and stays cli-host, id 61 has
    // round 1 and becomes svc-supervisor-2.
    const uint32_t round = (id - 1) / service_count;
    std::string name = service_of(id).name;
    return round == 0 ? name : name + "-" + std::to_string(round + 1);
}

bool service_runs_on(const service &svc, const tree_view &view) {
    if (view.kind == node_lc) {
        return svc.on_lc;
    }
    // The supervisor's vnode 0 runs every service, even board-control; the other vnodes run only
    // those with per_vdc, so clock-sync is found on vnode 0 and not on vnode 1.
    return view.vnode == 0 || svc.per_vdc;
}

// Whether SAP `sap` of the view is served by its application (else it is a client SAP).
bool served_by_application(const tree_view &view, uint32_t sap, uint32_t apps) {
    return sap >= 1 && sap <= apps && service_runs_on(service_of(sap), view);
}

// SAPs bound on a view: the services that run there, then client SAPs after the
// applications' SAPs; on a device too large for that, the SAPs of services that do not
// run there serve clients too. In SAP order, at most `count`.
std::vector<uint32_t> bound_saps(const tree_view &view, uint32_t count, uint32_t apps) {
    std::vector<uint32_t> saps;
    for (uint32_t sap = 1; sap <= apps && saps.size() < count; ++sap) {
        if (served_by_application(view, sap, apps)) {
            saps.push_back(sap);
        }
    }
    // On a line card with 60 applications 21 services are bound; a count of 160 then leaves 139
    // client SAPs, 61 to 199, as far as max_saps_per_view allows.
    for (uint32_t sap = apps + 1; sap <= max_saps_per_view && saps.size() < count; ++sap) {
        saps.push_back(sap);
    }
    for (uint32_t sap = 1; sap <= apps && saps.size() < count; ++sap) {
        if (!served_by_application(view, sap, apps)) {
            saps.push_back(sap);
        }
    }
    // The third pass adds low numbers after high ones, so the list may be out of order until now.
    std::sort(saps.begin(), saps.end());
    return saps;
}

std::string sap_description(const tree_view &view, uint32_t sap, uint32_t apps) {
    if (served_by_application(view, sap, apps)) {
        std::string name = application_name_of(sap);
        return view.kind == node_lc ? name + "-lc" : name;
    }
    constexpr uint32_t count = sizeof client_names / sizeof client_names[0];
    // SAP 100 gives 100 % 12 = 4, so "script-runner-100". The number keeps descriptions apart
    // where several SAPs share a client name.
    return std::string(client_names[sap % count]) + "-" + std::to_string(sap);
}

// Queue positions of kiv_sap_info: recv_q, log_q, pers_q, nper_q, sync_q; and the
// numbers that a watermark peak gives the same queues.
constexpr uint16_t peak_queue_of_position[5] = {1, 4, 2, 3, 5};

// Draws the figures of one SAP from a sequence fixed by view and SAP. The order and number of
// draws are part of the result: one added or removed, even inside a condition, changes the later
// figures. Recorded peaks are made before the per-queue peaks, which have to cover them.
sap_record make_sap(const tree_view &view, uint32_t view_index, uint32_t sap, uint32_t apps,
                    int64_t now) {
    sequence rnd(uint64_t{view_index} << 32 | sap);
    sap_record r;
    r.sap = sap;
    const bool persistent = rnd.one_in(9);
    // At most one of the three kinds holds, in this order of precedence. The && also skips the
    // draw once a kind is chosen.
    const bool fast = !persistent && rnd.one_in(16);
    const bool promiscuous = !persistent && !fast && rnd.one_in(30);
    r.kind = persistent ? 0x0001 : fast ? 0x1000 : promiscuous ? 0x0002 : 0;
    // Multiples of 8 from 64 to 64 + 8 * 119 = 1016 bytes, so never 0, which the division by
    // msg_size below relies on.
    r.msg_size = 64 + 8 * rnd.below(120);
    const bool busy = rnd.below(10) < 3;

    std::array<int64_t, 5> q_len{};
    if (busy) {
        // Braces evaluate their elements from left to right, which fixes the order of the draws.
        // The third queue fills only for persistent SAPs, the fifth only on the supervisor's vnode
        // 0.
        q_len = {rnd.below(12), rnd.below(3), persistent ? rnd.below(8) : 0, rnd.below(4),
                 view.kind == node_sup && view.vnode == 0 ? rnd.below(3) : 0};
    }
    r.has_peaks = !fast && !promiscuous && !rnd.one_in(8);
    const int32_t threshold_bytes =
        static_cast<int32_t>(int64_t{sap_queue_capacity} * wm_default_pct / 100);

    // Recorded peaks, newest first; a peak is a moment when the SAP's queues held more
    // than the threshold.
    std::array<int64_t, 5> peak_bytes{};
    std::array<int64_t, 5> peak_time{};
    if (r.has_peaks) {
        uint32_t count = rnd.below(7);
        // The newest peak lies 30 to 3629 seconds before `now`; the loop then steps back by 1 to
        // 40 intervals each time, which keeps the list newest first.
        int64_t when = now - 30 - rnd.below(3600);
        for (uint32_t k = 0; k < count; ++k) {
            // Two peaks in three go straight to position 0 and the rest are spread over all five.
            // One drawn for the persistent queue of a SAP that is not persistent moves to 0 as
            // well.
            uint32_t position = rnd.one_in(3) ? rnd.below(5) : 0;
            if (position == 2 && !persistent) {
                position = 0;
            }
            int64_t total = threshold_bytes + rnd.below(180000);
            r.peaks.push_back({when, rnd.below(1000000), total, peak_queue_of_position[position]});
            peak_bytes[position] = std::max(peak_bytes[position], total);
            peak_time[position] = std::max(peak_time[position], when);
            when -= int64_t{wm_default_interval} * (1 + rnd.below(40));
        }
    }

    int64_t largest = 0;
    for (size_t i = 0; i < 5; ++i) {
        // Peak length and bytes must agree with the present queue and the recorded peaks. With
        // messages of 104 bytes, a length of 10 gives 1040 bytes; a recorded peak of 5000 wins and
        // lifts the length to 5000 / 104 = 48. Without has_peaks the peak is the present queue.
        int64_t peak_len = q_len[i] + (r.has_peaks ? rnd.below(40) : 0);
        int64_t peak = std::max(peak_bytes[i], peak_len * r.msg_size);
        peak_len = std::max(peak_len, peak / r.msg_size);
        r.q_len[i] = q_len[i];
        r.q_bytes[i] = q_len[i] * r.msg_size;
        r.peak_len[i] = peak_len;
        r.peak_bytes[i] = peak;
        largest = std::max(largest, peak_len);
    }

    r.msgs_tx = 200 + rnd.below(4000000);
    r.msgs_rx = 200 + rnd.below(4000000);
    const bool byte_counters = !fast;
    r.in_transit = rnd.one_in(5) ? rnd.below(6) : 0;

    r.recv_sec = peak_time[0];
    r.recv_usec = peak_time[0] ? rnd.below(1000000) : 0;
    r.sync_sec = peak_time[4];
    r.sync_usec = peak_time[4] ? rnd.below(1000000) : 0;
    const bool served = served_by_application(view, sap, apps);
    r.desc = sap_description(view, sap, apps);
    r.pid = 900 + static_cast<int32_t>(rnd.below(28000));
    r.uuid = static_cast<int32_t>(served ? 0x100 + sap : 0x1000 + sap);
    r.soft_pct = rnd.one_in(8) ? 75 + 5 * static_cast<int32_t>(rnd.below(4)) : 0;
    r.soft_len = rnd.one_in(40) ? -1 : rnd.one_in(8) ? 4096 : 0;
    r.hard_fast = fast ? 2048 : 0;
    r.opc_self = rnd.one_in(5) ? static_cast<int32_t>(rnd.below(200)) : 0;
    r.response = rnd.one_in(25) ? 0x00010000u | rnd.below(0xffff) : 0u;
    // Fast SAPs get -1 in place of a byte count, so sums over SAPs have to leave it out. For the
    // others bytes are exactly messages times msg_size.
    r.bytes_tx = byte_counters ? r.msgs_tx * r.msg_size : -1;
    r.bytes_rx = byte_counters ? r.msgs_rx * r.msg_size : -1;
    // Built on the longest per-queue peak, so max_q is never below a peak_len.
    r.max_q = largest + rnd.below(64);
    r.rebind = rnd.one_in(6) ? 1 + static_cast<int32_t>(rnd.below(4)) : 0;
    r.bytes_in_transit = r.in_transit * r.msg_size;
    return r;
}

// A peak becomes "sec usec total queue;", for example "1700000000 250 900000 1;". peaks_of depends
// on the closing semicolon, and an empty list gives an empty text.
std::string peaks_text(const std::vector<wm_peak> &peaks) {
    std::string text;
    for (const wm_peak &p : peaks) {
        text += std::to_string(p.sec) + ' ' + std::to_string(p.usec) + ' ' +
                std::to_string(p.total_bytes) + ' ' + std::to_string(p.queue) + ';';
    }
    return text;
}

std::vector<wm_peak> peaks_of(const std::string &text) {
    std::vector<wm_peak> peaks;
    const char *at = text.c_str();
    long long sec = 0, usec = 0, total = 0;
    unsigned queue = 0;
    int used = 0;
    // %n does not count towards the 4 and is written only once the semicolon has matched. `used`
    // is reset after each peak for this reason: an entry cut off before its semicolon still yields
    // 4, but leaves 0 and ends the loop.
    while (std::sscanf(at, "%lld %lld %lld %u;%n", &sec, &usec, &total, &queue, &used) == 4 &&
           used > 0) {
        peaks.push_back({sec, usec, total, static_cast<uint16_t>(queue)});
        at += used;
        used = 0;
    }
    return peaks;
}

// The columns of a SAP row, in the order that insert_sap binds and read_sap reads them.
#define KIV_SAP_COLUMNS                                                                            \
    "sap, descr, pid, uuid, kind, msg_size, q_len0, q_len1, q_len2, q_len3, q_len4, q_bytes0, "    \
    "q_bytes1, q_bytes2, q_bytes3, q_bytes4, has_peaks, peak_len0, peak_len1, peak_len2, "         \
    "peak_len3, peak_len4, peak_bytes0, peak_bytes1, peak_bytes2, peak_bytes3, peak_bytes4, "      \
    "soft_pct, soft_len, hard_fast, opc_self, response, msgs_tx, bytes_tx, msgs_rx, bytes_rx, "    \
    "max_q, rebind, in_transit, bytes_in_transit, wm_pct, wm_interval, wm_max_peaks, "             \
    "wm_capacity, recv_sec, recv_usec, sync_sec, sync_usec, peaks"

// Binds or reads the columns of a SAP row one after the other.
class sap_columns {
  public:
    // `first` counts from 1 for binding and reading alike. An object serves one row in one
    // direction, as each call moves on by one column.
    sap_columns(query &q, int first) : q_(q), next_(first) {}
    void put(int64_t value) { q_.bind(next_++, value); }
    void put(const std::string &text) { q_.bind(next_++, text); }
    // Parameters are numbered from 1 but result columns from 0, hence the minus one.
    int64_t take() { return q_.integer(next_++ - 1); }
    std::string take_text() { return q_.text(next_++ - 1); }

  private:
    query &q_;
    int next_;
};

bool insert_sap(store &db, int64_t view, const sap_record &r) {
    query q = db.sql("INSERT INTO saps(view, " KIV_SAP_COLUMNS ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, "
                     "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
                     "?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, "
                     "?38, ?39, ?40, ?41, ?42, ?43, ?44, ?45, ?46, ?47, ?48, ?49, ?50)");
    q.bind(1, view);
    // The view takes ?1, so the 49 columns of KIV_SAP_COLUMNS run from ?2 to ?50. A new column
    // needs the macro, the placeholders, the puts below and read_sap_row changed at the same
    // position.
    sap_columns c(q, 2);
    c.put(r.sap);
    c.put(r.desc);
    for (int64_t v : {int64_t{r.pid}, int64_t{r.uuid}, int64_t{r.kind}, r.msg_size}) {
        c.put(v);
    }
    for (const auto *figures : {&r.q_len, &r.q_bytes}) {
        for (int64_t v : *figures) {
            c.put(v);
        }
    }
    c.put(r.has_peaks ? 1 : 0);
    for (const auto *figures : {&r.peak_len, &r.peak_bytes}) {
        for (int64_t v : *figures) {
            c.put(v);
        }
    }
    for (int64_t v : {int64_t{r.soft_pct},
                      int64_t{r.soft_len},
                      int64_t{r.hard_fast},
                      int64_t{r.opc_self},
                      int64_t{r.response},
                      r.msgs_tx,
                      r.bytes_tx,
                      r.msgs_rx,
                      r.bytes_rx,
                      r.max_q,
                      int64_t{r.rebind},
                      r.in_transit,
                      r.bytes_in_transit,
                      int64_t{r.wm_pct},
                      int64_t{r.wm_interval},
                      int64_t{r.wm_max_peaks},
                      int64_t{r.wm_capacity},
                      r.recv_sec,
                      r.recv_usec,
                      r.sync_sec,
                      r.sync_usec}) {
        c.put(v);
    }
    c.put(peaks_text(r.peaks));
    return q.run();
}

template <typename T> T narrow(int64_t value) {
    // There is no range check; the value survives because insert_sap widened it from the same type
    // that read_sap_row asks for.
    return static_cast<T>(value);
}

void read_sap_row(query &q, sap_record &r) {
    sap_columns c(q, 1);
    r.sap = narrow<uint32_t>(c.take());
    r.desc = c.take_text();
    r.pid = narrow<int32_t>(c.take());
    r.uuid = narrow<int32_t>(c.take());
    r.kind = narrow<uint16_t>(c.take());
    r.msg_size = c.take();
    for (auto *figures : {&r.q_len, &r.q_bytes}) {
        for (int64_t &v : *figures) {
            v = c.take();
        }
    }
    r.has_peaks = c.take() != 0;
    for (auto *figures : {&r.peak_len, &r.peak_bytes}) {
        for (int64_t &v : *figures) {
            v = c.take();
        }
    }
    r.soft_pct = narrow<int32_t>(c.take());
    r.soft_len = narrow<int32_t>(c.take());
    r.hard_fast = narrow<int32_t>(c.take());
    r.opc_self = narrow<int32_t>(c.take());
    r.response = narrow<uint32_t>(c.take());
    r.msgs_tx = c.take();
    r.bytes_tx = c.take();
    r.msgs_rx = c.take();
    r.bytes_rx = c.take();
    r.max_q = c.take();
    r.rebind = narrow<int32_t>(c.take());
    r.in_transit = c.take();
    r.bytes_in_transit = c.take();
    r.wm_pct = narrow<int32_t>(c.take());
    r.wm_interval = narrow<int32_t>(c.take());
    r.wm_max_peaks = narrow<int32_t>(c.take());
    r.wm_capacity = narrow<int32_t>(c.take());
    r.recv_sec = c.take();
    r.recv_usec = c.take();
    r.sync_sec = c.take();
    r.sync_usec = c.take();
    r.peaks = peaks_of(c.take_text());
}

// The row of an application holds only the number of its opcodes, which follow in their own table.
// `seq` is not reset between applications, so no two opcodes of a call share one.
bool insert_applications(store &db, const std::vector<application> &apps) {
    int64_t seq = 0;
    for (const application &app : apps) {
        query a = db.sql("INSERT INTO apps(id, name, sap, on_sup, on_lc, opcodes) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        a.bind(1, app.id).bind(2, app.name).bind(3, app.sap).bind(4, app.on_sup ? 1 : 0);
        a.bind(5, app.on_lc ? 1 : 0).bind(6, static_cast<int64_t>(app.opcodes.size()));
        if (!a.run()) {
            return false;
        }
        for (const app_opcode &opc : app.opcodes) {
            query o = db.sql(
                "INSERT INTO opcodes(seq, app, opcode, cls, name) VALUES(?1, ?2, ?3, ?4, ?5)");
            o.bind(1, ++seq).bind(2, app.id).bind(3, opc.opcode).bind(4, opc.cls).bind(5, opc.name);
            if (!o.run()) {
                return false;
            }
        }
    }
    return true;
}

bool insert_settings(store &db, int64_t now, const device_size &size, uint32_t apps) {
    // saps_per_view is stored as asked for, so 0 still means the default of each view, while
    // `apps` arrives with its default already filled in.
    const std::pair<const char *, int64_t> settings[] = {
        {"created", now},
        {"boot_time", now - 1052253}, // twelve days, four hours ago
        {"saps_per_view", size.saps_per_view},
        {"applications", apps},
        {"self_address", local_address},
        {"self_vdc", 1},
        {"default_timeout", timer_default_timeout},
        {"max_timer", timer_default_max},
        {"wm_pct", wm_default_pct},
        {"wm_interval", wm_default_interval},
        {"wm_max_peaks", wm_default_max_peaks},
        {"wm_capacity", sap_queue_capacity},
        {"leak_detection", 0},
        {"limit_detection", 1},
        {"policy", 0},
        {"leak_age_s", 300},
        {"leak_scan_ms", 60000},
        {"collector_running", 0},
        {"collector_since", 0},
        {"collector_runs", 0},
        {"hook_flushes", 0},
    };
    for (const auto &[key, value] : settings) {
        if (!db.set_setting(key, value)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::span<const chassis_node> chassis() {
    return chassis_nodes;
}

const chassis_node *find_chassis_node(uint32_t address) {
    for (const chassis_node &node : chassis_nodes) {
        if (node_address(node.slot, node.kind) == address) {
            return &node;
        }
    }
    return nullptr;
}

std::span<const tree_view> tree_views() {
    return views;
}

int64_t view_number(const tree_view &view) {
    // Pointer arithmetic: `view` must be an element of `views` itself, as handed out by
    // tree_views, find_view or view_of_logical_node. A copy would give a meaningless number.
    return &view - views;
}

const tree_view *find_view(uint32_t node, uint32_t vnode) {
    // 0 and node_any count as the supervisor. Unknown values land there too at first, so the check
    // below has to turn them away. Line cards have only vnode 0; asking for vnode 1 there gives
    // nullptr.
    uint32_t kind = node == node_lc ? node_lc : node_sup;
    if (node != 0 && node != node_sup && node != node_lc && node != node_any) {
        return nullptr;
    }
    for (const tree_view &view : views) {
        if (view.kind == kind && view.vnode == vnode) {
            return &view;
        }
    }
    return nullptr;
}

uint32_t logical_node(uint32_t node_sel, uint32_t vnode) {
    if (vnode > 15) {
        return 0;
    }
    switch (node_sel) {
    case node_sup:
        return vnode << 16 | node_address(local_slot, node_sup);
    case node_lc:
        return vnode << 16 | node_address(3, node_lc);
    case node_any:
        // The vnode is left out here, so each of 0 to 15 gives the same address.
        return local_address;
    default:
        return 0;
    }
}

const tree_view *view_of_logical_node(uint32_t lnode) {
    for (const tree_view &view : views) {
        // Rebuilds the address of each view and compares, so the reverse lookup stays in step with
        // logical_node.
        if (logical_node(view.kind, view.vnode) == lnode) {
            return &view;
        }
    }
    return nullptr;
}

const char *opcode_class_name(uint32_t cls) {
    switch (cls) {
    case opcode_unicast:
        return "unicast";
    case opcode_multicast:
        return "mcast";
    case opcode_notify:
        return "notify";
    default:
        return "other";
    }
}

std::vector<application> make_applications(uint32_t count) {
    std::vector<application> apps;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = i + 1;
        // Id and SAP are the same number, which application_of_sap depends on. on_sup is true
        // throughout, matching the supervisor's vnode 0, which runs every service.
        application app{id, application_name_of(id), id, true, service_of(id).on_lc, {}};
        // Seeded by the index alone, so a larger count adds applications without changing the
        // earlier ones.
        sequence rnd(0xA000 + i);
        uint32_t opcodes = 20 + rnd.below(45);
        std::string prefix = opcode_prefix(app.name);
        for (uint32_t j = 0; j < opcodes; ++j) {
            // The order decides: j = 34 fits both rules (34 % 7 = 6 and 34 % 5 = 4) and becomes a
            // notify opcode.
            uint32_t cls = j % 7 == 6   ? opcode_notify
                           : j % 5 == 4 ? opcode_multicast
                                        : opcode_unicast;
            // The verb changes with each opcode and the object after every 16, so names differ
            // within an application. Application 6 (i = 5) gets verb 1 and object 6 at j = 17:
            // ROUTE_TABLE_SET_PORT.
            std::string name =
                prefix + "_" + opcode_verbs[j % 16] + "_" + opcode_objects[(j / 16 + i) % 12];
            if (j >= 16 * 12) {
                name += "_" + std::to_string(j);
            }
            // Each application owns a block of 64 numbers, just enough for the largest draw of 64
            // opcodes; a higher limit would make blocks overlap. With i = 5 and j = 17 the number
            // is 4096 + 320 + 17 = 4433.
            app.opcodes.push_back({4096 + i * 64 + j, cls, name});
        }
        apps.push_back(std::move(app));
    }
    return apps;
}

int read_sap(store &db, const tree_view &view, uint32_t sap, sap_record &record) {
    query q = db.sql("SELECT " KIV_SAP_COLUMNS " FROM saps WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(view)).bind(2, sap);
    if (!q.row()) {
        // No row means either a failed query or a SAP that is not bound, and failed() tells them
        // apart. `record` is untouched in both cases.
        return q.failed() ? EIO : ENOENT;
    }
    read_sap_row(q, record);
    return 0;
}

bool for_each_sap(store &db, const tree_view &view,
                  const std::function<void(const sap_record &)> &fn) {
    query q = db.sql("SELECT sap, descr, pid, kind, msg_size, q_len0, q_len1, q_len2, q_len3, "
                     "q_len4, q_bytes0, q_bytes1, q_bytes2, q_bytes3, q_bytes4, in_transit, "
                     "msgs_tx, msgs_rx FROM saps WHERE view = ?1 ORDER BY sap");
    q.bind(1, view_number(view));
    // One record is reused for all rows and only the selected columns are filled, so uuid or peaks
    // hold no stored values here. `fn` must copy what it wants to keep.
    sap_record r;
    while (q.row()) {
        // Starts again at the first column for each row. The order follows this SELECT, where kind
        // comes right after pid, and not KIV_SAP_COLUMNS.
        sap_columns c(q, 1);
        r.sap = narrow<uint32_t>(c.take());
        r.desc = c.take_text();
        r.pid = narrow<int32_t>(c.take());
        r.kind = narrow<uint16_t>(c.take());
        r.msg_size = c.take();
        for (auto *figures : {&r.q_len, &r.q_bytes}) {
            for (int64_t &v : *figures) {
                v = c.take();
            }
        }
        r.in_transit = c.take();
        r.msgs_tx = c.take();
        r.msgs_rx = c.take();
        fn(r);
    }
    // The loop ends in the same way after the last row and on an error; by then `fn` has already
    // seen the rows before the error.
    return !q.failed();
}

bool write_sap_queues(store &db, const tree_view &view, const sap_record &r) {
    query q = db.sql("UPDATE saps SET q_len0 = ?3, q_len1 = ?4, q_len2 = ?5, q_len3 = ?6, "
                     "q_len4 = ?7, q_bytes0 = ?8, q_bytes1 = ?9, q_bytes2 = ?10, q_bytes3 = ?11, "
                     "q_bytes4 = ?12, in_transit = ?13, bytes_in_transit = ?14 "
                     "WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(view)).bind(2, r.sap);
    // The two keys take ?1 and ?2, so the new values start at ?3. Peaks, message totals and the
    // other columns keep what is stored.
    sap_columns c(q, 3);
    for (const auto *figures : {&r.q_len, &r.q_bytes}) {
        for (int64_t v : *figures) {
            c.put(v);
        }
    }
    c.put(r.in_transit);
    c.put(r.bytes_in_transit);
    return q.run();
}

std::string application_name(store &db, uint32_t id) {
    query q = db.sql("SELECT name FROM apps WHERE id = ?1");
    q.bind(1, id);
    return q.row() ? q.text(0) : "";
}

uint32_t application_of_sap(store &db, uint32_t sap) {
    // One value is matched against both columns, which works because make_applications sets id and
    // SAP alike. A failed query gives 0 too.
    query q = db.sql("SELECT id FROM apps WHERE id = ?1 AND sap = ?1");
    q.bind(1, sap);
    return q.row() ? narrow<uint32_t>(q.integer(0)) : 0;
}

bool populate_device(store &db, const device_size &size, int64_t now) {
    const uint32_t apps = size.applications != 0 ? size.applications : default_applications;
    // Checked before the first write, so a size out of range leaves the store unchanged. It is the
    // one failure for which errno is set here.
    if (apps > max_applications || size.saps_per_view > max_saps_per_view) {
        errno = EINVAL;
        return false;
    }
    if (!insert_settings(db, now, size, apps) ||
        !insert_applications(db, make_applications(apps))) {
        return false;
    }
    for (uint32_t i = 0; i < std::size(views); ++i) {
        const tree_view &view = views[i];
        const uint32_t count =
            size.saps_per_view != 0 ? size.saps_per_view : view.default_sap_count;
        for (uint32_t sap : bound_saps(view, count, apps)) {
            // `i` is the number that view_number returns for this view, so the rows are found
            // again later. A failure leaves the earlier rows inserted, as no transaction is opened
            // here to take them back.
            if (!insert_sap(db, i, make_sap(view, i, sap, apps, now))) {
                return false;
            }
        }
    }
    return true;
}

std::string clock_text(int64_t when) {
    char text[32] = "?";
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    // On failure `text` keeps its initial "?". Even a ten-digit year needs only 25 characters and
    // the terminator, so the result fits the 32 bytes.
    if (localtime_r(&t, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    }
    return text;
}

} // namespace kiv_sim
