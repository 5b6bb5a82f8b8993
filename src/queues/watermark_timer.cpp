// SPDX-License-Identifier: Apache-2.0
// Watermark monitoring (the service-wide switch and one SAP's parameters) and the
// service's timer defaults: shown or set through the client library.
#include "frame/bounded_text.h"
#include "frame/export.h"
#include "frame/node_sel.h"
#include "frame/parse_context.h"
#include "frame/token_table.h"
#include "platform/kiv_client.h"
#include "queues/q_handle.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kiv::queues {
namespace {

using namespace kiv::frame;

constexpr char watermark_tunable[] = "watermark_enable";
constexpr int32_t not_given = -1;

enum class wm_effect {
    sap,
    node_name,
    switch_on,
    switch_off,
    interval,
    threshold,
    max_peaks,
    defaults,
    counted_only,
};

constexpr token_row<wm_effect> wm_tokens[] = {
    {KIV_TOK_SAP, wm_effect::sap},
    {KIV_TOK_NODE_NAME, wm_effect::node_name},
    {KIV_TOK_WM_ENABLE, wm_effect::switch_on},
    {KIV_TOK_WM_DISABLE, wm_effect::switch_off},
    {KIV_TOK_WM_INTERVAL, wm_effect::interval},
    {KIV_TOK_WM_THRESHOLD, wm_effect::threshold},
    {KIV_TOK_WM_MAX_PEAKS, wm_effect::max_peaks},
    {KIV_TOK_WM_DEFAULT, wm_effect::defaults},
    {KIV_TOK_SETTINGS_SHOW, wm_effect::counted_only},
};
static_assert(ids_unique(wm_tokens));
constexpr auto wm_token_index = index_rows<highest_id(wm_tokens) + 1>(wm_tokens);

constexpr int32_t default_threshold_pct = 80;
constexpr int32_t default_interval_s = 60;
constexpr int32_t default_max_peaks = 5;

struct wm_request {
    uint32_t node = 0; // no node name: the client library gets 0, whatever the keywords say
    uint8_t vnode = 0;
    int32_t sap = not_given;
    int32_t threshold_pct = not_given;
    int32_t interval_s = not_given;
    int32_t max_peaks = not_given;
    int recognised = 0;
    bool switch_given = false;
    int32_t switch_value = 0;
    int stop_status = 0; // the command's status when a token ended the scan

    bool parameters_given() const {
        return threshold_pct != not_given || interval_s != not_given || max_peaks != not_given;
    }
};

void print_missing_number(uint32_t token) {
    std::printf("No number given for token %u\n", static_cast<unsigned>(token));
}

bool take_number(const cli_token *tok, int32_t &out) {
    if (token_number(tok, out)) {
        return true;
    }
    print_missing_number(tok == nullptr ? 0 : tok->token_id);
    return false;
}

// Ends the scan with `status`.
scan_step stop_with(wm_request &req, int status) {
    req.stop_status = status;
    return scan_step::stop;
}

// Whether the command ends at a node name token, and with which status: a name
// without text ends it silently with 0, one that names no node after its line with 1.
scan_step take_node_name(const cli_token *tok, wm_request &req) {
    const char *name = token_text(tok);
    if (name == nullptr) {
        return stop_with(req, 0);
    }
    req.node = node_of_name(name, req.vnode);
    return req.node == KIV_NODE_NONE ? stop_with(req, 1) : scan_step::next;
}

scan_step apply_wm_token(const cli_token *tok, wm_effect effect, wm_request &req) {
    switch (effect) {
    case wm_effect::sap:
        if (!take_number(tok, req.sap)) {
            return stop_with(req, 1);
        }
        break;
    case wm_effect::node_name:
        if (take_node_name(tok, req) == scan_step::stop) {
            return scan_step::stop;
        }
        break;
    case wm_effect::switch_on:
    case wm_effect::switch_off:
        req.switch_given = true;
        req.switch_value = effect == wm_effect::switch_on ? 1 : 0;
        break;
    case wm_effect::interval:
        if (!take_number(tok, req.interval_s)) {
            return stop_with(req, 1);
        }
        break;
    case wm_effect::threshold:
        if (!take_number(tok, req.threshold_pct)) {
            return stop_with(req, 1);
        }
        break;
    case wm_effect::max_peaks:
        if (!take_number(tok, req.max_peaks)) {
            return stop_with(req, 1);
        }
        break;
    case wm_effect::defaults:
        req.threshold_pct = default_threshold_pct;
        req.interval_s = default_interval_s;
        req.max_peaks = default_max_peaks;
        break;
    case wm_effect::counted_only:
        break;
    }
    ++req.recognised;
    return scan_step::next;
}

scan_outcome scan_wm_tokens(const cli_cmd_ctx *ctx, wm_request &req) {
    return scan_tokens(ctx, wm_tokens, wm_token_index,
                       [&](wm_effect effect, const cli_token *tok, int) {
                           return apply_wm_token(tok, effect, req);
                       });
}

// A line of words and numbers, composed by copying and written once.
using number_line = bounded_text<128, cut_mode::keep_head>;

void print_line(const number_line &line) {
    std::fwrite(line.c_str(), 1, line.size(), stdout);
}

// "threshold(%d%% %d bytes) interval(%d sec) max peak count(%d)\n"
void print_wm_parameters(const kiv_sap_wm_info &wm) {
    number_line line;
    line.append_text("threshold(");
    line.append_number(static_cast<int>(wm.threshold_pct));
    line.append_text("% ");
    line.append_number(static_cast<int>(wm.threshold_bytes));
    line.append_text(" bytes) interval(");
    line.append_number(static_cast<int>(wm.interval_s));
    line.append_text(" sec) max peak count(");
    line.append_number(static_cast<int>(wm.max_peak_count));
    line.append_text(")\n");
    print_line(line);
}

// "default timeout(%d sec) max_timer(%d)\n"
void print_timer_defaults(const kiv_timer_rec &rec) {
    number_line line;
    line.append_text("default timeout(");
    line.append_number(rec.default_timeout_s);
    line.append_text(" sec) max_timer(");
    line.append_number(rec.max_timer);
    line.append_text(")\n");
    print_line(line);
}

// 0 when the parameters were printed, 1 after the bind failure or the fetch line.
int show_sap_watermarks(const cli_cmd_ctx *ctx, const wm_request &req) {
    kiv_sap_wm_info wm;
    std::memset(&wm, 0, sizeof wm);
    wm.sap = static_cast<uint32_t>(req.sap);
    wm.node = req.node;
    wm.vnode = req.vnode;
    platform::kiv_handle handle = command_handle(ctx);
    if (!handle.ok()) {
        return 1; // the bind failure line said why; a query without a handle only fails
    }
    if (kiv_sap_info_get_wm(handle.get(), &wm) < 0) {
        std::printf("kiv_cli_watermark_func: errno %d fetching wm information for "
                    "(node,vnode,sap) = (%d,%d,%d)\n",
                    errno, static_cast<int>(req.node), req.vnode, static_cast<int>(req.sap));
        return 1;
    }
    print_wm_parameters(wm);
    return 0;
}

// 0, or the negative result of the set call after its error line.
int set_sap_watermarks(const wm_request &req) {
    int result = kiv_sap_info_set_wm(req.node, req.vnode, static_cast<uint32_t>(req.sap),
                                     req.threshold_pct, req.interval_s, req.max_peaks);
    if (result >= 0) {
        return 0;
    }
    int error = errno;
    if (error == EINVAL) {
        std::printf("Invalid input errno(%d): SAP(%d) may not be bound to node(%d) and vnode(%d) "
                    "or invalid max peak count(%d)\n",
                    error, static_cast<int>(req.sap), static_cast<int>(req.node), req.vnode,
                    static_cast<int>(req.max_peaks));
    } else {
        std::printf("errno %d fetching watermark information for (node,vnode,sap) = (%d,%d,%d)\n",
                    error, static_cast<int>(req.node), req.vnode, static_cast<int>(req.sap));
    }
    return result;
}

enum class timer_effect { flag, timeout, max_timer, reset };

constexpr token_row<timer_effect> timer_tokens[] = {
    {KIV_TOK_TIMER_FLAG, timer_effect::flag},
    {KIV_TOK_TIMER_TIMEOUT, timer_effect::timeout},
    {KIV_TOK_TIMER_MAX_TIMER, timer_effect::max_timer},
    {KIV_TOK_TIMER_SHOW, timer_effect::reset},
};
static_assert(ids_unique(timer_tokens));

struct timer_request {
    kiv_timer_rec rec{0, not_given, not_given};
    int settings = 0;
};

// A timer value as the set asked for it: its number, or "not given" for -1.
void append_timer_value(number_line &line, int32_t value) {
    if (value == not_given) {
        line.append_text("not given");
    } else {
        line.append_number(value);
    }
}

// The device's refusal of a set, with the values that the command asked for.
void print_timer_refusal(int error, const kiv_timer_rec &asked) {
    number_line line;
    if (error == EINVAL) {
        line.append_text("Invalid input errno(");
        line.append_number(error);
        line.append_text("): the device refused default timeout(");
    } else {
        line.append_text("errno ");
        line.append_number(error);
        line.append_text(" setting timer defaults: default timeout(");
    }
    append_timer_value(line, asked.default_timeout_s);
    line.append_text(asked.default_timeout_s == not_given ? ") max_timer(" : " sec) max_timer(");
    append_timer_value(line, asked.max_timer);
    line.append_text(")\n");
    print_line(line);
}

// 0 when the device took the defaults, 1 after its refusal.
int set_timer_defaults(timer_request &req) {
    const kiv_timer_rec asked = req.rec;
    if (kiv_timer_info(KIV_TIMER_SET, &req.rec) >= 0) {
        return 0;
    }
    print_timer_refusal(errno, asked);
    return 1;
}

// False after the error line of a number token that carries none.
bool apply_timer_token(const cli_token *tok, timer_effect effect, timer_request &req) {
    switch (effect) {
    case timer_effect::flag:
        req.rec.flag = 1;
        break;
    case timer_effect::timeout:
        if (!take_number(tok, req.rec.default_timeout_s)) {
            return false;
        }
        break;
    case timer_effect::max_timer:
        if (!take_number(tok, req.rec.max_timer)) {
            return false;
        }
        break;
    case timer_effect::reset:
        req.settings = 0; // the values stay in the record
        return true;
    }
    ++req.settings;
    return true;
}

} // namespace
} // namespace kiv::queues

using namespace kiv::queues;

KIV_EXPORT int kiv_cli_watermark_func(cli_cmd_ctx *ctx) {
    wm_request req;
    if (kiv::queues::scan_wm_tokens(ctx, req).stopped()) {
        return req.stop_status;
    }
    // The keywords choose only the node whose tunable is shown or set.
    // The helpers say why they failed; their status is the command's.
    if (req.recognised == 0) {
        return kiv_cli_print_proc_entry(kiv::frame::cli_node_sel_get(ctx), "enable",
                                        watermark_tunable) == 0
                   ? 0
                   : 1;
    }
    if (req.switch_given) {
        return kiv_cli_set_value(kiv::frame::cli_node_sel_get(ctx), watermark_tunable,
                                 req.switch_value) == 0
                   ? 0
                   : 1;
    }
    if (!req.parameters_given()) {
        return show_sap_watermarks(ctx, req);
    }
    return set_sap_watermarks(req);
}

KIV_EXPORT int kiv_cli_timer_func(cli_cmd_ctx *ctx) {
    timer_request req;
    kiv::frame::scan_outcome scan = kiv::frame::scan_tokens(
        ctx, timer_tokens, [&](timer_effect effect, const cli_token *tok, int) {
            return apply_timer_token(tok, effect, req) ? kiv::frame::scan_step::next
                                                       : kiv::frame::scan_step::stop;
        });
    if (scan.stopped()) {
        return 1;
    }
    if (req.settings != 0) {
        return set_timer_defaults(req);
    }
    // The record's words are printed whatever the read left; a failed read fails the
    // command.
    int read = kiv_timer_info(KIV_TIMER_READ, &req.rec);
    print_timer_defaults(req.rec);
    return read < 0 ? 1 : 0;
}
