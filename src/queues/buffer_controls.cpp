// SPDX-License-Identifier: Apache-2.0
// Buffer controls: the age threshold of the buffer leak detection, and dropping the
// special buffers that a SAP holds. Both only pass the command's numbers on to the
// client library.
#include "frame/export.h"
#include "frame/node_sel.h"
#include "frame/parse_context.h"
#include "frame/token_table.h"
#include "platform/kiv_client.h"
#include "platform/kiv_handle.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace kiv::queues {
namespace {

using namespace kiv::frame;

// ---- Leak-age threshold

constexpr char leak_age_name[] = "kiv_cli_buf_leak_age_change";
constexpr char leak_age_bind_name[] = "LIB_CLI_KIV";

// The two numbers stand first and second, whatever their token ids.
bool read_leak_age_numbers(const cli_cmd_ctx *ctx, int32_t &first, int32_t &second) {
    if (!token_number(token_at(ctx, 0), first)) {
        std::fprintf(stderr, "%s: the first number is missing\n", leak_age_name);
        return false;
    }
    if (!token_number(token_at(ctx, 1), second)) {
        std::fprintf(stderr, "%s: the second number is missing\n", leak_age_name);
        return false;
    }
    return true;
}

int change_leak_age(const cli_cmd_ctx *ctx) {
    int32_t first = 0;
    int32_t second = 0;
    if (!read_leak_age_numbers(ctx, first, second)) {
        return 1;
    }
    // Bound for this command alone, whatever the host lent.
    platform::kiv_handle handle =
        platform::bind_handle(KIV_BIND_KIND_CONTROL, nullptr, leak_age_bind_name);
    if (!handle.ok()) {
        std::fprintf(stderr, "%s: kiv_bind() failed - errno(%d)\n", leak_age_name, errno);
        return 1;
    }
    if (kiv_buffer_leak_age_threshold_change(handle.get(), first, static_cast<int64_t>(second)) !=
        0) {
        std::fprintf(stderr, "%s(): change age threshold failed. errno(%d)\n", leak_age_name,
                     errno);
        return 1;
    }
    return 0;
}

// ---- Dropping special buffers

enum class drop_token { sap, node_name, select_bit, second_number, first_number };

struct drop_rule {
    drop_token does;
    uint32_t bits; // added to the selection word
};

constexpr token_row<drop_rule> drop_rules[] = {
    {KIV_TOK_SAP, {drop_token::sap, 0}},
    {KIV_TOK_NODE_NAME, {drop_token::node_name, 0}},
    {KIV_TOK_DROP_CLASS_1, {drop_token::select_bit, KIV_DROP_CLASS_1}},
    {KIV_TOK_DROP_CLASS_2, {drop_token::select_bit, KIV_DROP_CLASS_2}},
    {KIV_TOK_DROP_CLASS_3, {drop_token::select_bit, KIV_DROP_CLASS_3}},
    {KIV_TOK_DROP_CLASS_4, {drop_token::select_bit, KIV_DROP_CLASS_4}},
    {KIV_TOK_DROP_SECOND, {drop_token::second_number, 0}},
    {KIV_TOK_DROP_FIRST, {drop_token::first_number, KIV_DROP_BY_AGE}},
};

static_assert(ids_unique(drop_rules));

struct drop_request {
    uint32_t node = 0;
    uint8_t vnode = 0;
    uint32_t sap = 0;
    uint32_t select = 0;
    int32_t first = 0;
    int32_t second = 0;
    bool name_refused = false; // a node name was refused with its line
};

// A count of 0 or more; false when the token carries none or a negative one.
bool read_count(const cli_token *tok, int32_t &out) {
    int32_t value = 0;
    if (!token_number(tok, value) || value < 0) {
        return false;
    }
    out = value;
    return true;
}

// False when the command is refused: no call is made then.
bool apply_drop_token(const drop_rule &rule, const cli_token *tok, drop_request &req) {
    switch (rule.does) {
    case drop_token::sap:
        return token_number(tok, req.sap);
    case drop_token::node_name: {
        const char *name = token_text(tok);
        if (name == nullptr) {
            return false;
        }
        req.node = node_of_name(name, req.vnode);
        req.name_refused = req.node == KIV_NODE_NONE;
        return !req.name_refused;
    }
    case drop_token::select_bit:
        req.select |= rule.bits;
        return true;
    case drop_token::second_number:
        return read_count(tok, req.second);
    case drop_token::first_number:
        if (!read_count(tok, req.first)) {
            return false;
        }
        req.select |= rule.bits;
        return true;
    }
    return false;
}

// The device's count of dropped buffers, or its negative refusal. A command refused
// before the call returns 0 (nothing dropped), or -1 after the node name's line.
int drop_special_buffers(const cli_cmd_ctx *ctx) {
    drop_request req;
    scan_outcome scan =
        scan_tokens(ctx, drop_rules, [&](const drop_rule &rule, const cli_token *tok, int) {
            return apply_drop_token(rule, tok, req) ? scan_step::next : scan_step::stop;
        });
    if (scan.stopped()) {
        return req.name_refused ? -1 : 0;
    }
    return kiv_drop_all_special_by_sap(req.node, req.vnode, req.sap, req.select, req.first,
                                       req.second);
}

} // namespace
} // namespace kiv::queues

KIV_EXPORT int kiv_cli_buf_leak_age_change(cli_cmd_ctx *ctx) {
    return kiv::queues::change_leak_age(ctx);
}

KIV_EXPORT int kiv_cli_buf_drop_msg(cli_cmd_ctx *ctx) {
    return kiv::queues::drop_special_buffers(ctx);
}
