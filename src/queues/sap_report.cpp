// SPDX-License-Identifier: Apache-2.0
// The SAP detail report: one item per report token of the command, each from a fresh
// query of the SAP's information record, or a queue dump made by kshow.
#include "frame/bounded_text.h"
#include "frame/export.h"
#include "frame/node_sel.h"
#include "frame/parse_context.h"
#include "frame/sysroot.h"
#include "frame/token_table.h"
#include "platform/kiv_client.h"
#include "platform/runner.h"
#include "queues/q_handle.h"
#include "queues/timestamp.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kiv::queues {
namespace {

using namespace kiv::frame;

enum class item {
    uuid,
    pid,
    description,
    rebind_count,
    kind_line,
    counters,
    queue_dump,
    kshow_reset,
    queue_table,
};

struct report_item {
    item shows;
    int kshow_queue; // queue number that kshow is given for a queue dump
};

constexpr token_row<report_item> report_tokens[] = {
    {KIV_TOK_SAP_UUID, {item::uuid, 0}},
    {KIV_TOK_SAP_PID, {item::pid, 0}},
    {KIV_TOK_SAP_DESCRIPTION, {item::description, 0}},
    {KIV_TOK_SAP_REBIND_COUNT, {item::rebind_count, 0}},
    {KIV_TOK_SAP_KIND, {item::kind_line, 0}},
    {KIV_TOK_SAP_COUNTERS, {item::counters, 0}},
    {KIV_TOK_SAP_RECV_Q, {item::queue_dump, KIV_WM_QUEUE_RECV}},
    {KIV_TOK_SAP_LOG_Q, {item::queue_dump, KIV_WM_QUEUE_LOG}},
    {KIV_TOK_SAP_PERS_Q, {item::queue_dump, KIV_WM_QUEUE_PERS}},
    {KIV_TOK_SAP_NPER_Q, {item::queue_dump, KIV_WM_QUEUE_NPER}},
    {KIV_TOK_SAP_RAW, {item::kshow_reset, 0}},
    {KIV_TOK_SAP_QUEUES, {item::queue_table, 0}},
};
static_assert(ids_unique(report_tokens));

bool runs_kshow(const report_item *entry) {
    return entry != nullptr &&
           (entry->shows == item::queue_dump || entry->shows == item::kshow_reset);
}

constexpr int sap_token_index = 1;
constexpr uint32_t local_kind_mask = 0x3;
constexpr uint32_t local_kind_line_card = 2;
// The tool line's size limit: one below its buffer, as the device has always used it.
constexpr std::size_t kshow_line_limit = platform::tool_line_size - 1;

// Where the record's arrays keep each queue.
enum queue_slot {
    recv_slot = KIV_QUEUE_SLOT_RECV,
    log_slot = KIV_QUEUE_SLOT_LOG,
    pers_slot = KIV_QUEUE_SLOT_PERS,
    nper_slot = KIV_QUEUE_SLOT_NPER,
    sync_slot = KIV_QUEUE_SLOT_SYNC,
};

struct sap_target {
    int handle;
    uint32_t node;
    uint8_t vnode;
    uint32_t sap;
};

// Every text item goes through one 4096-byte buffer; a longer item is cut there.
constexpr std::size_t item_size = 4096;

// Formats one text item into its buffer and prints it as printf("%s") would: fputs
// gives the same bytes without a second pass of the formatter over the text.
[[gnu::format(printf, 1, 2)]] void print_item(const char *fmt, ...) {
    char text[item_size];
    std::va_list args;
    va_start(args, fmt);
    format_args(text, sizeof text, fmt, args);
    va_end(args);
    std::fputs(text, stdout);
}

// The service terminates the text, but the record is read as it came: never past the field.
int description_length(const kiv_sap_info &info) {
    return static_cast<int>(strnlen(info.description, sizeof info.description));
}

struct kind_rule {
    uint16_t bit;
    const char *word;
};

constexpr kind_rule kind_rules[] = {
    {KIV_SAP_KIND_PERSISTENT, "persistent"},
    {KIV_SAP_KIND_FAST, "fast"},
    {KIV_SAP_KIND_PROMISCUOUS, "promiscous"}, // as the device spells it: scripts match it
};

void print_kind_line(const sap_target &target, const kiv_sap_info &info) {
    uint16_t flags = info.kind_flags;
    int sap = static_cast<int>(target.sap);
    if (flags == 0) {
        print_item("sap %d is a regular sap\n", sap);
        return;
    }
    for (const kind_rule &rule : kind_rules) {
        if ((flags & rule.bit) != 0) {
            print_item("sap %d is a %s sap\n", sap, rule.word);
            return;
        }
    }
    print_item("sap %d is a sap of unknown kind 0x%04x\n", sap, static_cast<unsigned>(flags));
}

using limit_text = char[16];
using response_text = char[32];

// -1 is the service's way of saying "no room at all"; 0 means no limit.
void format_count_limit(limit_text &out, int32_t limit) {
    if (limit == -1) {
        format_into(out, "Zero");
    } else if (limit == 0) {
        format_into(out, "Unbounded");
    } else {
        format_into(out, "%d", limit);
    }
}

void format_percent_limit(limit_text &out, int32_t limit) {
    if (limit == 0) {
        format_into(out, "Unbounded");
    } else {
        format_into(out, "%d%%", limit);
    }
}

void format_response(response_text &out, uint32_t code) {
    if (code == 0) {
        format_into(out, "none");
    } else {
        format_into(out, "0x%08X", code);
    }
}

constexpr int64_t byte_counters_not_kept = -1; // all bits set

void print_counters(const kiv_sap_info &info) {
    long long msgs_tx = info.msgs_tx;
    long long msgs_rx = info.msgs_rx;
    if (info.bytes_tx == byte_counters_not_kept) {
        print_item("msg  tx: %lld\nmsg  rx: %lld\n", msgs_tx, msgs_rx);
        return;
    }
    limit_text length_limit;
    limit_text bytes_limit;
    limit_text hard_limit;
    response_text response;
    format_count_limit(length_limit, info.soft_limit_len);
    format_percent_limit(bytes_limit, info.soft_limit_bytes_pct);
    format_count_limit(hard_limit, info.hard_limit_fast);
    format_response(response, info.response_awaited);
    print_item("msg  tx: %lld\nbyte tx: %lld\nmsg  rx: %lld\nbyte rx: %lld\n\n"
               "opc sent to myself: %d\n"
               "max_q_size q_len limit (soft q limit): %s\n"
               "max_q_size q_bytes limit (soft q limit): %s\n"
               "max_q_size ever reached: %u\n"
               "max_fast_q_size (hard q limit): %s\n"
               "rebind count: %d\n"
               "Waiting for response: %s\n"
               "buf in transit: %u\n"
               "bytes in transit: %u\n",
               msgs_tx, static_cast<long long>(info.bytes_tx), msgs_rx,
               static_cast<long long>(info.bytes_rx), static_cast<int>(info.opc_sent_to_self),
               length_limit, bytes_limit, static_cast<unsigned>(info.max_q_size), hard_limit,
               static_cast<int>(info.rebind_count), response,
               static_cast<unsigned>(info.bufs_in_transit),
               static_cast<unsigned>(info.bytes_in_transit));
}

// 0 when kshow made the dump; 1 when it could not be run or failed (it says why).
int run_kshow(const sap_target &target, const report_item &entry) {
    int node = static_cast<int>(target.node);
    int sap = static_cast<int>(target.sap);
    platform::shell_line<kshow_line_limit> line;
    line.add_path(platform::kshow_program).add(" -N %d -V %d -s %d", node, target.vnode, sap);
    if (entry.shows == item::queue_dump) {
        line.add(" -d -q %d", entry.kshow_queue);
    } else {
        line.add_text(" -r 0");
    }
    return line.run() == 0 ? 0 : 1; // a line that does not fit is never run
}

const char *peak_queue_name(uint16_t queue) {
    switch (queue) {
    case KIV_WM_QUEUE_RECV:
        return "recv_q";
    case KIV_WM_QUEUE_PERS:
        return "pers_q";
    case KIV_WM_QUEUE_NPER:
        return "nper_q";
    case KIV_WM_QUEUE_LOG:
        return "log_q ";
    case KIV_WM_QUEUE_SYNC:
        return "sync_q";
    default:
        return "unknown";
    }
}

struct peak_summary {
    uint32_t max = 0;
    uint32_t min = UINT32_MAX;
    uint64_t sum = 0;
    uint32_t lines = 0;

    void add(uint32_t bytes) {
        max = bytes > max ? bytes : max;
        min = bytes < min ? bytes : min;
        sum += bytes;
        ++lines;
    }
    uint32_t shown_min() const { return lines == 0 ? 0 : min; }
    uint32_t average() const { return lines == 0 ? 0 : static_cast<uint32_t>(sum / lines); }
};

// The queue table is one text item: the table, the peaks and their summary are
// formatted one after another into its buffer, and whatever passes its end is lost.
// Cutting the whole gives what cutting the peaks at their own 4096 bytes and then the
// item would: the table before them is never empty.
using table_text = bounded_text<item_size, cut_mode::keep_head>;

// The record holds 50 entries; a larger count from the service is not read past them.
int peaks_to_examine(int32_t max_peak_count) {
    if (max_peak_count <= 0) {
        return 0;
    }
    return max_peak_count < KIV_WM_PEAK_SLOTS ? max_peak_count : KIV_WM_PEAK_SLOTS;
}

void append_peaks(table_text &out, const kiv_sap_wm_info &wm, const local_zone &zone) {
    out.append("\nMost Recent Peaks:\nQueue    total_queues_bytes          TimeStamp\n");
    peak_summary summary;
    int32_t max_peak_count = wm.max_peak_count;
    for (int i = 0; i < peaks_to_examine(max_peak_count); ++i) {
        const kiv_wm_peak &peak = wm.peaks[i];
        if (peak.time.sec == 0) {
            continue;
        }
        timestamp_text when;
        if (kiv_timestamp_format(when, peak.time, zone) <= 0) {
            continue;
        }
        uint32_t bytes = peak.total_bytes;
        out.append("%s            %9u          %-25s\n", peak_queue_name(peak.queue),
                   static_cast<unsigned>(bytes), when);
        summary.add(bytes);
    }
    out.append("\nmax_total_queues_bytes = %u\nmin_total_queues_bytes = %u\n"
               "average                = %u\n"
               "threshold(%d%% %d bytes) interval(%d sec) max peak count(%d)\n",
               static_cast<unsigned>(summary.max), static_cast<unsigned>(summary.shown_min()),
               static_cast<unsigned>(summary.average()), static_cast<int>(wm.threshold_pct),
               static_cast<int>(wm.threshold_bytes), static_cast<int>(wm.interval_s),
               static_cast<int>(max_peak_count));
}

void format_time_unless_unset(timestamp_text &out, const kiv_timestamp &stamp,
                              const local_zone &zone) {
    out[0] = '\0';
    if (stamp.sec != 0) {
        kiv_timestamp_format(out, stamp, zone);
    }
}

void print_queue_lengths(const kiv_sap_info &info) {
    print_item("Queue Length\nrecv_q: %d\nnper_q: %d\npers_q: %d\nlog_q : %d\nsync_q: %d\n",
               static_cast<int>(info.q_len[recv_slot]), static_cast<int>(info.q_len[nper_slot]),
               static_cast<int>(info.q_len[pers_slot]), static_cast<int>(info.q_len[log_slot]),
               static_cast<int>(info.q_len[sync_slot]));
}

// The current and peak values of each queue, with the times of recv_q and sync_q.
void append_queue_values(table_text &out, const sap_target &target, const kiv_sap_info &info,
                         const char *recv_time, const char *sync_time) {
    auto len = [&](int slot) { return static_cast<int>(info.q_len[slot]); };
    auto bytes = [&](int slot) { return static_cast<int>(info.q_bytes[slot]); };
    auto peak_len = [&](int slot) { return static_cast<int>(info.peak_len[slot]); };
    auto peak_bytes = [&](int slot) { return static_cast<int>(info.peak_bytes[slot]); };
    out.append("VDC(%d)\nQueue    Current len/bytes        Peak len/bytes     TimeStamp\n"
               "recv_q:    %9d/%-9d   %9d/%-9d %-25s\n"
               "nper_q:    %9d/%-9d   %9d/%-9d\n"
               "pers_q:    %9d/%-9d   %9d/%-9d\n"
               "log_q :    %9d/%-9d   %9d/%-9d\n"
               "sync_q:    %9d/%-9d   %9d/%-9d %-25s\n",
               target.vnode + 1, len(recv_slot), bytes(recv_slot), peak_len(recv_slot),
               peak_bytes(recv_slot), recv_time, len(nper_slot), bytes(nper_slot),
               peak_len(nper_slot), peak_bytes(nper_slot), len(pers_slot), bytes(pers_slot),
               peak_len(pers_slot), peak_bytes(pers_slot), len(log_slot), bytes(log_slot),
               peak_len(log_slot), peak_bytes(log_slot), len(sync_slot), bytes(sync_slot),
               peak_len(sync_slot), peak_bytes(sync_slot), sync_time);
}

// 0, or 1 when the watermark query failed: its line comes first, then the table with
// blank times and no peaks.
int print_queue_table(const sap_target &target, const kiv_sap_info &info) {
    kiv_sap_wm_info wm;
    std::memset(&wm, 0, sizeof wm);
    wm.sap = target.sap;
    wm.node = target.node;
    wm.vnode = target.vnode;
    table_text item;
    int status = 0;
    if (kiv_sap_info_get_wm(target.handle, &wm) < 0) {
        status = 1;
        std::printf("kiv_cli_print_sap_info3: errno %d fetching wm information for "
                    "(node,vnode,sap) = (%d,%d,%d)\n",
                    errno, static_cast<int>(target.node), target.vnode,
                    static_cast<int>(target.sap));
        append_queue_values(item, target, info, "", ""); // blank times, no peaks
    } else {
        const local_zone zone;
        timestamp_text recv_time;
        timestamp_text sync_time;
        format_time_unless_unset(recv_time, wm.recv_q_time, zone);
        format_time_unless_unset(sync_time, wm.sync_q_time, zone);
        append_queue_values(item, target, info, recv_time, sync_time);
        append_peaks(item, wm, zone);
    }
    item.append("\n");
    std::fputs(item.c_str(), stdout);
    return status;
}

// Prints the item of one report token. 0 when it was printed; the
// negative query result when the record could not be fetched; 1 when kshow could not
// make its dump, or when the queue table's watermark query failed.
int kiv_cli_print_sap_info3(int handle, uint32_t node, uint8_t vnode, uint32_t sap,
                            const report_item &entry) {
    const sap_target target{handle, node, vnode, sap};
    kiv_sap_info info;
    std::memset(&info, 0, sizeof info);
    info.sap = sap;
    info.node = node;
    info.vnode = vnode;
    int result = kiv_sap_info_get_for_sap(handle, &info);
    if (result < 0) {
        int error = errno;
        if (error == EINVAL) {
            std::printf("Invalid input(errno %d): SAP %d may not be bound to (node,vnode) = "
                        "(%d,%d)\n",
                        EINVAL, static_cast<int>(sap), static_cast<int>(node), vnode);
        } else {
            std::printf("kiv_cli_print_sap_info3: errno %d fetching information for "
                        "(node,vnode,sap) = (%d,%d,%d)\n",
                        error, static_cast<int>(node), vnode, static_cast<int>(sap));
        }
        return result;
    }

    switch (entry.shows) {
    case item::uuid:
        print_item("%d\n", static_cast<int>(info.uuid));
        break;
    case item::pid:
        print_item("%d\n", static_cast<int>(info.pid));
        break;
    case item::description:
        print_item("%.*s\n", description_length(info), info.description);
        break;
    case item::rebind_count:
        print_item("%d\n", static_cast<int>(info.rebind_count));
        break;
    case item::kind_line:
        print_kind_line(target, info);
        break;
    case item::counters:
        print_counters(info);
        break;
    case item::queue_dump:
    case item::kshow_reset:
        return run_kshow(target, entry);
    case item::queue_table:
        if (info.peak_len[recv_slot] == -1) {
            print_queue_lengths(info); // no peak data in the record
            break;
        }
        return print_queue_table(target, info);
    }
    return 0;
}

bool command_runs_kshow(const cli_cmd_ctx *ctx) {
    scan_outcome scan =
        scan_tokens(ctx, report_tokens, [](const report_item &entry, const cli_token *, int) {
            return runs_kshow(&entry) ? scan_step::stop : scan_step::next;
        });
    return scan.stopped();
}

// The VDC counts from 1; its vnode is the low byte of one less, worked out without a
// signed overflow for the lowest VDC (0 and INT32_MIN both give 255).
uint8_t vnode_of_vdc(int vdc) {
    return static_cast<uint8_t>(static_cast<uint32_t>(vdc) - 1u);
}

bool local_node_is_line_card(int handle) {
    return (kiv_my_addr_get(handle) & local_kind_mask) == local_kind_line_card;
}

} // namespace
} // namespace kiv::queues

using namespace kiv::queues;

KIV_EXPORT int kiv_cli_show_sap(cli_cmd_ctx *ctx) {
    // Only the kshow items reach the file system, so only they need a usable root.
    if (command_runs_kshow(ctx) && !kiv::frame::root_usable()) {
        return 1;
    }
    uint32_t sap = 0;
    bool sap_given = kiv::frame::token_number(kiv::frame::token_at(ctx, sap_token_index), sap);
    kiv::frame::node_choice node = kiv::frame::node_from_tokens(ctx);
    if (!sap_given) {
        std::puts("No SAP number given");
        return 1;
    }
    if (sap == 0) {
        std::puts("Not implemented");
        return 1; // no report was made
    }

    kiv::platform::kiv_handle handle = command_handle(ctx);
    if (!handle.ok()) {
        return 1; // the bind failure line said why; a query without a handle only fails
    }
    if (node.sel == KIV_NODE_SUP && local_node_is_line_card(handle.get())) {
        // The device's own words, kept as they are.
        std::puts("Current node is linecard, to show saps on linecard, run\n"
                  "\tshow system internal kiv lc sap ...");
        return 1;
    }
    uint8_t vnode = node.vnode;
    if (!node.name_typed && node.sel != KIV_NODE_LC) {
        vnode = vnode_of_vdc(kiv_get_q_vdc(handle.get()));
    }
    int status = 0; // 1 when an item that the command asked for failed; the rest still print
    kiv::frame::scan_tokens(
        ctx, report_tokens, [&](const report_item &entry, const cli_token *, int) {
            if (kiv_cli_print_sap_info3(handle.get(), node.sel, vnode, sap, entry) != 0) {
                status = 1;
            }
            return kiv::frame::scan_step::next;
        });
    return status;
}
