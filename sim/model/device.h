// The simulated device: its chassis, the views of the statistics tree (sup, lc and the
// supervisor's vnodes), the SAPs bound on each view, the applications with their
// opcodes, and the default content of every state document. Everything is derived
// from fixed seeds, so that every root starts from the same, self-consistent device.
#pragma once

#include "model/store.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kiv_sim {

// Node kinds, as kiv_node_sel numbers them.
inline constexpr uint32_t node_sup = 1;
inline constexpr uint32_t node_lc = 2;
inline constexpr uint32_t node_any = 4;

// A node address: slot in the upper bytes, kind in the low byte.
constexpr uint32_t node_address(uint32_t slot, uint32_t kind) {
    return slot << 8 | kind;
}

// The node this process runs on: the active supervisor in slot 1.
inline constexpr uint32_t local_slot = 1;
inline constexpr uint32_t local_address = node_address(local_slot, node_sup);
// The address that always names the local kping server.
inline constexpr uint32_t kping_server_alias = 0xfe000000u;

struct chassis_node {
    const char *name; // "sup-1", "lc-3"
    uint32_t slot;
    uint32_t kind;
    const char *role; // "active", "standby", "line card"
};
std::span<const chassis_node> chassis();
const chassis_node *find_chassis_node(uint32_t address);

// One directory of the statistics tree with the SAPs bound there.
struct tree_view {
    const char *dir;    // "sup", "lc", "sup-1"
    uint32_t kind;      // node_sup or node_lc
    uint8_t vnode;      // 0 for "sup" and "lc"
    uint32_t slot;      // the chassis slot of the node
    uint32_t sap_count; // SAPs 1..sap_count are bound
};
std::span<const tree_view> tree_views();
// The view that a client-library node number and vnode name: 1 sup, 2 lc, 4 any
// (the supervisor), 0 this node. Null when there is none (errno EINVAL for callers).
const tree_view *find_view(uint32_t node, uint32_t vnode);
// The state document that holds a view's SAPs ("saps-sup-0").
std::string saps_document(const tree_view &view);
// The SAP record of `sap` in a SAP document, or null.
json *find_sap(json &doc, uint32_t sap);
const json *find_sap(const json &doc, uint32_t sap);

// Logical node numbers: vnode << 16 | slot << 8 | kind; 0 for no node.
uint32_t logical_node(uint32_t node_sel, uint32_t vnode);
const tree_view *view_of_logical_node(uint32_t lnode);

// Registry classes of an opcode.
inline constexpr uint32_t opcode_unicast = 1;
inline constexpr uint32_t opcode_multicast = 2;
inline constexpr uint32_t opcode_notify = 16;
const char *opcode_class_name(uint32_t cls);

struct app_opcode {
    uint32_t opcode;
    uint32_t cls;
    std::string name;
};

struct application {
    uint32_t id;
    std::string name;
    uint32_t sap; // the SAP it serves on each node it runs on
    bool on_sup;
    bool on_lc;
    std::vector<app_opcode> opcodes;
};
const std::vector<application> &applications();
const application *find_application(uint32_t id);
// The application that serves `sap`, or null.
const application *application_of_sap(uint32_t sap);

// Watermark defaults and limits of a SAP.
inline constexpr int32_t wm_default_pct = 80;
inline constexpr int32_t wm_default_interval = 60;
inline constexpr int32_t wm_default_max_peaks = 5;
inline constexpr int32_t wm_max_peaks = 50;

// Timer defaults of the service.
inline constexpr int32_t timer_default_timeout = 30;
inline constexpr int32_t timer_default_max = 600;

// The default content of a state document, or null for an unknown name. `now` is the
// device's clock when it is made (seconds since the epoch).
json default_document(const std::string &name);
json default_document(const std::string &name, int64_t now);

// The epoch second that a root's device state calls its boot time.
int64_t boot_time_of(const json &device_doc);

// An epoch second as the device prints it: local "%Y-%m-%d %H:%M:%S", "?" when it
// cannot be converted.
std::string clock_text(int64_t when);

} // namespace kiv_sim
