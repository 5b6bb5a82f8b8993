#include "model/kping_server.h"

#include "model/device.h"
#include "model/store.h"
#include "platform/kiv_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kiv_sim {
namespace {

// A table row as stored: sap, vers, opt flags, qlen, uuid, opt node, buff_sum, SAP
// flags, q_hdl.
enum row_field { r_sap, r_vers, r_opt_flags, r_qlen, r_uuid, r_node, r_buff_sum, r_flags, r_q_hdl };

constexpr uint32_t sap_flag_bound_with_flag = 0x100;
constexpr uint32_t first_q_hdl = 8193;
constexpr uint32_t settable_bits[] = {1, 2, 0x10, 0x1000, 0x2000, 0x4000, 0x8000};

reply_bytes status_reply(uint8_t status) {
    reply_bytes reply(4, 0);
    reply[0] = status;
    return reply;
}

json &server_table(json &doc, uint32_t node) {
    json &servers = doc["servers"];
    json &table = servers[std::to_string(node)];
    if (!table.is_object()) {
        table = {
            {"next_q_hdl", first_q_hdl}, {"gsyncs", 0}, {"last_gsync", 0}, {"saps", json::array()}};
    }
    return table;
}

json::iterator find_row(json &saps, uint32_t sap) {
    return std::find_if(saps.begin(), saps.end(),
                        [sap](const json &row) { return row.at(r_sap).get<uint32_t>() == sap; });
}

uint8_t do_bind(json &table, const kping_server_req &req) {
    const uint32_t sap = req.body.bind.sap;
    json &saps = table["saps"];
    if (sap == 0 || sap > 65535) {
        return kping_status_invalid;
    }
    if (find_row(saps, sap) != saps.end()) {
        return kping_status_already_bound;
    }
    if (saps.size() >= kping_table_limit) {
        return kping_status_table_full;
    }
    const kiv_sap_opt &opt = req.body.bind.opt;
    uint32_t flags = opt.flags & (KIV_SAP_KIND_PERSISTENT | KIV_SAP_KIND_FAST);
    if (req.body.bind.bind_flag != 0) {
        flags |= sap_flag_bound_with_flag;
    }
    uint32_t q_hdl = table.value("next_q_hdl", first_q_hdl);
    table["next_q_hdl"] = q_hdl + 1;
    json row = json::array(
        {sap, opt.vers, opt.flags, opt.qlen, opt.uuid, opt.node, opt.buff_sum, flags, q_hdl});
    auto at = std::lower_bound(saps.begin(), saps.end(), sap, [](const json &r, uint32_t n) {
        return r.at(r_sap).get<uint32_t>() < n;
    });
    saps.insert(at, row);
    return kping_status_ok;
}

uint8_t do_unbind(json &table, const kping_server_req &req) {
    json &saps = table["saps"];
    auto row = find_row(saps, req.body.unbind.sap);
    if (row == saps.end()) {
        return kping_status_not_bound;
    }
    saps.erase(row);
    return kping_status_ok;
}

uint8_t do_gsync(json &table) {
    table["gsyncs"] = table.value("gsyncs", 0) + 1;
    table["last_gsync"] = static_cast<int64_t>(std::time(nullptr));
    return kping_status_ok;
}

uint8_t do_set_option(json &table, const kping_server_req &req) {
    const uint32_t bit = req.body.set_option.opt_bit;
    if (std::find(std::begin(settable_bits), std::end(settable_bits), bit) ==
        std::end(settable_bits)) {
        return kping_status_invalid;
    }
    json &saps = table["saps"];
    auto row = find_row(saps, req.body.set_option.sap);
    if (row == saps.end()) {
        return kping_status_not_bound;
    }
    uint32_t flags = (*row)[r_flags].get<uint32_t>();
    flags = req.body.set_option.opt_value != 0 ? flags | bit : flags & ~bit;
    (*row)[r_flags] = flags;
    return kping_status_ok;
}

void put_number_text(reply_bytes &reply, size_t at, uint32_t value) {
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u", value);
    std::memcpy(reply.data() + at, text, static_cast<size_t>(std::min(n, 8)));
}

kping_server_sap_entry entry_of(uint32_t node, const json &row) {
    kping_server_sap_entry entry{};
    entry.lnode = node;
    entry.sap = row.at(r_sap).get<uint32_t>();
    entry.opt.vers = row.at(r_vers).get<uint32_t>();
    entry.opt.flags = row.at(r_opt_flags).get<uint16_t>();
    entry.opt.qlen = row.at(r_qlen).get<int32_t>();
    entry.opt.uuid = row.at(r_uuid).get<uint32_t>();
    entry.opt.node = row.at(r_node).get<uint32_t>();
    entry.opt.buff_sum = row.at(r_buff_sum).get<uint32_t>();
    entry.flags = row.at(r_flags).get<uint32_t>();
    entry.q_hdl = row.at(r_q_hdl).get<uint32_t>();
    return entry;
}

// The table in chunks of at most 500 rows: count text, rows, more-flag text.
std::vector<reply_bytes> show_replies(uint32_t node, const json &table) {
    const json &saps = table.at("saps");
    std::vector<reply_bytes> replies;
    size_t first = 0;
    do {
        size_t count = std::min<size_t>(KPING_SERVER_CHUNK_MAX, saps.size() - first);
        const size_t rows_at = KPING_REPLY_COUNT_BYTES;
        reply_bytes reply(rows_at + count * sizeof(kping_server_sap_entry) + KPING_REPLY_MORE_BYTES,
                          0);
        put_number_text(reply, 0, static_cast<uint32_t>(count));
        for (size_t i = 0; i < count; ++i) {
            kping_server_sap_entry entry = entry_of(node, saps.at(first + i));
            std::memcpy(reply.data() + rows_at + i * sizeof entry, &entry, sizeof entry);
        }
        first += count;
        put_number_text(reply, rows_at + count * sizeof(kping_server_sap_entry),
                        first < saps.size() ? 1 : 0);
        replies.push_back(std::move(reply));
    } while (first < saps.size());
    return replies;
}

} // namespace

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
    if (payload == nullptr || len < sizeof req.action) {
        replies.push_back(status_reply(kping_status_invalid));
        return true;
    }
    std::memcpy(&req, payload, std::min<size_t>(len, sizeof req));
    const bool complete = len >= sizeof req;
    state_result result = with_document(root, "kping", [&](json &doc) {
        json &table = server_table(doc, node);
        uint8_t status = kping_status_invalid;
        switch (complete ? req.action : 0) {
        case KPING_ACTION_BIND:
            status = do_bind(table, req);
            break;
        case KPING_ACTION_UNBIND:
            status = do_unbind(table, req);
            break;
        case KPING_ACTION_GSYNC:
            status = do_gsync(table);
            break;
        case KPING_ACTION_SET_OPTION:
            status = do_set_option(table, req);
            break;
        case KPING_ACTION_SHOW_SAPS:
            replies = show_replies(node, table);
            return change::keep;
        default:
            break;
        }
        replies.push_back(status_reply(status));
        return status == kping_status_ok ? change::write : change::keep;
    });
    if (!result.ok) {
        replies.clear();
        errno = result.error;
        return false;
    }
    return true;
}

} // namespace kiv_sim
