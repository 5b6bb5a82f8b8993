#include "model/device.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

namespace kiv_sim {
namespace {

constexpr chassis_node chassis_nodes[] = {
    {"sup-1", 1, node_sup, "active"},  {"sup-2", 2, node_sup, "standby"},
    {"lc-3", 3, node_lc, "line card"}, {"lc-4", 4, node_lc, "line card"},
    {"lc-5", 5, node_lc, "line card"}, {"lc-6", 6, node_lc, "line card"},
};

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
        return bound == 0 ? 0 : static_cast<uint32_t>(next() % bound);
    }
    bool one_in(uint32_t n) { return below(n) == 0; }

  private:
    uint64_t state_;
};

// "route-table" -> "ROUTE_TABLE", the start of the application's opcode names.
std::string opcode_prefix(std::string text) {
    for (char &c : text) {
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool service_runs_on(const service &svc, const tree_view &view) {
    if (view.kind == node_lc) {
        return svc.on_lc;
    }
    return view.vnode == 0 || svc.per_vdc;
}

// SAPs bound on a view: the services that run there, then client SAPs from 61.
std::vector<uint32_t> bound_saps(const tree_view &view) {
    std::vector<uint32_t> saps;
    for (uint32_t i = 0; i < service_count; ++i) {
        if (service_runs_on(services[i], view)) {
            saps.push_back(i + 1);
        }
    }
    for (uint32_t sap = service_count + 1; saps.size() < view.sap_count; ++sap) {
        saps.push_back(sap);
    }
    return saps;
}

std::string sap_description(const tree_view &view, uint32_t sap) {
    if (sap <= service_count) {
        std::string name = services[sap - 1].name;
        return view.kind == node_lc ? name + "-lc" : name;
    }
    constexpr uint32_t count = sizeof client_names / sizeof client_names[0];
    return std::string(client_names[sap % count]) + "-" + std::to_string(sap);
}

json timestamp(int64_t sec, int64_t usec) {
    return json::array({sec, usec});
}

// Queue positions of kiv_sap_info: recv_q, log_q, pers_q, nper_q, sync_q; and the
// numbers that a watermark peak gives the same queues.
constexpr uint16_t peak_queue_of_position[5] = {1, 4, 2, 3, 5};

json make_sap(const tree_view &view, uint32_t view_index, uint32_t sap, int64_t now) {
    sequence rnd(uint64_t{view_index} << 32 | sap);
    const bool persistent = rnd.one_in(9);
    const bool fast = !persistent && rnd.one_in(16);
    const bool promiscuous = !persistent && !fast && rnd.one_in(30);
    const uint16_t kind = persistent ? 0x0001 : fast ? 0x1000 : promiscuous ? 0x0002 : 0;
    const int64_t msg_size = 64 + 8 * rnd.below(120);
    const bool busy = rnd.below(10) < 3;

    std::array<int64_t, 5> q_len{};
    if (busy) {
        q_len = {rnd.below(12), rnd.below(3), persistent ? rnd.below(8) : 0, rnd.below(4),
                 view.kind == node_sup && view.vnode == 0 ? rnd.below(3) : 0};
    }
    const bool has_peaks = !fast && !promiscuous && !rnd.one_in(8);
    const int32_t capacity = 1048576;
    const int32_t threshold_bytes = static_cast<int32_t>(int64_t{capacity} * wm_default_pct / 100);

    // Recorded peaks, newest first; a peak is a moment when the SAP's queues held more
    // than the threshold.
    json peaks = json::array();
    std::array<int64_t, 5> peak_bytes{};
    std::array<int64_t, 5> peak_time{};
    if (has_peaks) {
        uint32_t count = rnd.below(7);
        int64_t when = now - 30 - rnd.below(3600);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t position = rnd.one_in(3) ? rnd.below(5) : 0;
            if (position == 2 && !persistent) {
                position = 0;
            }
            int64_t total = threshold_bytes + rnd.below(180000);
            peaks.push_back(
                json::array({when, rnd.below(1000000), total, peak_queue_of_position[position]}));
            peak_bytes[position] = std::max(peak_bytes[position], total);
            peak_time[position] = std::max(peak_time[position], when);
            when -= int64_t{wm_default_interval} * (1 + rnd.below(40));
        }
    }

    json ql = json::array(), qb = json::array(), pl = json::array(), pb = json::array();
    int64_t largest = 0;
    for (int i = 0; i < 5; ++i) {
        int64_t bytes = q_len[i] * msg_size;
        int64_t peak_len = q_len[i] + (has_peaks ? rnd.below(40) : 0);
        int64_t peak = std::max(peak_bytes[i], peak_len * msg_size);
        peak_len = std::max(peak_len, peak / msg_size);
        ql.push_back(q_len[i]);
        qb.push_back(bytes);
        pl.push_back(peak_len);
        pb.push_back(peak);
        largest = std::max(largest, peak_len);
    }

    const int64_t msgs_tx = 200 + rnd.below(4000000);
    const int64_t msgs_rx = 200 + rnd.below(4000000);
    const bool byte_counters = !fast;
    const int64_t in_transit = rnd.one_in(5) ? rnd.below(6) : 0;

    json wm = {
        {"pct", wm_default_pct},
        {"interval", wm_default_interval},
        {"max_peaks", wm_default_max_peaks},
        {"capacity", capacity},
        {"recv_time", timestamp(peak_time[0], peak_time[0] ? rnd.below(1000000) : 0)},
        {"sync_time", timestamp(peak_time[4], peak_time[4] ? rnd.below(1000000) : 0)},
        {"peaks", peaks},
    };
    const application *app = application_of_sap(sap);
    return {
        {"sap", sap},
        {"desc", sap_description(view, sap)},
        {"pid", 900 + static_cast<int32_t>(rnd.below(28000))},
        {"uuid", app != nullptr ? 0x100 + app->id : 0x1000 + sap},
        {"kind", kind},
        {"msg_size", msg_size},
        {"q_len", ql},
        {"q_bytes", qb},
        {"has_peaks", has_peaks},
        {"peak_len", pl},
        {"peak_bytes", pb},
        {"soft_pct", rnd.one_in(8) ? 75 + 5 * static_cast<int32_t>(rnd.below(4)) : 0},
        {"soft_len", rnd.one_in(40)  ? -1
                     : rnd.one_in(8) ? 4096
                                     : 0},
        {"hard_fast", fast ? 2048 : 0},
        {"opc_self", rnd.one_in(5) ? static_cast<int32_t>(rnd.below(200)) : 0},
        {"response", rnd.one_in(25) ? 0x00010000u | rnd.below(0xffff) : 0u},
        {"msgs_tx", msgs_tx},
        {"bytes_tx", byte_counters ? msgs_tx * msg_size : -1},
        {"msgs_rx", msgs_rx},
        {"bytes_rx", byte_counters ? msgs_rx * msg_size : -1},
        {"max_q", largest + rnd.below(64)},
        {"rebind", rnd.one_in(6) ? 1 + static_cast<int32_t>(rnd.below(4)) : 0},
        {"in_transit", in_transit},
        {"bytes_in_transit", in_transit * msg_size},
        {"wm", wm},
    };
}

json make_saps_document(const tree_view &view, uint32_t view_index, int64_t now) {
    json saps = json::array();
    for (uint32_t sap : bound_saps(view)) {
        saps.push_back(make_sap(view, view_index, sap, now));
    }
    return {{"view", view.dir}, {"saps", saps}};
}

json make_device_document(int64_t now) {
    return {
        {"created", now},
        {"boot_time", now - 1052253}, // twelve days, four hours ago
        {"self", {{"address", local_address}, {"vdc", 1}}},
        {"timers", {{"default_timeout", timer_default_timeout}, {"max_timer", timer_default_max}}},
        {"buffers",
         {{"leak_detection", false},
          {"limit_detection", true},
          {"policy", 0},
          {"leak_age_s", 300},
          {"leak_scan_ms", 60000}}},
        {"trace_collector", {{"running", false}, {"since", 0}, {"runs", 0}}},
        {"hookctl", {{"session", nullptr}, {"norelay", json::array()}, {"flushes", 0}}},
    };
}

json make_kping_document() {
    return {{"servers", json::object()}};
}

std::vector<application> make_applications() {
    std::vector<application> apps;
    for (uint32_t i = 0; i < service_count; ++i) {
        application app{i + 1, services[i].name, i + 1, true, services[i].on_lc, {}};
        sequence rnd(0xA000 + i);
        uint32_t count = 20 + rnd.below(45);
        std::string prefix = opcode_prefix(app.name);
        for (uint32_t j = 0; j < count; ++j) {
            uint32_t cls = j % 7 == 6   ? opcode_notify
                           : j % 5 == 4 ? opcode_multicast
                                        : opcode_unicast;
            std::string name =
                prefix + "_" + opcode_verbs[j % 16] + "_" + opcode_objects[(j / 16 + i) % 12];
            if (j >= 16 * 12) {
                name += "_" + std::to_string(j);
            }
            app.opcodes.push_back({4096 + i * 64 + j, cls, name});
        }
        apps.push_back(std::move(app));
    }
    return apps;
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

const tree_view *find_view(uint32_t node, uint32_t vnode) {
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

std::string saps_document(const tree_view &view) {
    return std::string("saps-") + (view.kind == node_lc ? "lc" : "sup") + "-" +
           std::to_string(view.vnode);
}

const json *find_sap(const json &doc, uint32_t sap) {
    auto saps = doc.find("saps");
    if (saps == doc.end() || !saps->is_array()) {
        return nullptr;
    }
    auto it = std::lower_bound(saps->begin(), saps->end(), sap, [](const json &entry, uint32_t n) {
        return entry.at("sap").get<uint32_t>() < n;
    });
    if (it == saps->end() || it->at("sap").get<uint32_t>() != sap) {
        return nullptr;
    }
    return &*it;
}

json *find_sap(json &doc, uint32_t sap) {
    return const_cast<json *>(find_sap(static_cast<const json &>(doc), sap));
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
        return local_address;
    default:
        return 0;
    }
}

const tree_view *view_of_logical_node(uint32_t lnode) {
    for (const tree_view &view : views) {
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

const std::vector<application> &applications() {
    static const std::vector<application> apps = make_applications();
    return apps;
}

const application *find_application(uint32_t id) {
    const auto &apps = applications();
    return id >= 1 && id <= apps.size() ? &apps[id - 1] : nullptr;
}

const application *application_of_sap(uint32_t sap) {
    return find_application(sap);
}

json default_document(const std::string &name) {
    return default_document(name, static_cast<int64_t>(std::time(nullptr)));
}

json default_document(const std::string &name, int64_t now) {
    if (name == "device") {
        return make_device_document(now);
    }
    if (name == "kping") {
        return make_kping_document();
    }
    for (uint32_t i = 0; i < std::size(views); ++i) {
        if (name == saps_document(views[i])) {
            return make_saps_document(views[i], i, now);
        }
    }
    return nullptr;
}

int64_t boot_time_of(const json &device_doc) {
    return device_doc.value("boot_time", int64_t{0});
}

std::string clock_text(int64_t when) {
    char text[32] = "?";
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    if (localtime_r(&t, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    }
    return text;
}

} // namespace kiv_sim
