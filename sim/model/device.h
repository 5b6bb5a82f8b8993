// The simulated device: its chassis, the views of the statistics tree (sup, lc and the
// supervisor's vnodes), the SAPs bound on each view, the applications with their
// opcodes, and how a fresh device state is made. Everything is derived from fixed
// seeds, so that every root of one size starts from the same, self-consistent device.
#pragma once

#include "model/store.h"

#include <array>
#include <cstdint>
#include <functional>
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
    const char *dir;            // "sup", "lc", "sup-1"
    uint32_t kind;              // node_sup or node_lc
    uint8_t vnode;              // 0 for "sup" and "lc"
    uint32_t slot;              // the chassis slot of the node
    uint32_t default_sap_count; // SAPs bound on a device of the default size
};
std::span<const tree_view> tree_views();
// The view's number in the device state (its place in tree_views()).
int64_t view_number(const tree_view &view);
// The view that a client-library node number and vnode name: 1 sup, 2 lc, 4 any
// (the supervisor), 0 this node. Null when there is none (errno EINVAL for callers).
const tree_view *find_view(uint32_t node, uint32_t vnode);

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
inline constexpr uint32_t default_applications = 60;
// The applications of a device with `count` of them, ids 1..count.
std::vector<application> make_applications(uint32_t count);

// Watermark defaults and limits of a SAP.
inline constexpr int32_t wm_default_pct = 80;
inline constexpr int32_t wm_default_interval = 60;
inline constexpr int32_t wm_default_max_peaks = 5;
inline constexpr int32_t wm_max_peaks = 50;
inline constexpr int32_t sap_queue_capacity = 1048576;

// Timer defaults of the service.
inline constexpr int32_t timer_default_timeout = 30;
inline constexpr int32_t timer_default_max = 600;

// The trace categories that a fresh device traces: errors and initialisation.
inline constexpr uint32_t default_trace_mask = 0x00000003;

// A watermark peak: when, how many bytes the SAP's queues held, and which queue.
struct wm_peak {
    int64_t sec, usec, total_bytes;
    uint16_t queue;
};

// A SAP as the device state holds it. Queue figures are in the positions of
// kiv_sap_info: recv_q, log_q, pers_q, nper_q, sync_q.
struct sap_record {
    uint32_t sap = 0;
    std::string desc;
    int32_t pid = 0, uuid = 0;
    uint16_t kind = 0;
    int64_t msg_size = 0;
    std::array<int64_t, 5> q_len{}, q_bytes{}, peak_len{}, peak_bytes{};
    bool has_peaks = false;
    int32_t soft_pct = 0, soft_len = 0, hard_fast = 0, opc_self = 0;
    uint32_t response = 0;
    int64_t msgs_tx = 0, bytes_tx = 0, msgs_rx = 0, bytes_rx = 0, max_q = 0;
    int32_t rebind = 0;
    int64_t in_transit = 0, bytes_in_transit = 0;
    int32_t wm_pct = wm_default_pct, wm_interval = wm_default_interval,
            wm_max_peaks = wm_default_max_peaks, wm_capacity = sap_queue_capacity;
    int64_t recv_sec = 0, recv_usec = 0, sync_sec = 0, sync_usec = 0;
    std::vector<wm_peak> peaks; // newest first
};

// Reads the SAP `sap` of `view`: 0, ENOENT when it is not bound there, or EIO.
int read_sap(store &db, const tree_view &view, uint32_t sap, sap_record &record);
// Calls fn for every SAP of the view, in SAP order, with only the columns that listings
// use (sap, desc, pid, kind, queue figures, counters); false on a failure.
bool for_each_sap(store &db, const tree_view &view,
                  const std::function<void(const sap_record &)> &fn);
// Writes a SAP's queue figures back (after buffers were dropped); false on failure.
bool write_sap_queues(store &db, const tree_view &view, const sap_record &record);

// The name of application `id`, or "" when there is none.
std::string application_name(store &db, uint32_t id);
// The application that serves `sap` (its id), or 0.
uint32_t application_of_sap(store &db, uint32_t sap);

// Fills a fresh database (tables made, transaction held by the caller) with a device
// of `size`, made at epoch second `now`. False on failure.
bool populate_device(store &db, const device_size &size, int64_t now);

// An epoch second as the device prints it: local "%Y-%m-%d %H:%M:%S", "?" when it
// cannot be converted.
std::string clock_text(int64_t when);

} // namespace kiv_sim
