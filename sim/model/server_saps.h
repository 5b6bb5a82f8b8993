// SPDX-License-Identifier: Apache-2.0
// The SAPs that the kping server binds on the device: each one is a SAP of the node's
// view like any other (listed, reported, given loads, reached by kping), owned by the
// server's process, and gone again when the server releases it. A node whose SAP table
// this device does not keep (no view of the statistics tree) has the server's table only.
#pragma once

#include "model/sqlite_db.h"
#include "platform/kiv_client.h"

#include <cstdint>

namespace kiv_sim {

// What the listings show as the owner of a server SAP: the server's process and name.
inline constexpr int32_t kping_server_pid = 611;
inline constexpr const char *kping_server_sap_desc = "kping_server";
// The soft queue limit of a server SAP bound with a qlen of 0 or less: none.
inline constexpr int32_t no_soft_len = 0;

// Whether `sap` is bound on the view of node address `node` by anything: 1 bound, 0 not
// (also when the node has no view), -1 when the state cannot be read.
int device_sap_bound(store &db, uint32_t node, uint32_t sap);

// Binds `sap` for the server on the view of `node` at device second `now`, with the
// kind and queue length of `opt`. True also when the node has no view; false on failure.
bool bind_server_sap(store &db, uint32_t node, uint32_t sap, const kiv_sap_opt &opt, int64_t now);

// Releases a server SAP on the view of `node`, with its load; false on failure.
bool unbind_server_sap(store &db, uint32_t node, uint32_t sap);

// Releases every server SAP of every view, with their loads (the server's tables
// themselves are the caller's); false on failure.
bool unbind_all_server_saps(store &db);

// Sets or clears a kind bit (persistent or fast) of a server SAP as its option changes.
bool set_server_sap_kind(store &db, uint32_t node, uint32_t sap, uint16_t bit, bool on);

} // namespace kiv_sim
