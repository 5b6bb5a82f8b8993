// SPDX-License-Identifier: Apache-2.0
#include "model/kping_server.h"

#include "model/clock.h"
#include "model/server_saps.h"
#include "model/store.h"
#include "platform/kiv_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kiv_sim {
namespace {

// Answers one control message for a node's kping server and keeps its SAP table in the device
// database. kping_server_deliver checks the address, SAP and opcode, copies the payload into a
// request and runs one handler inside with_store. The handlers that change state return a status,
// which becomes a four-byte reply, or -1, which the caller gets as EIO with no replies. Listing
// the table skips the status and streams rows into one or more chunks. kping_servers holds a
// node's counters and kping_saps its entries, so the handlers must change both together.
constexpr uint32_t sap_flag_bound_with_flag = 0x100;
// Handles start here on each node and go up by one per bind. Unbinding does not lower the counter,
// so a handle is not given out again.
constexpr uint32_t first_q_hdl = 8193;
// The option bits that a request may change, one at a time. The bound-with-flag bit 0x100 is not
// among them, so a request to set or clear it is answered as invalid.
constexpr uint32_t settable_bits[] = {1, 2, 0x10, 0x1000, 0x2000, 0x4000, 0x8000};

// The status sits in the first of four bytes and the rest are zero: already bound (17) is sent as
// 17, 0, 0, 0.
reply_bytes status_reply(uint8_t status) {
    reply_bytes reply(4, 0);
    reply[0] = status;
    return reply;
}

// The server's row (made when the node's server is first asked); false on failure.
bool server_row(store &db, uint32_t node, int64_t &next_q_hdl, int64_t &entries) {
    // OR IGNORE leaves an existing row as it is, so counters survive repeated calls and only a new
    // node starts at 8193 with no entries.
    if (!db.sql("INSERT OR IGNORE INTO kping_servers(node, next_q_hdl, gsyncs, last_gsync, "
                "entries) VALUES(?1, ?2, 0, 0, 0)")
             .bind(1, node)
             .bind(2, first_q_hdl)
             .run()) {
        return false;
    }
    query q = db.sql("SELECT next_q_hdl, entries FROM kping_servers WHERE node = ?1");
    q.bind(1, node);
    if (!q.row()) {
        return false;
    }
    next_q_hdl = q.integer(0);
    entries = q.integer(1);
    return true;
}

// The SAP flags of an entry; false when the SAP is not bound (or on failure).
bool entry_flags(store &db, uint32_t node, uint32_t sap, int64_t &flags, bool &failed) {
    query q = db.sql("SELECT flags FROM kping_saps WHERE node = ?1 AND sap = ?2");
    q.bind(1, node).bind(2, sap);
    const bool found = q.row();
    // Read after the row is fetched, because false from row() can mean either no such SAP or a
    // failed statement. Callers must look at `failed` before they treat the SAP as unbound.
    failed = q.failed();
    flags = found ? q.integer(0) : 0;
    return found;
}

// A status, or -1 when the state failed.
int do_bind(store &db, uint32_t node, const kping_server_req &req) {
    const uint32_t sap = req.body.bind.sap;
    if (sap == 0 || sap > 65535) {
        return kping_status_invalid;
    }
    int64_t next_q_hdl = 0, entries = 0, flags = 0;
    bool failed = false;
    // Also makes the node's row if it has none. The UPDATE at the end needs that row, or the
    // handle and the entry count would not advance.
    if (!server_row(db, node, next_q_hdl, entries)) {
        return -1;
    }
    if (entry_flags(db, node, sap, flags, failed)) {
        return kping_status_already_bound;
    }
    if (failed) {
        return -1;
    }
    // One SAP number has one owner on a node: the server cannot take an application's.
    if (const int bound = device_sap_bound(db, node, sap); bound != 0) {
        return bound > 0 ? kping_status_already_bound : -1;
    }
    // Comes after the ownership checks, so binding a SAP that is already taken reports that even
    // when the table is full. With 4096 entries the next bind is refused.
    if (entries >= kping_table_limit) {
        return kping_status_table_full;
    }
    const kiv_sap_opt &opt = req.body.bind.opt;
    // Only the two kind bits of the request pass into the working flags. The option flags as sent
    // are stored apart in opt_flags, and the listing returns both.
    uint32_t sap_flags = opt.flags & (KIV_SAP_KIND_PERSISTENT | KIV_SAP_KIND_FAST);
    if (req.body.bind.bind_flag != 0) {
        sap_flags |= sap_flag_bound_with_flag;
    }
    query insert =
        db.sql("INSERT INTO kping_saps(node, sap, vers, opt_flags, qlen, uuid, opt_node, "
               "buff_sum, flags, q_hdl) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    insert.bind(1, node).bind(2, sap).bind(3, opt.vers).bind(4, opt.flags).bind(5, opt.qlen);
    insert.bind(6, opt.uuid).bind(7, opt.node).bind(8, opt.buff_sum).bind(9, sap_flags);
    insert.bind(10, next_q_hdl);
    // The steps run in order and stop at the first failure: the entry, then the counters, then the
    // device's own record of the SAP. The entry already carries the handle read above, so the
    // counter moves on for the next bind.
    if (!insert.run() ||
        !db.sql("UPDATE kping_servers SET next_q_hdl = next_q_hdl + 1, entries = entries + 1 "
                "WHERE node = ?1")
             .bind(1, node)
             .run() ||
        !bind_server_sap(db, node, sap, opt, device_now(db))) {
        return -1;
    }
    return kping_status_ok;
}

// Needs no server_row call and no range check: a node without a table, or a SAP number out of
// range, matches no row and is answered as not bound.
int do_unbind(store &db, uint32_t node, const kping_server_req &req) {
    if (!db.sql("DELETE FROM kping_saps WHERE node = ?1 AND sap = ?2")
             .bind(1, node)
             .bind(2, req.body.unbind.sap)
             .run()) {
        return -1;
    }
    // Must be read before the UPDATE below, which would replace the count of deleted rows with its
    // own.
    if (db.changes() == 0) {
        return kping_status_not_bound;
    }
    return db.sql("UPDATE kping_servers SET entries = entries - 1 WHERE node = ?1")
                       .bind(1, node)
                       .run() &&
                   unbind_server_sap(db, node, req.body.unbind.sap)
               ? kping_status_ok
               : -1;
}

int do_gsync(store &db, uint32_t node) {
    int64_t next_q_hdl = 0, entries = 0;
    // Called for its side effect, so that the UPDATE finds a row even when a gsync is the node's
    // first request.
    if (!server_row(db, node, next_q_hdl, entries)) {
        return -1;
    }
    return db.sql("UPDATE kping_servers SET gsyncs = gsyncs + 1, last_gsync = ?2 WHERE node = ?1")
                   .bind(1, node)
                   .bind(2, device_now(db))
                   .run()
               ? kping_status_ok
               : -1;
}

int do_set_option(store &db, uint32_t node, const kping_server_req &req) {
    const uint32_t bit = req.body.set_option.opt_bit;
    // The value must equal one listed bit. A combination such as 3 (1 and 2 together) is refused.
    if (std::find(std::begin(settable_bits), std::end(settable_bits), bit) ==
        std::end(settable_bits)) {
        return kping_status_invalid;
    }
    const uint32_t sap = req.body.set_option.sap;
    int64_t flags = 0;
    bool failed = false;
    if (!entry_flags(db, node, sap, flags, failed)) {
        return failed ? -1 : kping_status_not_bound;
    }
    const bool on = req.body.set_option.opt_value != 0;
    // The bit is widened before it is inverted, so the upper half of the mask stays set. Clearing
    // 0x1000 in 0x1100 leaves 0x100.
    flags = on ? flags | bit : flags & ~int64_t{bit};
    return db.sql("UPDATE kping_saps SET flags = ?3 WHERE node = ?1 AND sap = ?2")
                       .bind(1, node)
                       .bind(2, sap)
                       .bind(3, flags)
                       .run() &&
                   set_server_sap_kind(db, node, sap, static_cast<uint16_t>(bit), on)
               ? kping_status_ok
               : -1;
}

void put_number_text(reply_bytes &reply, size_t at, uint32_t value) {
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u", value);
    // Copies at most 8 characters and no terminator. The callers have zeroed the field, so a
    // shorter number such as 500 is followed by zero bytes.
    std::memcpy(reply.data() + at, text, static_cast<size_t>(std::min(n, 8)));
}

// One reply of the table being built: count text, rows, more-flag text. Rows go straight
// from the statement into the reply that carries them, with no copy of the whole table.
class show_chunk {
  public:
    static constexpr size_t rows_at = KPING_REPLY_COUNT_BYTES;
    static constexpr size_t row_size = sizeof(kping_server_sap_entry);

    show_chunk() : bytes_(rows_at, 0) {}
    bool full() const { return count_ == KPING_SERVER_CHUNK_MAX; }
    void add(const kping_server_sap_entry &entry) {
        // Room for a whole chunk is reserved at the first row, so later rows do not move the
        // buffer, and an empty table does not pay for it.
        if (count_ == 0) {
            bytes_.reserve(rows_at + KPING_SERVER_CHUNK_MAX * row_size + KPING_REPLY_MORE_BYTES);
        }
        bytes_.resize(bytes_.size() + row_size);
        std::memcpy(bytes_.data() + rows_at + count_ * row_size, &entry, row_size);
        ++count_;
    }
    // The reply with its count and whether another chunk follows.
    reply_bytes finish(bool more) {
        // Taken before the resize, since the more-flag starts right after the last row. The bytes
        // are moved out at the end, so the chunk must be replaced before it takes rows again.
        const size_t more_at = bytes_.size();
        bytes_.resize(more_at + KPING_REPLY_MORE_BYTES, 0);
        put_number_text(bytes_, 0, static_cast<uint32_t>(count_));
        put_number_text(bytes_, more_at, more ? 1 : 0);
        return std::move(bytes_);
    }

  private:
    reply_bytes bytes_;
    size_t count_ = 0;
};

// The column numbers follow the SELECT list in show_replies, and a change to one needs the same
// change in the other.
kping_server_sap_entry entry_of(uint32_t node, const query &q) {
    kping_server_sap_entry entry{};
    entry.lnode = node;
    entry.sap = static_cast<uint32_t>(q.integer(0));
    entry.opt.vers = static_cast<uint32_t>(q.integer(1));
    entry.opt.flags = static_cast<uint16_t>(q.integer(2));
    entry.opt.qlen = static_cast<int32_t>(q.integer(3));
    entry.opt.uuid = static_cast<uint32_t>(q.integer(4));
    entry.opt.node = static_cast<uint32_t>(q.integer(5));
    entry.opt.buff_sum = static_cast<uint32_t>(q.integer(6));
    entry.flags = static_cast<uint32_t>(q.integer(7));
    entry.q_hdl = static_cast<uint32_t>(q.integer(8));
    return entry;
}

// The table in chunks of at most 500 rows (an empty table: one chunk of none). False on
// a failure of the state.
bool show_replies(store &db, uint32_t node, std::vector<reply_bytes> &replies) {
    query q = db.sql("SELECT sap, vers, opt_flags, qlen, uuid, opt_node, buff_sum, flags, q_hdl "
                     "FROM kping_saps WHERE node = ?1 ORDER BY sap");
    q.bind(1, node);
    show_chunk chunk;
    while (q.row()) {
        // Checked when a further row is already in hand, so a full chunk promises more only if
        // there is more. 500 rows give one chunk with flag 0; 501 give 500 rows with flag 1, then
        // one row with flag 0.
        if (chunk.full()) {
            replies.push_back(chunk.finish(true));
            chunk = show_chunk();
        }
        chunk.add(entry_of(node, q));
    }
    if (q.failed()) {
        return false;
    }
    replies.push_back(chunk.finish(false));
    return true;
}

} // namespace

// The alias is resolved before the chassis lookup. 0 is kept for "no such node", which
// kping_server_deliver turns into EHOSTUNREACH.
uint32_t kping_server_node(uint32_t address) {
    if (address == kping_server_alias) {
        return local_address;
    }
    return find_chassis_node(address) != nullptr ? address : 0;
}

bool kping_server_deliver(const std::string &root, uint32_t address, uint32_t sap, uint32_t opcode,
                          const void *payload, uint32_t len, std::vector<reply_bytes> &replies) {
    replies.clear();
    const uint32_t node = kping_server_node(address);
    if (node == 0) {
        errno = EHOSTUNREACH;
        return false;
    }
    if (sap != KPING_SERVER_SAP) {
        errno = ECONNREFUSED;
        return false;
    }
    if (opcode != KPING_SERVER_OPCODE) {
        return true; // not a control request: the server drops it
    }
    kping_server_req req{};
    // A message too short to hold even the action is answered without opening the store.
    if (payload == nullptr || len < sizeof req.action) {
        replies.push_back(status_reply(kping_status_invalid));
        return true;
    }
    std::memcpy(&req, payload, std::min<size_t>(len, sizeof req));
    const bool complete = len >= sizeof req;
    // A request cut short is dispatched as action 0, whatever its action field says, so a handler
    // is not picked from a partly filled request.
    const int action = complete ? static_cast<int>(req.action) : 0;
    const int error = with_store(
        root, action == KPING_ACTION_SHOW_SAPS ? access::read : access::write, [&](store &db) {
            // Stays in force for an action that no case handles, so the sender still gets a reply.
            int status = kping_status_invalid;
            switch (action) {
            case KPING_ACTION_BIND:
                status = do_bind(db, node, req);
                break;
            case KPING_ACTION_UNBIND:
                status = do_unbind(db, node, req);
                break;
            case KPING_ACTION_GSYNC:
                status = do_gsync(db, node);
                break;
            case KPING_ACTION_SET_OPTION:
                status = do_set_option(db, node, req);
                break;
            case KPING_ACTION_SHOW_SAPS:
                return show_replies(db, node, replies) ? 0 : EIO;
            default:
                break;
            }
            if (status < 0) {
                return EIO;
            }
            replies.push_back(status_reply(static_cast<uint8_t>(status)));
            return 0;
        });
    if (error != 0) {
        // A listing may have queued full chunks before its statement failed. They are dropped, so
        // the caller does not get part of a table.
        replies.clear();
        errno = error;
        return false;
    }
    return true;
}

} // namespace kiv_sim
