// SPDX-License-Identifier: Apache-2.0
#include "model/topology.h"

#include <algorithm>
#include <cctype>

namespace kiv_sim {
namespace {

// Slot and kind together must stay unique, since find_chassis_node returns the first row whose
// node_address matches.
constexpr chassis_node chassis_nodes[] = {
    {"sup-1", 1, node_sup, "active"},  {"sup-2", 2, node_sup, "standby"},
    {"lc-3", 3, node_lc, "line card"}, {"lc-4", 4, node_lc, "line card"},
    {"lc-5", 5, node_lc, "line card"}, {"lc-6", 6, node_lc, "line card"},
};

// The order matters: view_number is a row's index, and stored trace events carry that number, so a
// new view belongs at the end. Kind and vnode must be unique as a pair, because find_view stops at
// the first match.
constexpr tree_view views[] = {
    {"sup", node_sup, 0, local_slot, 300},   {"lc", node_lc, 0, 3, 160},
    {"sup-1", node_sup, 1, local_slot, 120}, {"sup-2", node_sup, 2, local_slot, 120},
    {"sup-3", node_sup, 3, local_slot, 120},
};

// The services of the device; a service's SAP is its position counted from 1, and its
// application id is the same number.
struct service {
    const char *name;
    // Decides alone whether the service runs on a line card view.
    bool on_lc;
    // Whether the service also runs on the supervisor views with a vnode above 0; it has no effect
    // on line cards.
    bool per_vdc;
};
// Inserting or moving a row renumbers every service after it, and with that its SAPs, application
// ids and opcode blocks. "route-table" is sixth, so it has SAP 6 and opcodes from 4096 + 5 * 64 =
// 4416.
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

// make_applications indexes this table with a literal 16 and the next one with a literal 12, so a
// change of either length must be made there too.
constexpr const char *opcode_verbs[] = {"GET",    "SET",   "ADD",    "DEL",  "NOTIFY", "SYNC",
                                        "STATS",  "CLEAR", "QUERY",  "BIND", "UPDATE", "RESET",
                                        "CONFIG", "SHOW",  "REPLAY", "ACK"};
constexpr const char *opcode_objects[] = {"ENTRY", "TABLE", "STATE", "COUNTERS", "PEER",  "ROUTE",
                                          "PORT",  "VLAN",  "TIMER", "SESSION",  "CACHE", "EVENT"};

// "route-table" -> "ROUTE_TABLE", the start of the application's opcode names.
std::string opcode_prefix(std::string text) {
    for (char &c : text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The service behind application `id` (1..): the fixed services, then the same roles
// again, numbered, on a device with more applications.
const service &service_of(uint32_t id) {
    // An id of 0 would wrap around and pick an unrelated service, so callers check for it first.
    // With 60 services, id 61 is the first one again.
    return services[(id - 1) % service_count];
}

std::string application_name_of(uint32_t id) {
    // Ids 1 to 60 are round 0 and keep the plain name; id 61 is round 1 and becomes
    // "svc-supervisor-2".
    const uint32_t round = (id - 1) / service_count;
    std::string name = service_of(id).name;
    return round == 0 ? name : name + "-" + std::to_string(round + 1);
}

bool service_runs_on(const service &svc, const tree_view &view) {
    if (view.kind == node_lc) {
        return svc.on_lc;
    }
    // The view with vnode 0 runs every service, even those marked on_lc; "vcontext-manager"
    // therefore runs on "sup" but not on "sup-1".
    return view.vnode == 0 || svc.per_vdc;
}

} // namespace

bool served_by_application(const tree_view &view, uint32_t sap, uint32_t apps) {
    // The range test comes first, so service_of is not reached with SAP 0.
    return sap >= 1 && sap <= apps && service_runs_on(service_of(sap), view);
}

// SAPs bound on a view: the services that run there, then client SAPs after the
// applications' SAPs; on a device too large for that, the SAPs of services that do not
// run there serve clients too. In SAP order, at most `count`.
std::vector<uint32_t> bound_saps(const tree_view &view, uint32_t count, uint32_t apps) {
    std::vector<uint32_t> saps;
    // The three passes cover disjoint SAPs, so no duplicates arise. For "lc" with 60 applications
    // and a count of 160, this pass gives 21 services and the next gives clients 61 to 199.
    for (uint32_t sap = 1; sap <= apps && saps.size() < count; ++sap) {
        if (served_by_application(view, sap, apps)) {
            saps.push_back(sap);
        }
    }
    for (uint32_t sap = apps + 1; sap <= max_saps_per_view && saps.size() < count; ++sap) {
        saps.push_back(sap);
    }
    // Reached with room left only when the client SAPs run out: "lc" with a count of 65534 has 21
    // services and 65474 clients, and the 39 remaining low SAPs fill it.
    for (uint32_t sap = 1; sap <= apps && saps.size() < count; ++sap) {
        if (!served_by_application(view, sap, apps)) {
            saps.push_back(sap);
        }
    }
    // The last pass appends low SAPs behind high ones, so the order has to be restored.
    std::sort(saps.begin(), saps.end());
    return saps;
}

std::string sap_description(const tree_view &view, uint32_t sap, uint32_t apps) {
    if (served_by_application(view, sap, apps)) {
        std::string name = application_name_of(sap);
        return view.kind == node_lc ? name + "-lc" : name;
    }
    constexpr uint32_t count = sizeof client_names / sizeof client_names[0];
    // Client names repeat every 12 SAPs, and the number keeps them apart: SAP 61 gives 61 % 12 =
    // 1, "config-agent-61".
    return std::string(client_names[sap % count]) + "-" + std::to_string(sap);
}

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
    // The subtraction is valid only for an element of the table itself, so pass a reference from
    // tree_views() or find_view, not a copy.
    return &view - views;
}

const tree_view *find_view(uint32_t node, uint32_t vnode) {
    // 0 and node_any fall to the supervisor here, as would an unknown number, which the next test
    // rejects.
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

// Supervisor vnode 2 gives 0x20101 and line card vnode 0 gives 0x302. Vnodes 4 to 15 get a number
// although no view has them, and node_any ignores the vnode once it is in range.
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

// Inverts logical_node by computing each view's number, so the two cannot drift apart. 0 finds
// nothing, as every view's number is nonzero.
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

std::vector<application> make_applications(uint32_t count) {
    std::vector<application> apps;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = i + 1;
        application app{id, application_name_of(id), id, true, service_of(id).on_lc, {}};
        // The seed depends only on the position, so an application keeps its opcodes whatever the
        // device's count.
        sequence rnd(0xA000 + i);
        // Gives 20 to 64 opcodes, which just fits the block of 64 numbers that each application
        // gets below; a larger range would overlap the next application's.
        uint32_t opcodes = 20 + rnd.below(45);
        std::string prefix = opcode_prefix(app.name);
        for (uint32_t j = 0; j < opcodes; ++j) {
            // The notify test wins where both match: j = 34 satisfies both and becomes notify.
            uint32_t cls = j % 7 == 6   ? opcode_notify
                           : j % 5 == 4 ? opcode_multicast
                                        : opcode_unicast;
            // The verb changes with each opcode and the object every 16, starting from an object
            // that depends on the application. For "route-table" (i = 5), j = 17 gives
            // ROUTE_TABLE_SET_PORT, opcode 4433.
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
} // namespace kiv_sim
