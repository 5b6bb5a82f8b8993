// SPDX-License-Identifier: Apache-2.0
// Fault injection through the filter tool: make matching sends fail (or set a kernel
// variable), or change one queue limit once at the next send.
#include "filters/script_file.h"
#include "frame/export.h"
#include "frame/node_sel.h"
#include "frame/parse_context.h"
#include "frame/sysroot.h"
#include "frame/token_table.h"
#include "platform/kiv_client.h"
#include "platform/runner.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cstdint>
#include <cstdio>

namespace kiv::filters {
namespace {

using namespace kiv::frame;

// Two command handlers, one that makes sends fail and one that changes a queue limit, follow the
// same path. Tokens fill an options struct, the struct is rendered as script text in a fixed
// buffer, the text is written to a file under /tmp, and the tool loads that file. Text that did
// not fit is never written, because fitted() is tested before write_script. Negation differs
// between the two: the send failure handler flushes the tool and writes no script, while the queue
// limit handler still loads one, with a limit of 0.
constexpr std::size_t script_size = 1024;

// Shows the script when asked, then hands it to the tool's norelay command.
int show_and_load(const platform::shell_word &script_path, bool show) {
    // The result of showing the script is dropped; the caller gets only the result of the load
    // command.
    if (show) {
        platform::tool_line()
            .add_text(platform::cat_program)
            .add_text(" ")
            .add_path(script_path)
            .run();
    }
    return platform::tool_line()
        .add_path(platform::hookctl_program)
        .add_text(" norelay ")
        .add_path(script_path)
        .run();
}

// ---- send failures ----

constexpr char send_fail_script_path[] = "/tmp/kiv_send_fail_fil";
constexpr int32_t default_every = 10000;

// In the number fields 0 means "not asked for". A token that carries 0 therefore acts like a
// missing one: it adds no field test, sets no kernel variable, and for `every` brings in the
// default.
struct send_failure_options {
    bool show = false;
    bool remote_post = false;
    bool ebusy = false;
    bool epipe = false;
    bool enomem = false;
    int32_t every = 0;
    int32_t ssap = 0;
    int32_t dsap = 0;
    int32_t opcode = 0;
    int32_t kern_var = 0;
};

// A keyword sets a flag; a number token sets a number (a later one wins).
enum class send_failure_token {
    show,
    remote_post,
    ebusy,
    epipe,
    enomem,
    every,
    source_sap,
    dest_sap,
    opcode,
    kernel_variable,
};

constexpr token_row<send_failure_token> send_failure_rules[] = {
    {KIV_TOK_VERBOSE, send_failure_token::show},
    {KIV_TOK_FAULT_REMOTE_POST, send_failure_token::remote_post},
    {KIV_TOK_FAULT_EBUSY, send_failure_token::ebusy},
    {KIV_TOK_FAULT_EPIPE, send_failure_token::epipe},
    {KIV_TOK_FAULT_ENOMEM, send_failure_token::enomem},
    {KIV_TOK_FAULT_EVERY, send_failure_token::every},
    {KIV_TOK_FAULT_SOURCE_SAP, send_failure_token::source_sap},
    {KIV_TOK_FAULT_DEST_SAP, send_failure_token::dest_sap},
    {KIV_TOK_FAULT_OPCODE, send_failure_token::opcode},
    {KIV_TOK_FAULT_KERNEL_VARIABLE, send_failure_token::kernel_variable},
};
static_assert(ids_unique(send_failure_rules));

// Never ends the scan. The result of token_number is ignored on purpose: a token without its
// integer leaves the number that was there before.
void take_send_failure_token(send_failure_token what, const cli_token *tok,
                             send_failure_options &o) {
    switch (what) {
    case send_failure_token::show:
        o.show = true;
        return;
    case send_failure_token::remote_post:
        o.remote_post = true;
        return;
    case send_failure_token::ebusy:
        o.ebusy = true;
        return;
    case send_failure_token::epipe:
        o.epipe = true;
        return;
    case send_failure_token::enomem:
        o.enomem = true;
        return;
    case send_failure_token::every:
        token_number(tok, o.every);
        return;
    case send_failure_token::source_sap:
        token_number(tok, o.ssap);
        return;
    case send_failure_token::dest_sap:
        token_number(tok, o.dsap);
        return;
    case send_failure_token::opcode:
        token_number(tok, o.opcode);
        return;
    case send_failure_token::kernel_variable:
        token_number(tok, o.kern_var);
        return;
    }
}

send_failure_options collect_send_failure(const cli_cmd_ctx *ctx) {
    send_failure_options o;
    scan_tokens(ctx, send_failure_rules, [&](send_failure_token what, const cli_token *tok, int) {
        take_send_failure_token(what, tok, o);
        return scan_step::next;
    });
    // `every` becomes the divisor of the script's modulo test, so 0 must not get through.
    if (o.every == 0) {
        o.every = default_every;
    }
    return o;
}

// One error is chosen by a fixed order, whatever the order of the tokens: EBUSY, then EPIPE, then
// ENOMEM. With both epipe and enomem set the answer is EPIPE; with no flag set it is EBUSY.
const char *error_name(const send_failure_options &o) {
    if (o.ebusy) {
        return "EBUSY";
    }
    if (o.epipe) {
        return "EPIPE";
    }
    return o.enomem ? "ENOMEM" : "EBUSY";
}

// The field tests that are asked for, joined by "&&"; FALSE when there is none.
script_text<512> send_condition(const send_failure_options &o) {
    struct term {
        const char *format;
        int32_t value;
    };
    // The order here is the order in the script. With ssap 5 and opcode 7 the result is
    // "(ssap==5)&&(opcode==7)"; dsap is 0 and leaves no trace.
    const term terms[] = {
        {"(ssap==%d)", o.ssap}, {"(dsap==%d)", o.dsap}, {"(opcode==%d)", o.opcode}};
    script_text<512> condition;
    // Does two jobs: it is empty before the first term, so no "&&" leads the text, and if it is
    // still empty after the loop, no term was written.
    const char *join = "";
    for (const term &t : terms) {
        if (t.value == 0) {
            continue;
        }
        condition.append("%s", join);
        condition.append(t.format, t.value);
        join = "&&";
    }
    if (join[0] == '\0') {
        // Without this word the script would hold an empty "if()". With it, a command that names
        // no field selects no send at all.
        condition.append("FALSE");
    }
    return condition;
}

script_text<script_size> send_failure_script(const send_failure_options &o) {
    // The longest condition is 63 characters: terms of 19, 19 and 21 with full-width negative
    // numbers, plus two joins. That is far below 512, so only the fit of the whole script is left
    // for the handler to test.
    script_text<512> condition = send_condition(o);
    script_text<script_size> script;
    script.append("%s", o.remote_post ? "[before_kiv_remote_post] {\n" : "[before_kiv_send] {\n");
    script.append("\tif(%s) { eventcnt++; } \n", condition.c_str());
    // The condition is repeated here because the counter keeps its value between matches; without
    // it, an unrelated send arriving while the count is a multiple would be hit too. The doubled
    // percent sign prints as one: `every` 3 and ssap 5 give "if((eventcnt%3 == 0) && (ssap==5))
    // {".
    script.append("\tif((eventcnt%%%d == 0) && %s) {\n", o.every, condition.c_str());
    // A kernel variable takes the place of the error return, so the error flags have no effect
    // then. Both endings close the inner block and the section, and must keep doing so.
    if (o.kern_var != 0) {
        script.append("\t\tset_kern_var(kern_var,%d,1); break;\n\t}\n}\n", o.kern_var);
    } else {
        script.append("\t\treturn(%s); break;\n\t}\n}\n", error_name(o));
    }
    return script;
}

// ---- queue limit ----

constexpr char qlimit_script_path[] = "/tmp/kiv_set_qlimt_fil";
constexpr int32_t default_qlimit = 15;

// The defaults stand for tokens that were not given: lnode 0, sap 0 and a limit of 15.
struct qlimit_options {
    uint32_t lnode = 0;
    uint8_t vnode = 0;
    int32_t sap = 0;
    int32_t limit = default_qlimit;
    bool show = false;
    bool refused = false; // a node name was refused with its line
};

// A value missing or out of range ends the queue-limit command silently with 0, a node
// name that names no node after its line with 1.

enum class qlimit_token { node_name, sap, limit, show };

constexpr token_row<qlimit_token> qlimit_rules[] = {
    {KIV_TOK_NODE_NAME, qlimit_token::node_name},
    {KIV_TOK_SAP, qlimit_token::sap},
    {KIV_TOK_FAULT_QLIMIT, qlimit_token::limit},
    {KIV_TOK_VERBOSE, qlimit_token::show},
};
static_assert(ids_unique(qlimit_rules));

// stop: the command ends here (`refused` says whether a line was printed).
scan_step take_qlimit_token(qlimit_token what, const cli_token *tok, qlimit_options &o) {
    switch (what) {
    case qlimit_token::node_name: {
        const char *name = token_text(tok);
        // Stopping with `refused` still false is what makes the handler return 0 here, unlike the
        // unknown name below.
        if (name == nullptr) {
            return scan_step::stop;
        }
        kiv_node_sel sel = node_of_name(name, o.vnode);
        if (sel == KIV_NODE_NONE) {
            o.refused = true;
            return scan_step::stop;
        }
        // Must come after node_of_name, since o.vnode is still its initial 0 until that call.
        o.lnode = kiv_ext_lnode_vnode_to_lnode(sel, o.vnode);
        return scan_step::next;
    }
    case qlimit_token::sap:
        return token_number(tok, o.sap) ? scan_step::next : scan_step::stop;
    case qlimit_token::limit:
        // The number is stored before its sign is tested, so a negative limit is left in the
        // options; the stop keeps the handler from using it. A limit of 0 is accepted.
        return token_number(tok, o.limit) && o.limit >= 0 ? scan_step::next : scan_step::stop;
    case qlimit_token::show:
        o.show = true;
        return scan_step::next;
    }
    return scan_step::stop;
}

scan_outcome collect_qlimit(const cli_cmd_ctx *ctx, qlimit_options &o) {
    return scan_tokens(ctx, qlimit_rules, [&](qlimit_token what, const cli_token *tok, int) {
        return take_qlimit_token(what, tok, o);
    });
}

script_text<script_size> qlimit_script(const qlimit_options &o) {
    script_text<script_size> script;
    script.append("[before_kiv_send] {\n");
    script.append("\tif(TRUE) { eventcnt1++; } \n");
    script.append("\tif(eventcnt1 == 1) { \n");
    // The second increment makes this run once. The first send raises the counter from 0 to 1,
    // matches, and leaves it at 2; the next send raises it to 3, and it never equals 1 again.
    script.append("\t\teventcnt1++; set_qlimit(%d,%d,%d); flush;\n\t}\n}\n",
                  static_cast<int32_t>(o.lnode), o.sap, o.limit);
    return script;
}

} // namespace
} // namespace kiv::filters

using namespace kiv::filters;

KIV_EXPORT int kiv_send_failure_handler(cli_cmd_ctx *ctx) {
    if (!kiv::frame::root_usable()) {
        return 1;
    }
    // Tested before the tokens are read, so options given with the negated form have no effect.
    if (kiv::frame::negated(ctx)) {
        return kiv::platform::tool_line()
            .add_path(kiv::platform::hookctl_program)
            .add_text(" flush")
            .run();
    }
    send_failure_options options = collect_send_failure(ctx);
    script_text<script_size> script = send_failure_script(options);
    // Both a script that did not fit and a failed write end in this message. The handler then
    // returns printf's result, the number of characters printed, not a fixed 1.
    if (!script.fitted() || !write_script(send_fail_script_path, script.view())) {
        return std::printf("Can't open kiv send failure filter file %s\n", send_fail_script_path);
    }
    return show_and_load(send_fail_script_path, options.show);
}

KIV_EXPORT int kiv_cli_set_qlimit(cli_cmd_ctx *ctx) {
    if (!kiv::frame::root_usable()) {
        return 1;
    }
    qlimit_options options;
    if (collect_qlimit(ctx, options).stopped()) {
        return options.refused ? 1 : 0;
    }
    // Applied after the scan, so it overrides any limit token: a negated command with limit 20
    // still writes 0. A bad token has already ended the command by this point, negated or not.
    if (kiv::frame::negated(ctx)) {
        options.limit = 0;
    }
    script_text<script_size> script = qlimit_script(options);
    if (!script.fitted() || !write_script(qlimit_script_path, script.view())) {
        std::printf("Can't open kiv set qlimit filter file %s\n", qlimit_script_path);
        return 1;
    }
    // The tool says why it could not load the script.
    return show_and_load(qlimit_script_path, options.show) == 0 ? 0 : 1;
}
