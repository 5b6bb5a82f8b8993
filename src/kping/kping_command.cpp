// SPDX-License-Identifier: Apache-2.0
// The kping command: the parsed tokens become the options of /orvo/bin/kping, which is
// started directly (one argument per option and value, no shell) and waited for.
#include "frame/bounded_text.h"
#include "frame/export.h"
#include "frame/parse_context.h"
#include "frame/sysroot.h"
#include "frame/token_table.h"
#include "platform/runner.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kiv::kping {
namespace {

using namespace kiv::frame;

// The command as written out on one line holds at most this many characters.
constexpr std::size_t line_limit = platform::tool_line_size - 1;

enum class value_form { none, text, signed_dec, unsigned_dec, hex };

// When an option goes on the command line.
enum class presence {
    nonzero,       // its number is not 0
    not_minus_one, // its number is not -1
    seen,          // its token was seen
};

struct option_spec {
    const char *flag;
    value_form form;
    presence rule;
};

// The options in the order the tool receives them.
enum option_slot {
    opt_node,
    opt_node_name,
    opt_burst,
    opt_size,
    opt_source,
    opt_sleep,
    opt_priority,
    opt_count,
    opt_interval,
    opt_message,
    opt_match,
    opt_opcode,
    opt_qos,
    opt_options,
    opt_file,
    opt_unicast,
    opt_debug,
    opt_flood,
    option_count
};

constexpr option_spec options[option_count] = {
    {"-n", value_form::hex, presence::nonzero},
    {"-N", value_form::text, presence::seen},
    {"-B", value_form::signed_dec, presence::not_minus_one},
    {"-s", value_form::signed_dec, presence::not_minus_one},
    {"-S", value_form::text, presence::seen},
    {"-z", value_form::signed_dec, presence::not_minus_one},
    {"-p", value_form::signed_dec, presence::not_minus_one},
    {"-c", value_form::signed_dec, presence::not_minus_one},
    {"-i", value_form::signed_dec, presence::not_minus_one},
    {"-m", value_form::text, presence::seen},
    {"-M", value_form::text, presence::seen},
    {"-o", value_form::unsigned_dec, presence::seen},
    {"-Q", value_form::hex, presence::seen},
    {"-O", value_form::hex, presence::seen},
    {"-F", value_form::text, presence::seen},
    {"-u", value_form::none, presence::seen},
    {"-D", value_form::none, presence::seen},
    {"-f", value_form::none, presence::seen},
};

// What a token does to its option.
enum class effect {
    all_nodes, // node address 0xffffffff
    sup_node,  // node address N * 256 + 1, N from the second token
    lc_node,   // node address N * 256 + 2
    number,    // the token's integer
    text,      // the token's string
    set,       // a switch
};

struct token_rule {
    option_slot slot;
    effect what;
};

constexpr token_row<token_rule> token_rules[] = {
    {KIV_TOK_KPING_BROADCAST, {opt_node, effect::all_nodes}},
    {KIV_TOK_KPING_SUP, {opt_node, effect::sup_node}},
    {KIV_TOK_KPING_LC, {opt_node, effect::lc_node}},
    {KIV_TOK_KPING_NODE_NAME, {opt_node_name, effect::text}},
    {KIV_TOK_KPING_ADDRESS, {opt_node, effect::number}},
    {KIV_TOK_KPING_BURST, {opt_burst, effect::number}},
    {KIV_TOK_KPING_SIZE, {opt_size, effect::number}},
    {KIV_TOK_KPING_SOURCE, {opt_source, effect::text}},
    {KIV_TOK_KPING_SLEEP, {opt_sleep, effect::number}},
    {KIV_TOK_KPING_PRIORITY, {opt_priority, effect::number}},
    {KIV_TOK_KPING_COUNT, {opt_count, effect::number}},
    {KIV_TOK_KPING_INTERVAL, {opt_interval, effect::number}},
    {KIV_TOK_KPING_MESSAGE, {opt_message, effect::text}},
    {KIV_TOK_KPING_MATCH, {opt_match, effect::text}},
    {KIV_TOK_KPING_OPCODE, {opt_opcode, effect::number}},
    {KIV_TOK_KPING_QOS, {opt_qos, effect::number}},
    {KIV_TOK_KPING_OPTIONS, {opt_options, effect::number}},
    {KIV_TOK_KPING_FILE, {opt_file, effect::text}},
    {KIV_TOK_KPING_UNICAST, {opt_unicast, effect::set}},
    {KIV_TOK_KPING_DEBUG, {opt_debug, effect::set}},
    {KIV_TOK_KPING_FLOOD, {opt_flood, effect::set}},
};
static_assert(ids_unique(token_rules));

// Node kinds in the low byte of a node address, as the node-name table numbers them.
constexpr uint32_t sup_kind = 1;
constexpr uint32_t lc_kind = 2;
constexpr uint32_t all_nodes = 0xffffffffu;
constexpr uint32_t minus_one = 0xffffffffu;

struct option_value {
    bool seen = false;
    uint32_t number = 0;
    const char *text = nullptr; // the context's own string, not copied
};

struct kping_options {
    option_value values[option_count];
};

kping_options initial_options() {
    kping_options record;
    for (int slot = 0; slot < option_count; ++slot) {
        if (options[slot].rule == presence::not_minus_one) {
            record.values[slot].number = minus_one;
        }
    }
    return record;
}

// false when a node keyword finds no node number in the second token.
bool apply(const token_rule &rule, const cli_cmd_ctx *ctx, const cli_token *tok,
           kping_options &record) {
    option_value &value = record.values[rule.slot];
    switch (rule.what) {
    case effect::all_nodes:
        value.number = all_nodes;
        break;
    case effect::sup_node:
    case effect::lc_node: {
        uint32_t node_number = 0;
        if (!token_number(token_at(ctx, 1), node_number)) {
            return false;
        }
        value.number = (node_number << 8) | (rule.what == effect::sup_node ? sup_kind : lc_kind);
        break;
    }
    case effect::number:
        // A token without its integer is passed over like an unknown one.
        if (token_number(tok, value.number)) {
            value.seen = true;
        }
        break;
    case effect::text:
        if (token_text(tok) != nullptr) {
            value.text = token_text(tok);
            value.seen = true;
        }
        break;
    case effect::set:
        value.seen = true;
        break;
    }
    return true;
}

bool fill_from_tokens(const cli_cmd_ctx *ctx, kping_options &record) {
    scan_outcome scan =
        scan_tokens(ctx, token_rules, [&](const token_rule &rule, const cli_token *tok, int) {
            return apply(rule, ctx, tok, record) ? scan_step::next : scan_step::stop;
        });
    return !scan.stopped();
}

bool is_present(const option_spec &spec, const option_value &value) {
    switch (spec.rule) {
    case presence::nonzero:
        return value.number != 0;
    case presence::not_minus_one:
        return value.number != minus_one;
    case presence::seen:
        return value.seen;
    }
    return false;
}

constexpr std::size_t max_args = std::size_t{2} * option_count;
static_assert(max_args <= platform::max_direct_args, "every kping option fits the runner");

// The tool's arguments, held within the one-line bound. Each argument lives in `line`
// where the one-line form has it; the blank before it is stored as the previous
// argument's terminator.
struct kping_command {
    char line[platform::tool_line_size];
    std::size_t used = 0; // characters of the one-line form so far
    const char *args[max_args];
    std::size_t arg_count = 0;
    bool full = false; // the limit was reached: nothing more is added
};

// Appends " piece" to the one-line form; the piece in which the limit falls is cut
// there (an argument cut to nothing is left out) and ends the command.
void append_arg(kping_command &command, const char *piece) {
    if (command.full || command.used >= line_limit) {
        command.full = true;
        return;
    }
    std::size_t room = line_limit - command.used - 1; // after the blank
    std::size_t length = strnlen(piece, room + 1);
    if (length > room) {
        command.full = true;
        length = room;
        if (length == 0) {
            return;
        }
    }
    char *start = command.line + command.used + 1;
    std::memcpy(start, piece, length);
    start[length] = '\0';
    command.used += 1 + length;
    command.args[command.arg_count++] = start;
}

void append_value(kping_command &command, const option_spec &spec, const option_value &value) {
    char number[16];
    switch (spec.form) {
    case value_form::none:
        return;
    case value_form::text:
        append_arg(command, value.text);
        return;
    case value_form::signed_dec:
        format_into(number, "%d", static_cast<int>(static_cast<int32_t>(value.number)));
        break;
    case value_form::unsigned_dec:
        format_into(number, "%u", static_cast<unsigned>(value.number));
        break;
    case value_form::hex:
        format_into(number, "0x%x", static_cast<unsigned>(value.number));
        break;
    }
    append_arg(command, number);
}

void build_command(const kping_options &record, kping_command &command) {
    std::memcpy(command.line, platform::kping_program, sizeof platform::kping_program);
    command.used = sizeof platform::kping_program - 1;
    for (int slot = 0; slot < option_count && !command.full; ++slot) {
        if (!is_present(options[slot], record.values[slot])) {
            continue;
        }
        append_arg(command, options[slot].flag);
        append_value(command, options[slot], record.values[slot]);
    }
}

} // namespace
} // namespace kiv::kping

using namespace kiv::kping;

// 1 when the tool ran (whatever its exit status), 0 when it could not be started: no
// process, or one that could not execute the tool (a line says so).
KIV_EXPORT int kiv_cli_run_kping(cli_cmd_ctx *ctx) {
    if (!kiv::frame::root_usable()) {
        return 0;
    }
    kping_options record = initial_options();
    if (!fill_from_tokens(ctx, record)) {
        std::fputs("kping: the node number is missing.\n", stderr);
        return 0;
    }
    kping_command command;
    build_command(record, command);
    int result =
        kiv::platform::run_direct(kiv::platform::kping_program, command.args, command.arg_count);
    return kiv::platform::never_ran(kiv::platform::kping_program, result) ? 0 : 1;
}
