// SPDX-License-Identifier: Apache-2.0
// The simulated device's topology: its chassis, the views of the statistics tree (sup,
// lc and the supervisor's vnodes), the applications with their opcodes, and which SAPs
// each view binds. All of it is fixed data and pure functions of a device's size.
#pragma once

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
// SAP 65535 is no SAP to the commands that select buffers by SAP, so none is bound there.
inline constexpr uint32_t max_saps_per_view = 65534;
inline constexpr uint32_t max_applications = 4000;
// The applications of a device with `count` of them, ids 1..count.
std::vector<application> make_applications(uint32_t count);

// Whether SAP `sap` of the view is served by its application (else it is a client SAP).
bool served_by_application(const tree_view &view, uint32_t sap, uint32_t apps);
// The SAPs bound on a view of a device with `count` SAPs per view, in SAP order.
std::vector<uint32_t> bound_saps(const tree_view &view, uint32_t count, uint32_t apps);
// The description that a SAP of the view is bound with.
std::string sap_description(const tree_view &view, uint32_t sap, uint32_t apps);

// A small, fixed pseudo-random sequence (splitmix64): the same seed, the same numbers.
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

} // namespace kiv_sim
