// SPDX-License-Identifier: Apache-2.0
// The handlers on the tests' fake platform: the client library is the tests' fake and
// program starts are recorded instead of run. Each case's floor is the work that the
// same result needs at the least: the same system calls and client-library calls, and
// the same text written once. A text that a handler formats from values is formatted
// in the floor from the same values with the same formats, into one buffer. A floor
// whose result holds a path under the system root reads the root too (read_root), once,
// as this build must on every call.
#include "support/bench_case.h"
#include "support/floors.h"
#include "support/recorded_starts.h"

#include "platform/runner.h"
#include "support/context.h"
#include "support/fake_libkiv.h"
#include "support/record_bytes.h"
#include "support/temp_root.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kiv_bench {
namespace {

using kiv_test::fake;
using kiv_test::temp_root;
using kiv_test::test_ctx;
using handler_fn = int (*)(cli_cmd_ctx *);

// A statistics file of typical size: a few dozen counter lines.
std::string counters_text() {
    std::string text;
    for (int i = 0; i < 24; ++i) {
        text += "counter_" + std::to_string(i) + ": " + std::to_string(1000003 * i) + "\n";
    }
    return text;
}

// A handler call as a host makes it, with its output pushed out in one write. Only what
// the call left pending is flushed: a flush of an empty stream (after a handler that
// printed nothing, or that flushed before it started a program) is the host's own cost,
// a lock taken and given back, which no floor pays.
int call_flushed(handler_fn handler, test_ctx &ctx) {
    int status = handler(ctx.get());
    if (__fpending(stdout) != 0) {
        std::fflush(stdout);
    }
    fake().calls.clear(); // the fake records every call; keep it from growing
    return status;
}

// A floor that gives another text than its case would say nothing about the case.
void expect_floor_output(const std::string &name, const std::string &expected, const step &floor) {
    if (output_of([&floor] {
            floor();
            return 0;
        }) != expected) {
        std::fprintf(stderr, "%s: the floor's output differs from the case's\n", name.c_str());
        std::abort();
    }
}

struct handler_fixture {
    temp_root root;
    test_ctx ctx;
    std::string text; // what the floor writes or runs
    std::string host_path;
};

// ---- statistics tree displays

struct display_case {
    const char *name;
    handler_fn handler;
    const char *file; // where a "sup" command finds it
    std::vector<uint32_t> tokens;
    bool full_path = false;   // opened as it stands: no existence test, so no stat
    const char *leading = ""; // printed before the file
};

const display_case display_cases[] = {
    {"memory", kiv_cli_show_memory, "mem/stats", {KIV_TOK_SUP}, true},
    {"memory buddy",
     kiv_cli_show_memory_buddy,
     "mem/buddy",
     {KIV_TOK_SUP},
     true,
     "path = /proc/orvo/sw/kiv\n"},
    {"buffers", kiv_cli_show_buffers, "buffers", {KIV_TOK_SUP}},
    {"trace", kiv_cli_show_trace, "sup/conf/trace", {KIV_TOK_SUP}},
    {"history", kiv_cli_show_history, "sup/state/history", {KIV_TOK_SUP}},
    {"gsync state", kiv_cli_show_gsync_state, "sup/sync/gsync_state", {KIV_TOK_SUP}},
    {"standby stats", kiv_cli_show_standby_stats, "sup/sync/standby_stats", {KIV_TOK_SUP}},
    {"active stats", kiv_cli_show_active_stats, "sup/sync/active_stats", {KIV_TOK_SUP}},
    {"sync mode", kiv_cli_show_sync_mode, "sup/sync/sync_mode", {KIV_TOK_SUP}},
    {"sequence numbers", kiv_cli_show_sequence_numbers, "sup/sync/seq_no", {KIV_TOK_SUP}},
    {"state current",
     kiv_cli_show_state,
     "sup/state/current",
     {KIV_TOK_SUP, KIV_TOK_STATE_CURRENT}},
    {"basket content",
     kiv_cli_show_basket,
     "sup/sync/basket/content",
     {KIV_TOK_SUP, KIV_TOK_BASKET_CONTENT}},
};

void add_display_cases() {
    for (const display_case &display : display_cases) {
        add_case(std::string("tree display: ") + display.name, [&display] {
            auto f = keep<handler_fixture>();
            f->root.write_tree(display.file, counters_text());
            f->host_path = f->root.host(temp_root::tree(display.file));
            for (uint32_t token : display.tokens) {
                f->ctx.keyword(token);
            }
            return prepared_case{[f, &display] { call_flushed(display.handler, f->ctx); },
                                 [f, &display] {
                                     if (display.full_path) {
                                         read_write(f->host_path.c_str(), display.leading);
                                     } else {
                                         stat_read_write(f->host_path.c_str());
                                     }
                                 },
                                 f};
        });
    }
}

// ---- tunables

void add_conf_print_case() {
    add_case("labelled conf print", [] {
        auto f = keep<handler_fixture>();
        f->root.write_tree("sup/conf/qlimit", "1\n");
        std::string path = f->root.host(temp_root::tree("sup/conf/qlimit"));
        f->host_path = path;
        f->text = "echo \"qlimit: \";/bin/cat " + path;
        return prepared_case{[] {
                                 kiv_cli_print_proc_entry(1, "qlimit", "qlimit");
                                 std::fflush(stdout);
                             },
                             [f] {
                                 read_root();
                                 struct stat st {};
                                 ::stat(f->host_path.c_str(), &st);
                                 format_and_run(f->text);
                             },
                             f};
    });
}

// ---- SAP report

constexpr std::size_t sap_info_size = 228;
constexpr std::size_t wm_info_size = 1157;
constexpr std::size_t first_peak = 57;
constexpr std::size_t peak_size = 22;
constexpr int max_peaks = 50;

std::vector<uint8_t> sap_info_bytes() {
    std::vector<uint8_t> b(sap_info_size, 0);
    kiv_test::put<uint32_t>(b, 0, 7);
    kiv_test::put<uint32_t>(b, 4, 4);
    kiv_test::put<int32_t>(b, 11, 1111);
    std::memcpy(b.data() + 15, "bench-sap", 9);
    kiv_test::put<int32_t>(b, 56, 5656);
    for (int q = 0; q < 5; ++q) {
        kiv_test::put<int32_t>(b, 60 + 4 * q, 600 + q);
        kiv_test::put<int32_t>(b, 80 + 4 * q, 800 + q);
        kiv_test::put<int32_t>(b, 104 + 4 * q, 1040 + q);
        kiv_test::put<int32_t>(b, 124 + 4 * q, 1240 + q);
    }
    kiv_test::put<int64_t>(b, 168, 168000000000);
    kiv_test::put<int64_t>(b, 176, 176000000000);
    kiv_test::put<int32_t>(b, 188, 188);
    return b;
}

// A watermark record with every peak slot filled, a second apart, across the queues.
std::vector<uint8_t> full_wm_bytes() {
    std::vector<uint8_t> b(wm_info_size, 0);
    kiv_test::put<int64_t>(b, 9, 1700000000);
    kiv_test::put<int64_t>(b, 17, 123456);
    kiv_test::put<int64_t>(b, 25, 1700000061);
    kiv_test::put<int64_t>(b, 33, 42000);
    kiv_test::put<int32_t>(b, 41, 70);
    kiv_test::put<int32_t>(b, 45, 60);
    kiv_test::put<int32_t>(b, 49, max_peaks);
    kiv_test::put<int32_t>(b, 53, max_peaks);
    for (int i = 0; i < max_peaks; ++i) {
        std::size_t at = first_peak + peak_size * static_cast<std::size_t>(i);
        kiv_test::put<int64_t>(b, at, 1700000100 + i);
        kiv_test::put<int64_t>(b, at + 8, 1000 * i);
        kiv_test::put<uint32_t>(b, at + 16, 4096u * static_cast<uint32_t>(i + 1));
        kiv_test::put<uint16_t>(b, at + 20, static_cast<uint16_t>(1 + i % 5));
    }
    return b;
}

void answer_sap_records() {
    fake().on_sap_info_get_for_sap = [info = sap_info_bytes()](int, kiv_sap_info *record) {
        kiv_test::fill_bytes(record, info);
        return 0;
    };
    fake().on_sap_info_get_wm = [wm = full_wm_bytes()](int, kiv_sap_wm_info *record) {
        kiv_test::fill_bytes(record, wm);
        return 0;
    };
}

struct report_case {
    const char *name;
    std::vector<uint32_t> tokens;
};

const report_case report_cases[] = {
    {"SAP report: one item", {KIV_TOK_SAP_UUID}},
    {"SAP report: every report token",
     {KIV_TOK_SAP_UUID, KIV_TOK_SAP_PID, KIV_TOK_SAP_DESCRIPTION, KIV_TOK_SAP_REBIND_COUNT,
      KIV_TOK_SAP_KIND, KIV_TOK_SAP_COUNTERS, KIV_TOK_SAP_RECV_Q, KIV_TOK_SAP_LOG_Q,
      KIV_TOK_SAP_PERS_Q, KIV_TOK_SAP_NPER_Q, KIV_TOK_SAP_RAW, KIV_TOK_SAP_QUEUES}},
    {"SAP report: queue table, 50 peaks", {KIV_TOK_SAP_QUEUES}},
};

// The report's floor is the least work that gives the report's result:
// - the client-library calls that the result is made of, as the report makes them: the
//   bind, the node's address, the VDC, one information query per report token, the
//   watermark query for the queue table, the unbind;
// - the root read once, when a kshow line holds the program's path under it; each kshow
//   line formatted with its format and values and handed to the shell;
// - each text item formatted with the report's own format and values into one buffer,
//   and one write of that buffer. A time is converted to local calendar time with
//   localtime_r after one tzset per report, and its text is made as the report's
//   format says: strftime, then snprintf for the milliseconds.
struct report_floor {
    std::vector<uint32_t> tokens;
    uint32_t node = 0;
    uint8_t vnode = 0;
    std::string kshow; // the program as the shell finds it
    floor_text out;
    bool root_read = false;

    void run() {
        root_read = false;
        int handle = kiv_bind(2, -1, nullptr, "LIB_SYSMGR_CLI");
        kiv_my_addr_get(handle);
        kiv_get_q_vdc(handle);
        for (uint32_t token : tokens) {
            kiv_sap_info info{};
            info.sap = 7;
            info.node = node;
            info.vnode = vnode;
            kiv_sap_info_get_for_sap(handle, &info);
            add_item(handle, token, info);
        }
        kiv_unbind(handle, 0);
        fake().calls.clear();
        out.write_out();
    }

  private:
    void add_item(int handle, uint32_t token, const kiv_sap_info &info) {
        switch (token) {
        case KIV_TOK_SAP_UUID:
            out.add("%d\n", static_cast<int>(info.uuid));
            break;
        case KIV_TOK_SAP_PID:
            out.add("%d\n", static_cast<int>(info.pid));
            break;
        case KIV_TOK_SAP_DESCRIPTION:
            out.add("%.*s\n", static_cast<int>(strnlen(info.description, sizeof info.description)),
                    info.description);
            break;
        case KIV_TOK_SAP_REBIND_COUNT:
            out.add("%d\n", static_cast<int>(info.rebind_count));
            break;
        case KIV_TOK_SAP_KIND:
            out.add("sap %d is a regular sap\n", static_cast<int>(info.sap));
            break;
        case KIV_TOK_SAP_COUNTERS:
            add_counters(info);
            break;
        case KIV_TOK_SAP_RECV_Q:
            run_kshow(" -d -q %d", 1);
            break;
        case KIV_TOK_SAP_LOG_Q:
            run_kshow(" -d -q %d", 4);
            break;
        case KIV_TOK_SAP_PERS_Q:
            run_kshow(" -d -q %d", 2);
            break;
        case KIV_TOK_SAP_NPER_Q:
            run_kshow(" -d -q %d", 3);
            break;
        case KIV_TOK_SAP_RAW:
            run_kshow(" -r %d", 0);
            break;
        case KIV_TOK_SAP_QUEUES:
            add_queue_table(handle, info);
            break;
        default:
            break;
        }
    }

    // The bench's record keeps no limits and awaits no response.
    void add_counters(const kiv_sap_info &info) {
        out.add("msg  tx: %lld\nbyte tx: %lld\nmsg  rx: %lld\nbyte rx: %lld\n\n"
                "opc sent to myself: %d\n"
                "max_q_size q_len limit (soft q limit): %s\n"
                "max_q_size q_bytes limit (soft q limit): %s\n"
                "max_q_size ever reached: %u\n"
                "max_fast_q_size (hard q limit): %s\n"
                "rebind count: %d\n"
                "Waiting for response: %s\n"
                "buf in transit: %u\n"
                "bytes in transit: %u\n",
                static_cast<long long>(info.msgs_tx), static_cast<long long>(info.bytes_tx),
                static_cast<long long>(info.msgs_rx), static_cast<long long>(info.bytes_rx),
                static_cast<int>(info.opc_sent_to_self), "Unbounded", "Unbounded",
                static_cast<unsigned>(info.max_q_size), "Unbounded",
                static_cast<int>(info.rebind_count), "none",
                static_cast<unsigned>(info.bufs_in_transit),
                static_cast<unsigned>(info.bytes_in_transit));
    }

    // The kshow lines hold the program's path under the root: the root is read once.
    void run_kshow(const char *tail, int value) {
        if (!root_read) {
            read_root();
            root_read = true;
        }
        char line[256];
        int n = std::snprintf(line, sizeof line, "%s -N %d -V %d -s %d", kshow.c_str(),
                              static_cast<int>(node), vnode, 7);
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), tail, value);
        std::system(line);
    }

    // One snprintf of the calendar fields ("%d-%02d-%02d ...") would give the same text
    // but takes half as many instructions again as these two with glibc.
    static void format_time(char (&text)[60], const kiv_timestamp &stamp) {
        std::time_t seconds = static_cast<std::time_t>(stamp.sec);
        long long millis = static_cast<long long>(stamp.usec) / 1000;
        std::tm local{};
        localtime_r(&seconds, &local);
        char calendar[40];
        std::strftime(calendar, sizeof calendar, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(text, sizeof text, "%s.%03lld", calendar, millis);
    }

    void add_queue_table(int handle, const kiv_sap_info &info) {
        kiv_sap_wm_info wm{};
        wm.sap = 7;
        wm.node = node;
        wm.vnode = vnode;
        kiv_sap_info_get_wm(handle, &wm);
        tzset();
        char recv_time[60];
        char sync_time[60];
        format_time(recv_time, wm.recv_q_time);
        format_time(sync_time, wm.sync_q_time);
        auto q = [&](int slot) {
            return std::array<int, 4>{info.q_len[slot], info.q_bytes[slot], info.peak_len[slot],
                                      info.peak_bytes[slot]};
        };
        std::array<int, 4> recv = q(0), nper = q(3), pers = q(2), log = q(1), sync = q(4);
        out.add("VDC(%d)\nQueue    Current len/bytes        Peak len/bytes     TimeStamp\n"
                "recv_q:    %9d/%-9d   %9d/%-9d %-25s\n"
                "nper_q:    %9d/%-9d   %9d/%-9d\n"
                "pers_q:    %9d/%-9d   %9d/%-9d\n"
                "log_q :    %9d/%-9d   %9d/%-9d\n"
                "sync_q:    %9d/%-9d   %9d/%-9d %-25s\n",
                vnode + 1, recv[0], recv[1], recv[2], recv[3], recv_time, nper[0], nper[1], nper[2],
                nper[3], pers[0], pers[1], pers[2], pers[3], log[0], log[1], log[2], log[3],
                sync[0], sync[1], sync[2], sync[3], sync_time);
        add_peaks(wm);
        out.add("\n");
    }

    // Every peak slot of the bench's record is filled; the queue names are the report's.
    void add_peaks(const kiv_sap_wm_info &wm) {
        static constexpr const char *queue_names[] = {"unknown", "recv_q", "pers_q",
                                                      "nper_q",  "log_q ", "sync_q"};
        out.add("\nMost Recent Peaks:\nQueue    total_queues_bytes          TimeStamp\n");
        uint32_t max = 0;
        uint32_t min = UINT32_MAX;
        uint64_t sum = 0;
        for (const kiv_wm_peak &peak : wm.peaks) {
            char when[60];
            format_time(when, peak.time);
            uint32_t bytes = peak.total_bytes;
            out.add("%s            %9u          %-25s\n", queue_names[peak.queue], bytes, when);
            max = bytes > max ? bytes : max;
            min = bytes < min ? bytes : min;
            sum += bytes;
        }
        out.add("\nmax_total_queues_bytes = %u\nmin_total_queues_bytes = %u\n"
                "average                = %u\n"
                "threshold(%d%% %d bytes) interval(%d sec) max peak count(%d)\n",
                max, min, static_cast<unsigned>(sum / KIV_WM_PEAK_SLOTS),
                static_cast<int>(wm.threshold_pct), static_cast<int>(wm.threshold_bytes),
                static_cast<int>(wm.interval_s), static_cast<int>(wm.max_peak_count));
    }
};

struct report_fixture : handler_fixture {
    report_floor floor;
};

void add_report_cases() {
    for (const report_case &report : report_cases) {
        add_case(report.name, [&report] {
            kiv_test::reset_fake();
            answer_sap_records();
            auto f = keep<report_fixture>();
            f->ctx.keyword(1).number(41, 7);
            for (uint32_t token : report.tokens) {
                f->ctx.keyword(token);
            }
            f->text = output_of([f] { return kiv_cli_show_sap(f->ctx.get()); });
            // The node and vnode that the report's query carried.
            const kiv_test::kiv_call query = fake().calls_of("kiv_sap_info_get_for_sap").at(0);
            f->floor.node = kiv_test::get<uint32_t>(query.bytes, 4);
            f->floor.vnode = query.bytes.at(10);
            f->floor.tokens = report.tokens;
            f->floor.kshow = f->root.host("/orvo/bin/kshow");
            fake().calls.clear();
            step floor = [f] { f->floor.run(); };
            expect_floor_output(report.name, f->text, floor);
            return prepared_case{[f] { call_flushed(kiv_cli_show_sap, f->ctx); }, floor, f};
        });
    }
}

// ---- watermarks and timers

// The displays' floors: the bind, the query with the display's request (the SAP and its
// node, the rest zero; the timer record's words not given), the unbind, and the line
// formatted with the display's format and the record's values into one buffer, one write.
void watermark_display_floor(floor_text &out) {
    int handle = kiv_bind(2, -1, nullptr, "LIB_SYSMGR_CLI");
    kiv_sap_wm_info wm{};
    wm.sap = 20;
    kiv_sap_info_get_wm(handle, &wm);
    kiv_unbind(handle, 0);
    fake().calls.clear();
    out.add("threshold(%d%% %d bytes) interval(%d sec) max peak count(%d)\n",
            static_cast<int>(wm.threshold_pct), static_cast<int>(wm.threshold_bytes),
            static_cast<int>(wm.interval_s), static_cast<int>(wm.max_peak_count));
    out.write_out();
}

void timer_display_floor(floor_text &out) {
    kiv_timer_rec rec{0, -1, -1};
    kiv_timer_info(KIV_TIMER_READ, &rec);
    fake().calls.clear();
    out.add("default timeout(%d sec) max_timer(%d)\n", static_cast<int>(rec.default_timeout_s),
            static_cast<int>(rec.max_timer));
    out.write_out();
}

struct floor_fixture : handler_fixture {
    floor_text out;
};

void add_watermark_timer_cases() {
    add_case("watermark settings", [] {
        kiv_test::reset_fake();
        auto f = keep<handler_fixture>();
        f->ctx.number(41, 20).number(165, 70).number(164, 30);
        return prepared_case{[f] { call_flushed(kiv_cli_watermark_func, f->ctx); },
                             [] {
                                 kiv_sap_info_set_wm(0, 0, 20, 70, 30, -1);
                                 fake().calls.clear();
                             },
                             f};
    });
    add_case("watermark display", [] {
        kiv_test::reset_fake();
        answer_sap_records();
        auto f = keep<floor_fixture>();
        f->ctx.number(41, 20);
        f->text = output_of([f] { return kiv_cli_watermark_func(f->ctx.get()); });
        step floor = [f] { watermark_display_floor(f->out); };
        expect_floor_output("watermark display", f->text, floor);
        return prepared_case{[f] { call_flushed(kiv_cli_watermark_func, f->ctx); }, floor, f};
    });
    add_case("timer display", [] {
        kiv_test::reset_fake();
        auto f = keep<floor_fixture>();
        f->text = output_of([f] { return kiv_cli_timer_func(f->ctx.get()); });
        step floor = [f] { timer_display_floor(f->out); };
        expect_floor_output("timer display", f->text, floor);
        return prepared_case{[f] { call_flushed(kiv_cli_timer_func, f->ctx); }, floor, f};
    });
}

// ---- trace control

void add_trace_cases() {
    add_case("trace mask update", [] {
        auto f = keep<handler_fixture>();
        f->root.write_tree("sup/conf/trace", "0x00000201");
        f->host_path = f->root.host(temp_root::tree("sup/conf/trace"));
        f->text = "echo -n 0x00000281 > " + f->host_path;
        f->ctx.keyword(46);
        return prepared_case{[f] { call_flushed(kiv_cli_debug, f->ctx); },
                             [f] {
                                 stat_and_read(f->host_path.c_str());
                                 format_and_run(f->text);
                             },
                             f};
    });
}

// ---- listings

// The registry listing's floor: the node's logical number and the query, made with the
// listing's request: its 64 KiB text buffer, filled with zero bytes before the query as
// the listing's must be (where the answer leaves no terminator the zeros end the text),
// from static memory where the listing takes a heap block; then the text and its newline
// formatted into one buffer, one write.
void registry_listing_floor(floor_text &out) {
    static char text[65536];
    std::memset(text, 0, sizeof text);
    kiv_app_registry_req req{};
    req.lnode = kiv_ext_lnode_vnode_to_lnode(0, 0);
    req.buf = text;
    req.buf_len = sizeof text;
    kiv_get_app_registry(&req);
    fake().calls.clear();
    out.add("%s\n", text);
    out.write_out();
}

void add_listing_cases() {
    add_case("listing: SAPs through kshow", [] {
        auto f = keep<handler_fixture>();
        f->ctx.keyword(22);
        f->text = f->root.host("/orvo/bin/kshow") + " -N 1 -V 0 -p";
        return prepared_case{[f] { call_flushed(kiv_cli_show_saps, f->ctx); },
                             [f] {
                                 read_root();
                                 format_and_write("sup\tsap\tpid\tdesc\n");
                                 format_and_run(f->text);
                             },
                             f};
    });
    add_case("listing: opcode registry, 4 KiB", [] {
        kiv_test::reset_fake();
        auto f = keep<floor_fixture>();
        f->host_path = std::string(4095, 'r'); // what the client library answers
        fake().on_get_app_registry = [f](kiv_app_registry_req *req) {
            std::memcpy(req->buf, f->host_path.c_str(), f->host_path.size() + 1);
            return 0;
        };
        f->text = output_of([f] { return kiv_cli_show_opc_reg(f->ctx.get()); });
        step floor = [f] { registry_listing_floor(f->out); };
        expect_floor_output("opcode registry", f->text, floor);
        return prepared_case{[f] { call_flushed(kiv_cli_show_opc_reg, f->ctx); }, floor, f};
    });
}

// ---- tunables

void add_tunable_cases() {
    add_case("tunable write", [] {
        auto f = keep<handler_fixture>();
        f->root.write_tree("sup/conf/l_watermark", "60\n");
        f->host_path = f->root.host(temp_root::tree("sup/conf/l_watermark"));
        f->text = "echo 70 > " + f->host_path + "\n";
        return prepared_case{[] { kiv_cli_set_value(1, "l_watermark", 70); },
                             [f] {
                                 read_root();
                                 struct stat st {};
                                 ::stat(f->host_path.c_str(), &st);
                                 format_and_run(f->text);
                             },
                             f};
    });
}

// ---- trace display

void add_trace_display_case() {
    add_case("trace categories display", [] {
        auto f = keep<handler_fixture>();
        f->root.write_tree("sup/conf/trace", "0x000013E2");
        f->host_path = f->root.host(temp_root::tree("sup/conf/trace"));
        f->text = output_of([f] { return kiv_cli_show_debug(f->ctx.get()); });
        return prepared_case{[f] { call_flushed(kiv_cli_show_debug, f->ctx); },
                             [f] {
                                 stat_and_read(f->host_path.c_str());
                                 format_and_write(f->text);
                             },
                             f};
    });
}

// ---- buffer controls and the buffer print

void add_buffer_cases() {
    add_case("buffer leak-age change", [] {
        kiv_test::reset_fake();
        auto f = keep<handler_fixture>();
        f->ctx.number(90, 30).number(91, 600);
        f->text = output_of([f] { return kiv_cli_buf_leak_age_change(f->ctx.get()); });
        return prepared_case{[f] { call_flushed(kiv_cli_buf_leak_age_change, f->ctx); },
                             [f] {
                                 int handle = kiv_bind(0, 0, nullptr, "bench");
                                 kiv_buffer_leak_age_threshold_change(handle, 30, 600);
                                 kiv_unbind(handle, 0);
                                 fake().calls.clear();
                                 format_and_write(f->text);
                             },
                             f};
    });
    add_case("buffer print", [] {
        kiv_test::reset_fake();
        auto f = keep<handler_fixture>();
        f->ctx.number(70, 100).number(71, 200);
        f->text = output_of([f] { return kiv_cli_print_buffer(f->ctx.get()); });
        return prepared_case{[f] { call_flushed(kiv_cli_print_buffer, f->ctx); },
                             [f] {
                                 int handle = kiv_bind(0, 0, nullptr, "bench");
                                 kiv_shared_pool_size();
                                 auto *pool = static_cast<char *>(kiv_shared_pool_get());
                                 kiv_print_buffer(pool + 100, 200);
                                 kiv_unbind(handle, 0);
                                 fake().calls.clear();
                                 format_and_write(f->text);
                             },
                             f};
    });
}

// ---- filter scripts

// create, write, rename: the least that puts a whole new script in place.
void place_script(const std::string &path, const std::string &text) {
    std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, text.data(), text.size()) < 0) {
        std::abort();
    }
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
}

struct script_case {
    const char *name;
    handler_fn handler;
    const char *script; // its device path
    std::function<void(test_ctx &)> tokens;
};

const script_case script_cases[] = {
    {"filter script: transaction filter", kiv_dbg_trx_id_handler, "/tmp/trx_id_fil",
     [](test_ctx &c) { c.number(92, 7); }},
    {"filter script: send failure", kiv_send_failure_handler, "/tmp/kiv_send_fail_fil",
     [](test_ctx &c) { c.number(109, 5).number(111, 100).number(108, 3).keyword(106); }},
    {"filter script: queue limit", kiv_cli_set_qlimit, "/tmp/kiv_set_qlimt_fil",
     [](test_ctx &c) { c.text(49, "lc").number(41, 3); }},
};

void add_script_cases() {
    for (const script_case &script : script_cases) {
        add_case(script.name, [&script] {
            auto f = keep<handler_fixture>();
            f->root.make_dir("/tmp");
            script.tokens(f->ctx);
            output_of([f, &script] { return script.handler(f->ctx.get()); });
            f->host_path = f->root.host(script.script);
            f->text = f->root.read(script.script);
            std::string program = f->root.host("/orvo/bin/hookctl");
            return prepared_case{[f, &script] { call_flushed(script.handler, f->ctx); },
                                 [f, program] {
                                     read_root();
                                     place_script(f->host_path, f->text);
                                     const char *argv[] = {program.c_str(), "-f", nullptr};
                                     pid_t pid = 0;
                                     posix_spawn(&pid, argv[0], nullptr, nullptr,
                                                 const_cast<char **>(argv), nullptr);
                                 },
                                 f};
        });
    }
}

// ---- kping

// The floor starts the same program the same way, through the runner: what is left is
// the building of its arguments.
void add_kping_cases() {
    add_case("kping argument building", [] {
        auto f = keep<handler_fixture>();
        f->ctx.keyword(132).keyword(133).number(1, 3);
        return prepared_case{[f] { call_flushed(kiv_cli_run_kping, f->ctx); },
                             [] {
                                 char node[16];
                                 std::snprintf(node, sizeof node, "0x%x", 0xffffffffu);
                                 const char *args[] = {"-n", node};
                                 kiv::platform::run_direct("/orvo/bin/kping", args, 2);
                             },
                             f};
    });
}

constexpr int server_entries = 4000;
constexpr int server_chunks = 8;

// One chunk of the kping server's SAP table: its count, its entries, the more flag.
std::vector<uint8_t> table_chunk(int first, int count, bool more) {
    std::vector<uint8_t> b(KPING_REPLY_COUNT_BYTES, 0);
    std::string count_text = std::to_string(count);
    std::memcpy(b.data(), count_text.data(), count_text.size());
    for (int i = 0; i < count; ++i) {
        kping_server_sap_entry entry{};
        entry.lnode = 0x301;
        entry.sap = static_cast<uint32_t>(first + i);
        entry.opt.vers = 1;
        entry.opt.qlen = 1024;
        entry.flags = 3;
        entry.q_hdl = static_cast<uint32_t>(100 + i);
        const auto *bytes = reinterpret_cast<const uint8_t *>(&entry);
        b.insert(b.end(), bytes, bytes + sizeof entry);
    }
    std::vector<uint8_t> flag(KPING_REPLY_MORE_BYTES, 0);
    flag[0] = more ? '1' : '0';
    b.insert(b.end(), flag.begin(), flag.end());
    return b;
}

// The show's floor is the least work that gives its result: the client-library calls of
// the exchange (the bind, the send, the request-reply token, the drop of the request;
// for each chunk the receive, its payload and length, the drop; the unbind) and the
// header and the 4,000 entries formatted with the table's own formats and values into
// one buffer, then one write.
void show_table_floor(floor_text &out) {
    kiv_sap_opt opt = kiv_sap_opt_default;
    int handle = kiv_bind(4, -1, &opt, "kps_ctl");
    kping_server_req req{};
    req.action = KPING_ACTION_SHOW_SAPS;
    kiv_addr server{KPING_SERVER_NODE_DEFAULT, KPING_SERVER_SAP};
    kiv_send_opt send_opt{};
    kiv_msg sent{};
    kiv_send(handle, &server, KPING_SERVER_OPCODE, &req, sizeof req, &sent, 0, &send_opt);
    kiv_recv_opt recv_opt{};
    recv_opt.rr_token = kiv_rr_token_get(&sent);
    kiv_drop(handle, &sent);
    out.add("#kping_server SAPs Status:\n"
            "lnode\tsap\tflags\tq_hdl\tOption{\tvers,\tflags,\tqlen,\tuuid,\tnode,\tbuff_sum}\n");
    for (int c = 0; c < server_chunks; ++c) {
        kiv_msg reply{};
        kiv_recv(handle, &reply, &recv_opt);
        const auto *payload = static_cast<const uint8_t *>(kiv_payload_get(&reply));
        kiv_payload_len_get(&reply);
        for (int i = 0; i < server_entries / server_chunks; ++i) {
            kping_server_sap_entry e;
            std::memcpy(&e,
                        payload + KPING_REPLY_COUNT_BYTES + sizeof e * static_cast<std::size_t>(i),
                        sizeof e);
            out.add("0x%x\t%u\t%u\t%u\t\t%u\t0x%x\t%d\t%u\t0x%x\t%u\n", e.lnode, e.sap, e.flags,
                    e.q_hdl, e.opt.vers, static_cast<unsigned>(e.opt.flags), e.opt.qlen, e.opt.uuid,
                    e.opt.node, e.opt.buff_sum);
        }
        kiv_drop(handle, &reply);
    }
    kiv_unbind(handle, 0);
    fake().calls.clear();
    out.write_out();
}

struct server_fixture : handler_fixture {
    std::vector<kiv_test::queued_reply> replies;
    floor_text out;
    void queue_replies() const { fake().replies.assign(replies.begin(), replies.end()); }
};

void add_kping_server_case() {
    add_case("kping server: show of 4,000 entries in 8 chunks", [] {
        kiv_test::reset_fake();
        auto f = keep<server_fixture>();
        constexpr int per_chunk = server_entries / server_chunks;
        for (int c = 0; c < server_chunks; ++c) {
            kiv_test::queued_reply reply;
            reply.result = 0;
            reply.payload = table_chunk(c * per_chunk, per_chunk, c + 1 < server_chunks);
            f->replies.push_back(reply);
        }
        f->ctx.keyword(131);
        f->queue_replies();
        f->text = output_of([f] { return kiv_cli_run_kping_server(f->ctx.get()); });
        fake().calls.clear();
        step floor = [f] {
            f->queue_replies();
            show_table_floor(f->out);
        };
        expect_floor_output("kping server show", f->text, floor);
        return prepared_case{[f] {
                                 f->queue_replies();
                                 call_flushed(kiv_cli_run_kping_server, f->ctx);
                             },
                             floor, f};
    });
}

} // namespace
} // namespace kiv_bench

int main(int argc, char **argv) {
    ::setenv("TZ", "UTC", 1); // timestamps format the same on every machine
    ::tzset();
    kiv_bench::add_display_cases();
    kiv_bench::add_conf_print_case();
    kiv_bench::add_report_cases();
    kiv_bench::add_watermark_timer_cases();
    kiv_bench::add_trace_cases();
    kiv_bench::add_trace_display_case();
    kiv_bench::add_listing_cases();
    kiv_bench::add_tunable_cases();
    kiv_bench::add_buffer_cases();
    kiv_bench::add_script_cases();
    kiv_bench::add_kping_cases();
    kiv_bench::add_kping_server_case();
    const kiv_bench::heap_probe heap{kiv_bench::start_heap_count, kiv_bench::stop_heap_count};
    return kiv_bench::bench_main(argc, argv, &heap);
}
