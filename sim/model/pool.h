// SPDX-License-Identifier: Apache-2.0
// The shared buffer pool of the supervisor: one file of the root, mapped by every
// process that asks for it. The pool is a chain of blocks from offset 0; each block
// starts with a 64-byte header (native byte order) and is a multiple of 64 bytes.
#pragma once

#include "model/paths.h"
#include "model/sap_rows.h"
#include "model/sqlite_db.h"
#include "model/topology.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace kiv_sim {

inline constexpr uint32_t pool_magic = 0x4B495642; // "KIVB"
inline constexpr uint32_t pool_bytes = 4u << 20;
inline constexpr uint32_t pool_block_align = 64;

// Flags of a buffer that the service holds back ("special" buffers).
inline constexpr uint16_t buf_held_persistent = KIV_DROP_CLASS_1;
inline constexpr uint16_t buf_held_sync = KIV_DROP_CLASS_2;
inline constexpr uint16_t buf_held_log = KIV_DROP_CLASS_3;
inline constexpr uint16_t buf_in_transit = KIV_DROP_CLASS_4;
inline constexpr uint16_t buf_special_mask =
    KIV_DROP_CLASS_1 | KIV_DROP_CLASS_2 | KIV_DROP_CLASS_3 | KIV_DROP_CLASS_4;
// Selection bits of a drop that ask for an age limit.
inline constexpr uint32_t drop_by_age = KIV_DROP_BY_AGE;

struct pool_header {
    uint32_t magic;
    uint32_t block_len; // header included
    uint32_t payload_len;
    uint16_t in_use;
    uint16_t queue; // watermark numbering: 1 recv_q .. 5 sync_q; 0 in transit
    uint32_t src_node;
    uint32_t src_sap;
    uint32_t dst_node;
    uint32_t dst_sap;
    uint32_t opcode;
    uint32_t owner_pid;
    uint32_t app_id;
    uint16_t flags;
    uint8_t vnode;
    uint8_t reserved;
    int64_t alloc_sec;
    uint32_t rr_token;
    uint32_t seq;
};
static_assert(sizeof(pool_header) == 64);

// Writes a fresh pool file for the device in `db` (made at `now`) from the queue figures
// of the supervisor's SAPs, and records every buffer in the pool's bookkeeping. The
// caller holds a write transaction. False with errno set.
bool make_pool(store &db, const std::string &root, int64_t now);

// The header of a valid block at `offset` of the pool image, or false.
bool block_at(const uint8_t *pool, size_t size, size_t offset, pool_header &header);

// Calls fn for every block from offset 0, until the chain ends or breaks.
void for_each_block(const uint8_t *pool, size_t size,
                    const std::function<void(size_t offset, const pool_header &)> &fn);

// Prints the buffer at `offset`: one header line and a hex dump of up to `len` payload
// bytes. Returns the number of bytes dumped (at least 1), or 0 when no valid buffer
// starts there.
// `name_of` gives the name of an application by its id ("" for none).
int print_block(std::FILE *out, const uint8_t *pool, size_t size, size_t offset, uint32_t len,
                int64_t now, const std::function<std::string(uint32_t)> &name_of);

// Reads the whole pool file; false with errno set.
bool read_pool(const std::string &root, std::string &image);

// What a drop of special buffers selects: those with one of the selected special bits
// (all special ones when none is selected), with drop_by_age only those at least
// `min_age_s` old at device second `now`, at most `max_count` of them (0: no limit).
struct drop_request {
    uint32_t select = 0;
    int32_t min_age_s = 0;
    int32_t max_count = 0;
    int64_t now = 0;
};

// What a drop freed: buffers, and what left the SAP's queues (negative figures).
struct drop_result {
    int dropped = 0;
    int64_t queued = 0, queued_bytes = 0, in_transit = 0;
};

// Frees the special buffers that `sap` of the view holds, as `request` selects; the
// SAP's queue figures follow. The caller holds a write transaction. 0 with what was
// dropped, or an errno value (EINVAL for a SAP that is not bound there).
int drop_special(store &db, const std::string &root, const tree_view &view, uint32_t sap,
                 const drop_request &request, drop_result &dropped);

const char *queue_name(uint16_t queue);

} // namespace kiv_sim
