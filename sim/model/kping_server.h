// SPDX-License-Identifier: Apache-2.0
// The kping server of every node: binds and releases SAPs on request, runs a gsync,
// sets one option of a SAP and lists its SAPs, answering opcode 1810 on SAP 63. Its
// tables live in the device state, one per node address, rows keyed by node and SAP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv_sim {

using reply_bytes = std::vector<uint8_t>;

// Failure codes of the status byte.
inline constexpr uint8_t kping_status_ok = 0;
inline constexpr uint8_t kping_status_not_bound = 2;      // ENOENT
inline constexpr uint8_t kping_status_already_bound = 17; // EEXIST
inline constexpr uint8_t kping_status_invalid = 22;       // EINVAL
inline constexpr uint8_t kping_status_table_full = 28;    // ENOSPC
inline constexpr uint32_t kping_table_limit = 4096;

// The node whose kping server answers at `address` (the alias 0xfe000000 names the
// local supervisor), or 0 when no node has that address.
uint32_t kping_server_node(uint32_t address);

// Delivers one message to the kping server at `address`. False with errno set when
// nothing listens there (EHOSTUNREACH: no such node; ECONNREFUSED: no listener on
// that SAP) or the state cannot be reached. Otherwise the server's replies, in order
// (none for an opcode that it does not serve).
bool kping_server_deliver(const std::string &root, uint32_t address, uint32_t sap, uint32_t opcode,
                          const void *payload, uint32_t len, std::vector<reply_bytes> &replies);

} // namespace kiv_sim
