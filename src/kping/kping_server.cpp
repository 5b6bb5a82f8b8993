// SPDX-License-Identifier: Apache-2.0
// The kping server command: binds or unbinds SAPs on the kping server, runs a gsync,
// sets one option of a SAP, or lists the server's SAPs. Each control exchange binds a
// handle of its own, sends one request (opcode 1810) to the server's control SAP and
// reads the reply or replies that answer it.
#include "frame/bounded_text.h"
#include "frame/export.h"
#include "frame/heap_block.h"
#include "frame/parse_context.h"
#include "frame/token_table.h"
#include "kping/held_message.h"
#include "platform/kiv_client.h"
#include "platform/kiv_handle.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kiv::kping {
namespace {

using namespace kiv::frame;

// ---- The exchange -------------------------------------------------------------------

constexpr char control_bind_name[] = "kps_ctl";
constexpr std::size_t report_size = 64; // reports hold at most 63 characters

// Reads a decimal number as the server and the operator write them: leading white
// space and a sign are accepted, reading stops at the first non-digit, no digits read
// as 0. Out-of-range numbers are held at the nearest 32-bit bound.
int32_t read_decimal(const char *text, std::size_t length) {
    std::size_t i = 0;
    while (i < length && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    constexpr int64_t bound = int64_t{INT32_MAX} + 1;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > bound) {
            value = bound;
        }
    }
    value = negative ? -value : value;
    if (value > INT32_MAX) {
        value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

struct payload_view {
    const uint8_t *data = nullptr;
    uint32_t length = 0;
};

// The decimal text in the 8 bytes at `offset`, read within the payload.
int32_t read_text_field(const payload_view &payload, std::size_t offset) {
    char text[KPING_REPLY_COUNT_BYTES + 1] = {};
    if (offset < payload.length) {
        std::size_t length = payload.length - offset;
        if (length > KPING_REPLY_COUNT_BYTES) {
            length = KPING_REPLY_COUNT_BYTES;
        }
        std::memcpy(text, payload.data + offset, length);
    }
    return read_decimal(text, std::strlen(text));
}

// A reply too short for what it claims to hold, or with a count below zero.
void report_corrupt_payload() {
    errno = EBADMSG;
    std::perror("Truncated or corrupt payload from kping_server");
}

kping_server_req build_request(uint32_t action, uint32_t sap, uint32_t opt_value,
                               const kiv_sap_opt &opt, int bind_flag, int persistent,
                               uint32_t opt_bit) {
    kping_server_req req;
    std::memset(&req, 0, sizeof req);
    req.action = action;
    switch (action) {
    case KPING_ACTION_BIND:
        req.body.bind.bind_kind = KIV_BIND_KIND_CONTROL;
        req.body.bind.sap = sap;
        req.body.bind.opt = opt;
        if (persistent != 0) {
            // A persistent SAP is never a fast one.
            req.body.bind.opt.flags = KIV_SAP_OPT_PERSISTENT;
        }
        req.body.bind.bind_flag = bind_flag != 0 ? 1 : 0;
        break;
    case KPING_ACTION_UNBIND:
        req.body.unbind.sap = sap;
        req.body.unbind.persistent = persistent != 0 ? 1 : 0;
        break;
    case KPING_ACTION_SET_OPTION:
        req.body.set_option.sap = sap;
        req.body.set_option.opt_value = opt_value;
        req.body.set_option.opt_bit = opt_bit;
        break;
    default: // gsync and show SAPs carry the action word alone
        break;
    }
    return req;
}

// Sends the request; on success `sent` holds the sent message.
int send_request(int handle, const kiv_addr &server, const kping_server_req &req,
                 held_message &sent) {
    kiv_addr dst = server;
    kiv_send_opt opt;
    std::memset(&opt, 0, sizeof opt);
    opt.mode = 1;
    opt.rr_request = 1;
    int result = kiv_send(handle, &dst, KPING_SERVER_OPCODE, &req, sizeof req, sent.get(), 0, &opt);
    if (result < 0) {
        int error = errno;
        char report[report_size];
        format_into(report, "KIV send error (errno=%d)", error);
        errno = error;
        std::perror(report);
        return result;
    }
    sent.hold();
    return result;
}

// Receives one reply into `reply`. False, after its report, when there is no payload
// to use; `result` is then the status of the exchange.
bool receive_reply(int handle, const kiv_recv_opt &opt, held_message &reply, int &result,
                   payload_view &payload) {
    result = kiv_recv(handle, reply.get(), &opt);
    if (result < 0) {
        std::perror("Failed to recv");
        return false;
    }
    reply.hold();
    const void *data = kiv_payload_get(reply.get());
    if (data == nullptr) {
        std::perror("get NULL payload"); // the server's texts are kept as the device prints them
        result = -1;                     // a reply without a payload is no success
        return false;
    }
    payload.data = static_cast<const uint8_t *>(data);
    payload.length = kiv_payload_len_get(reply.get());
    return true;
}

// The one reply to bind, unbind, gsync and set option: a status byte.
int receive_status(int handle, const kiv_recv_opt &opt) {
    held_message reply(handle);
    int result = 0;
    payload_view payload;
    if (!receive_reply(handle, opt, reply, result, payload)) {
        return result;
    }
    if (payload.length < 1) {
        report_corrupt_payload();
        return -1;
    }
    uint8_t code = payload.data[0];
    if (code != 0) {
        char report[report_size];
        format_into(report, "Failed with ret value of kping_server: %d", code);
        errno = code; // the report names the server's code, not the errno of a past call
        std::perror(report);
        return code;
    }
    return result;
}

void print_table_header() {
    std::puts("#kping_server SAPs Status:");
    std::puts("lnode\tsap\tflags\tq_hdl\tOption{\tvers,\tflags,\tqlen,\tuuid,\tnode,\tbuff_sum}");
}

void print_table_row(const uint8_t *bytes) {
    kping_server_sap_entry entry;
    std::memcpy(&entry, bytes, sizeof entry);
    std::printf("0x%x\t%u\t%u\t%u\t\t%u\t0x%x\t%d\t%u\t0x%x\t%u\n", entry.lnode, entry.sap,
                entry.flags, entry.q_hdl, entry.opt.vers, static_cast<unsigned>(entry.opt.flags),
                entry.opt.qlen, entry.opt.uuid, entry.opt.node, entry.opt.buff_sum);
}

// The replies to show SAPs: chunks of the table, until one says that none follows.
int receive_table(int handle, const kiv_recv_opt &opt) {
    for (;;) {
        held_message reply(handle);
        int result = 0;
        payload_view payload;
        if (!receive_reply(handle, opt, reply, result, payload)) {
            return result;
        }
        int32_t count = read_text_field(payload, 0);
        if (count > KPING_SERVER_CHUNK_MAX) {
            std::perror("Too many entries in payload, data corruption might be");
            return -1;
        }
        if (count < 0) {
            report_corrupt_payload();
            return -1;
        }
        std::size_t rows_end = KPING_REPLY_COUNT_BYTES +
                               sizeof(kping_server_sap_entry) * static_cast<std::size_t>(count);
        if (payload.length < rows_end + KPING_REPLY_MORE_BYTES) {
            report_corrupt_payload();
            return -1;
        }
        for (int32_t i = 0; i < count; ++i) {
            print_table_row(payload.data + KPING_REPLY_COUNT_BYTES +
                            sizeof(kping_server_sap_entry) * static_cast<std::size_t>(i));
        }
        if (read_text_field(payload, rows_end) == 0) {
            return result;
        }
    }
}

// Everything between a successful bind and the unbind.
int exchange(int handle, const kiv_addr &server, const kping_server_req &req) {
    held_message sent(handle);
    int result = send_request(handle, server, req, sent);
    if (result < 0) {
        return result;
    }
    kiv_recv_opt opt;
    std::memset(&opt, 0, sizeof opt);
    opt.mode = 1;
    opt.rr_token = kiv_rr_token_get(sent.get());
    sent.drop();
    if (req.action == KPING_ACTION_SHOW_SAPS) {
        print_table_header();
        return receive_table(handle, opt);
    }
    return receive_status(handle, opt);
}

// ---- The command --------------------------------------------------------------------

constexpr std::size_t max_saps = 255;
constexpr uint32_t no_action = 0;

enum class effect {
    action,      // the action code in `value`
    sap_list,    // the token's string: SAP numbers separated by ","
    server_node, // the token's integer
    fast,
    persistent,
    bind_flag,
    opt_value, // the token's integer
    opt_bit,   // the bit in `value`
};

struct token_rule {
    effect what;
    uint32_t value;
};

constexpr token_row<token_rule> token_rules[] = {
    {KIV_TOK_KPS_BIND, {effect::action, KPING_ACTION_BIND}},
    {KIV_TOK_KPS_SAPS, {effect::sap_list, 0}},
    {KIV_TOK_KPS_ADDRESS, {effect::server_node, 0}},
    {KIV_TOK_KPS_FAST, {effect::fast, 0}},
    {KIV_TOK_KPS_PERSISTENT, {effect::persistent, 0}},
    {KIV_TOK_KPS_BIND_FLAG, {effect::bind_flag, 0}},
    {KIV_TOK_KPS_UNBIND, {effect::action, KPING_ACTION_UNBIND}},
    {KIV_TOK_KPS_OPTION, {effect::action, KPING_ACTION_SET_OPTION}},
    {KIV_TOK_KPS_OPTION_VALUE, {effect::opt_value, 0}},
    {KIV_TOK_KPS_BIT_PROMISCUOUS, {effect::opt_bit, KIV_SAP_OPT_PROMISCUOUS}},
    {KIV_TOK_KPS_BIT_PERSISTENT, {effect::opt_bit, KIV_SAP_OPT_PERSISTENT}},
    {KIV_TOK_KPS_BIT_0X10, {effect::opt_bit, KIV_SAP_OPT_0X10}},
    {KIV_TOK_KPS_BIT_FAST, {effect::opt_bit, KIV_SAP_OPT_FAST}},
    {KIV_TOK_KPS_BIT_0X2000, {effect::opt_bit, KIV_SAP_OPT_0X2000}},
    {KIV_TOK_KPS_BIT_0X4000, {effect::opt_bit, KIV_SAP_OPT_0X4000}},
    {KIV_TOK_KPS_BIT_0X8000, {effect::opt_bit, KIV_SAP_OPT_0X8000}},
    {KIV_TOK_KPS_GSYNC, {effect::action, KPING_ACTION_GSYNC}},
    {KIV_TOK_KPS_SHOW, {effect::action, KPING_ACTION_SHOW_SAPS}},
};
static_assert(ids_unique(token_rules));

// The SAP numbers of the command; on the heap for the call only.
struct sap_list {
    frame::heap_block<int32_t> numbers = frame::take_heap_block<int32_t>(max_saps);
    std::size_t count = 0;
};

struct server_command {
    uint32_t action = no_action;
    sap_list saps;
    kiv_addr server{KPING_SERVER_NODE_DEFAULT, KPING_SERVER_SAP};
    bool fast = false;
    bool persistent = false;
    bool bind_flag = false;
    uint32_t opt_value = 0;
    uint32_t opt_bit = 0;
};

enum class walk_result { done, invalid_argument, too_many_saps };

// Appends every item of "5,7,,9"; empty items give nothing.
walk_result append_saps(const char *text, sap_list &saps) {
    const char *item = text;
    for (;;) {
        const char *end = std::strchr(item, ',');
        std::size_t length =
            end == nullptr ? std::strlen(item) : static_cast<std::size_t>(end - item);
        if (length > 0) {
            if (saps.count == max_saps) {
                return walk_result::too_many_saps;
            }
            saps.numbers[saps.count++] = read_decimal(item, length);
        }
        if (end == nullptr) {
            return walk_result::done;
        }
        item = end + 1;
    }
}

walk_result apply(const token_rule &rule, const cli_token *tok, server_command &command) {
    switch (rule.what) {
    case effect::action:
        command.action = rule.value;
        break;
    case effect::sap_list:
        if (token_text(tok) == nullptr) {
            return walk_result::invalid_argument;
        }
        return append_saps(token_text(tok), command.saps);
    case effect::server_node: {
        uint32_t node = 0;
        if (!token_number(tok, node)) {
            return walk_result::invalid_argument;
        }
        command.server.node = node;
        break;
    }
    case effect::fast:
        command.fast = true;
        break;
    case effect::persistent:
        command.persistent = true;
        break;
    case effect::bind_flag:
        command.bind_flag = true;
        break;
    case effect::opt_value:
        if (!token_number(tok, command.opt_value)) {
            return walk_result::invalid_argument;
        }
        break;
    case effect::opt_bit:
        command.opt_bit = rule.value;
        break;
    }
    return walk_result::done;
}

// A token that the table does not name is an invalid argument.
walk_result read_tokens(const cli_cmd_ctx *ctx, server_command &command) {
    walk_result result = walk_result::done;
    scan_outcome scan = scan_tokens(
        ctx, token_rules,
        [&](const token_rule &rule, const cli_token *tok, int) {
            result = apply(rule, tok, command);
            return result == walk_result::done ? scan_step::next : scan_step::stop;
        },
        unnamed_tokens::refused);
    return scan.how == scan_outcome::end::unnamed ? walk_result::invalid_argument : result;
}

int do_for_sap(const server_command &command, int32_t sap) {
    // Through the exported name, so that a host that replaces it is obeyed.
    return kping_server_do_action(command.action, &command.server, static_cast<uint32_t>(sap),
                                  command.opt_value, command.fast, command.bind_flag,
                                  command.persistent, command.opt_bit);
}

int do_without_sap(const server_command &command) {
    return kping_server_do_action(command.action, &command.server, 0, 0, 0, 0, 0, 0);
}

int bind_or_unbind(const server_command &command) {
    for (std::size_t i = 0; i < command.saps.count; ++i) {
        if (do_for_sap(command, command.saps.numbers[i]) != 0) {
            std::fprintf(stderr, "Error when doing bind/unbind for sap %d.\n",
                         static_cast<int>(command.saps.numbers[i]));
            return 1;
        }
    }
    return 0;
}

int set_option(const server_command &command) {
    if (command.saps.count > 1) {
        std::fputs("kping set options only allows one sap a time.\n", stderr);
        return 1;
    }
    if (command.saps.count == 0) {
        std::fputs("kping set options needs one sap.\n", stderr);
        return 1;
    }
    int32_t sap = command.saps.numbers[0];
    if (do_for_sap(command, sap) != 0) {
        std::fprintf(stderr, "Error when doing sap option set for %d.\n", static_cast<int>(sap));
        return 1;
    }
    return 0;
}

int without_sap(const server_command &command, const char *error_line) {
    if (do_without_sap(command) != 0) {
        std::fputs(error_line, stderr);
        return 1;
    }
    return 0;
}

int carry_out(const server_command &command) {
    switch (command.action) {
    case KPING_ACTION_BIND:
    case KPING_ACTION_UNBIND:
        return bind_or_unbind(command);
    case KPING_ACTION_GSYNC:
        return without_sap(command, "Error when doing gsync.\n");
    case KPING_ACTION_SET_OPTION:
        return set_option(command);
    case KPING_ACTION_SHOW_SAPS:
        return without_sap(command, "Error when showing saps information.\n");
    default:
        return 0; // no action asked for
    }
}

} // namespace
} // namespace kiv::kping

using namespace kiv::kping;

// 0 when the command was carried out or asked for nothing, 1 after an error line.
KIV_EXPORT int kiv_cli_run_kping_server(cli_cmd_ctx *ctx) {
    if (kiv::frame::token_count(ctx) == 0) {
        return 0;
    }
    server_command command;
    if (!command.saps.numbers) {
        std::fputs("Not enough memory for the sap list.\n", stderr);
        return 1;
    }
    switch (read_tokens(ctx, command)) {
    case walk_result::invalid_argument:
        std::fputs("Invalid argument.\n", stderr);
        return 1;
    case walk_result::too_many_saps:
        std::fputs("Too many dest saps.\n", stderr);
        return 1;
    case walk_result::done:
        break;
    }
    return carry_out(command);
}

// One control exchange with the kping server; 0 for success.
KIV_EXPORT int kping_server_do_action(uint32_t action, const struct kiv_addr *server, uint32_t sap,
                                      uint32_t opt_value, int fast, int bind_flag, int persistent,
                                      uint32_t opt_bit) {
    if (server == nullptr) {
        errno = EINVAL;
        std::perror("No kping server address");
        return -1;
    }
    kiv_sap_opt opt = kiv_sap_opt_default;
    kiv::platform::kiv_handle handle =
        kiv::platform::bind_handle(KIV_BIND_KIND_CONTROL, &opt, control_bind_name);
    if (!handle.ok()) {
        int error = errno;
        std::perror("Unable to bind");
        return error != 0 ? error : -1; // never report a failed bind as success
    }
    if (fast != 0) {
        opt.flags = static_cast<uint16_t>(opt.flags | KIV_SAP_OPT_FAST);
    }
    kping_server_req req =
        build_request(action, sap, opt_value, opt, bind_flag, persistent, opt_bit);
    int status = exchange(handle.get(), *server, req);
    if (handle.release() == -1) {
        std::perror("Failed to unbind");
        status = -1;
    }
    return status;
}
