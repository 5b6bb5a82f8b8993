// SPDX-License-Identifier: Apache-2.0
#include "model/server_saps.h"

#include "model/sap_rows.h"
#include "model/topology.h"
#include "model/traffic.h"
#include "model/tree_files.h"

#include <cerrno>
#include <vector>

namespace kiv_sim {
namespace {

constexpr uint16_t server_kind_bits = KIV_SAP_KIND_PERSISTENT | KIV_SAP_KIND_FAST;
// What a fast SAP's hard queue limit is on this device, as for the generator's SAPs.
constexpr int32_t fast_hard_limit = 2048;
// The size that a server SAP's figures count with before anything reaches it: a kping
// request of the default payload with its header.
constexpr int64_t echo_message_size = 64;

// A row of the server's own: a state made before the server's SAPs were the device's
// may hold a server entry beside an application's SAP of the same number.
bool is_server_row(const sap_record &r) {
    return r.pid == kping_server_pid && r.desc == kping_server_sap_desc;
}

int64_t persistent_count(uint16_t kind) {
    return (kind & KIV_SAP_KIND_PERSISTENT) != 0 ? 1 : 0;
}

sap_record server_sap(uint32_t sap, const kiv_sap_opt &opt, int64_t now) {
    sap_record r;
    r.sap = sap;
    r.desc = kping_server_sap_desc;
    r.pid = kping_server_pid;
    r.uuid = static_cast<int32_t>(opt.uuid);
    // Persistent wins over fast, as the server's bind request gives them.
    r.kind = (opt.flags & KIV_SAP_KIND_PERSISTENT) != 0 ? KIV_SAP_KIND_PERSISTENT
                                                        : opt.flags & server_kind_bits;
    r.msg_size = echo_message_size;
    const bool fast = r.kind == KIV_SAP_KIND_FAST;
    // The queue length of the bind is the SAP's soft queue length limit.
    r.soft_len = opt.qlen > 0 ? opt.qlen : no_soft_len;
    r.hard_fast = fast ? fast_hard_limit : 0;
    r.bytes_tx = fast ? -1 : 0; // a fast SAP counts no bytes
    r.bytes_rx = r.bytes_tx;
    r.wm_since = now;
    return r;
}

} // namespace

int device_sap_bound(store &db, uint32_t node, uint32_t sap) {
    const tree_view *view = view_of_logical_node(node);
    if (view == nullptr) {
        return 0;
    }
    query q = db.sql("SELECT 1 FROM saps WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(*view)).bind(2, sap);
    if (q.row()) {
        return 1;
    }
    return q.failed() ? -1 : 0;
}

bool bind_server_sap(store &db, uint32_t node, uint32_t sap, const kiv_sap_opt &opt, int64_t now) {
    const tree_view *view = view_of_logical_node(node);
    if (view == nullptr) {
        return true;
    }
    const sap_record r = server_sap(sap, opt, now);
    const int64_t number = view_number(*view);
    return insert_sap(db, number, r) &&
           adjust_view_totals(db, number, {.saps = 1, .persistent = persistent_count(r.kind)}) &&
           touch_tree(db);
}

bool unbind_server_sap(store &db, uint32_t node, uint32_t sap) {
    const tree_view *view = view_of_logical_node(node);
    if (view == nullptr) {
        return true;
    }
    sap_record r;
    const int found = read_sap(db, *view, sap, r);
    if (found == ENOENT || (found == 0 && !is_server_row(r))) {
        return true;
    }
    const int64_t number = view_number(*view);
    return found == 0 && remove_load(db, *view, sap) && delete_sap(db, number, sap) &&
           adjust_view_totals(db, number, {.saps = -1, .persistent = -persistent_count(r.kind)}) &&
           touch_tree(db);
}

bool unbind_all_server_saps(store &db) {
    for (const tree_view &view : tree_views()) {
        std::vector<uint32_t> saps;
        if (!for_each_sap(db, view, [&](const sap_record &r) {
                if (is_server_row(r)) {
                    saps.push_back(r.sap);
                }
            })) {
            return false;
        }
        for (uint32_t sap : saps) {
            if (!unbind_server_sap(db, logical_node(view.kind, view.vnode), sap)) {
                return false;
            }
        }
    }
    return true;
}

bool set_server_sap_kind(store &db, uint32_t node, uint32_t sap, uint16_t bit, bool on) {
    const tree_view *view = view_of_logical_node(node);
    if (view == nullptr || (bit & server_kind_bits) == 0) {
        return true;
    }
    sap_record r;
    const int found = read_sap(db, *view, sap, r);
    if (found == ENOENT || (found == 0 && !is_server_row(r))) {
        return true;
    }
    if (found != 0) {
        return false;
    }
    const uint16_t kind =
        on ? static_cast<uint16_t>(r.kind | bit) : static_cast<uint16_t>(r.kind & ~bit);
    const int64_t number = view_number(*view);
    return write_sap_kind(db, number, sap, kind) &&
           adjust_view_totals(db, number,
                              {.persistent = persistent_count(kind) - persistent_count(r.kind)}) &&
           touch_tree(db);
}

} // namespace kiv_sim
