// SPDX-License-Identifier: Apache-2.0
// Listings that other programs produce: kshow lists a node's SAPs, the service's
// buffers and its registry; cat prints one application's opcodes file.
#include "frame/bounded_text.h"
#include "frame/export.h"
#include "frame/node_sel.h"
#include "frame/parse_context.h"
#include "frame/sysroot.h"
#include "frame/token_table.h"
#include "frame/tree.h"
#include "platform/runner.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kiv::show {
namespace {

using namespace kiv::frame;

constexpr char apps_dir[] = "/proc/orvo/sw/kiv/apps";

using device_path_text = char[platform::tool_line_size];

// ---- SAP listing

const char *sap_header_node(kiv_node_sel sel) {
    return sel == KIV_NODE_ANY ? "any" : node_dir_name(sel);
}

// "%s\t%s\t%s\t%s\n" with the node, "sap", "pid" and "desc"; the node of a supervisor
// vnode is "sup-N". Composed by copying and written once, before kshow lists.
void print_sap_header(const node_choice &node) {
    bounded_text<32, cut_mode::keep_head> header;
    if (node.sel == KIV_NODE_SUP && node.vnode != 0) {
        header.append_text("sup-");
        header.append_number(node.vnode);
    } else {
        header.append_text(sap_header_node(node.sel));
    }
    header.append_text("\tsap\tpid\tdesc\n");
    platform::print_before_start(header.view());
}

// 0 when kshow listed the SAPs; 1 when it could not be run or failed (it says why).
int show_saps(const sysroot_view &root, const cli_cmd_ctx *ctx) {
    node_choice node = node_from_tokens(ctx);
    print_sap_header(node);
    int status = platform::tool_line()
                     .add_path(root, platform::kshow_program)
                     .add_text(" -N ")
                     .add_number(static_cast<int>(node.sel))
                     .add_text(" -V ")
                     .add_number(node.vnode)
                     .add_text(" -p")
                     .run();
    return status == 0 ? 0 : 1;
}

// ---- Application opcodes

constexpr char app_details_name[] = "kiv_cli_show_app_details";

// cat gets the file under the root; the line's size limit holds for its device form.
int cat_device_file(const char *device_path) {
    return platform::tool_line()
        .add_text("cat ")
        .add_checked_path(platform::shell_word::of(device_path))
        .run();
}

// 0 when cat printed the file, 1 after an error line or when nothing could be shown.
int show_app_details(const cli_cmd_ctx *ctx) {
    if (token_count(ctx) == 0) {
        return 1;
    }
    uint32_t id = token_id_at(ctx, 0);
    if (id != KIV_TOK_APP_NUMBER) {
        std::printf("%s: Unknown token_id %d for index %d.\n", app_details_name,
                    static_cast<int>(id), 1);
        return 1;
    }
    int32_t app = 0;
    if (!token_number(token_at(ctx, 0), app)) {
        std::printf("%s: no application number for index %d.\n", app_details_name, 1);
        return 1;
    }
    device_path_text path;
    if (!format_into(path, "%s/%d/%s", apps_dir, app, "opcodes") || !device_path_exists(path)) {
        std::printf("application ID %d does not exist\n", app);
        return 1;
    }
    return cat_device_file(path) == 0 ? 0 : 1;
}

// ---- Buffer listing

constexpr char buffers_details_name[] = "kiv_cli_show_buffers_details";
constexpr uint32_t no_sap = 65535;
constexpr uint32_t no_app = 0;

enum class buffer_token { node_name, sap, app, option_d, option_o, no_effect };

constexpr token_row<buffer_token> buffer_tokens[] = {
    {KIV_TOK_BUFFERS_NODE, buffer_token::node_name},
    {KIV_TOK_SAP, buffer_token::sap},
    {KIV_TOK_BUFFERS_APP, buffer_token::app},
    {KIV_TOK_BUFFERS_DETAIL, buffer_token::option_d},
    {KIV_TOK_BUFFERS_OWNER, buffer_token::option_o},
    {KIV_TOK_BUFFERS_ALL, buffer_token::no_effect},
};
static_assert(ids_unique(buffer_tokens));

struct buffer_request {
    const char *node_name = nullptr;
    uint32_t sap = no_sap;
    uint32_t app = no_app;
    bool option_d = false;
    bool option_o = false;
    int refusal_printed = 0; // what printf returned for the refusal's line
};

// A refusal prints one line; the handler hands back what printf returned.
scan_step refuse(buffer_request &req, int printed) {
    req.refusal_printed = printed;
    return scan_step::stop;
}

scan_step refuse_missing_value(buffer_request &req, uint32_t id, int position) {
    return refuse(req, std::printf("%s: token_id %d for index %d carries no value.\n",
                                   buffers_details_name, static_cast<int>(id), position));
}

scan_step apply_buffer_token(buffer_token does, uint32_t id, const cli_token *tok, int position,
                             buffer_request &req) {
    switch (does) {
    case buffer_token::node_name: {
        const char *name = token_text(tok);
        if (name == nullptr) {
            return refuse_missing_value(req, id, position);
        }
        uint8_t vnode = 0; // the listing names the node to kshow by its text
        int printed = 0;
        if (node_of_name(name, vnode, &printed) == KIV_NODE_NONE) {
            return refuse(req, printed);
        }
        req.node_name = name;
        break;
    }
    case buffer_token::sap:
        if (!token_number(tok, req.sap)) {
            return refuse_missing_value(req, id, position);
        }
        break;
    case buffer_token::app:
        if (!token_number(tok, req.app)) {
            return refuse_missing_value(req, id, position);
        }
        break;
    case buffer_token::option_d:
        req.option_d = true;
        break;
    case buffer_token::option_o:
        req.option_o = true;
        break;
    case buffer_token::no_effect:
        break;
    }
    return scan_step::next;
}

// False after the refusal's line, whose printf result `req` keeps.
bool read_buffer_tokens(const cli_cmd_ctx *ctx, buffer_request &req) {
    scan_outcome scan = scan_tokens(
        ctx, buffer_tokens,
        [&](buffer_token does, const cli_token *tok, int index) {
            return apply_buffer_token(does, tok == nullptr ? 0 : tok->token_id, tok, index + 1,
                                      req);
        },
        unnamed_tokens::refused);
    if (scan.how == scan_outcome::end::unnamed) {
        refuse(req, std::printf("%s: Unknown token_id %d for index %d.\n", buffers_details_name,
                                static_cast<int>(token_id_at(ctx, scan.index)), scan.index + 1));
    }
    return !scan.stopped();
}

// kshow's arguments: one selecting option at most (application, else SAP, else node
// name), then -d and -o. The node name is passed as typed, as one argument.
struct kshow_args {
    char number[16];
    const char *args[4];
    std::size_t count = 0;

    void add(const char *arg) { args[count++] = arg; }
};

void compose_buffer_args(const buffer_request &req, kshow_args &out) {
    if (req.app != no_app) {
        format_into(out.number, "%u", req.app);
        out.add("-a");
        out.add(out.number);
    } else if (req.sap != no_sap) {
        format_into(out.number, "%u", req.sap);
        out.add("-s");
        out.add(out.number);
    } else if (req.node_name != nullptr) {
        out.add("-n");
        out.add(req.node_name);
    }
    if (req.option_d) {
        out.add("-d");
    }
    if (req.option_o) {
        out.add("-o");
    }
}

int show_buffers_details(const cli_cmd_ctx *ctx) {
    buffer_request req;
    if (!read_buffer_tokens(ctx, req)) {
        return req.refusal_printed;
    }
    kshow_args kshow;
    compose_buffer_args(req, kshow);
    return platform::run_direct(platform::kshow_program, kshow.args, kshow.count);
}

// ---- Registry listing

int show_registry() {
    return platform::tool_line().add_path(platform::kshow_program).add_text(" -l").run();
}

} // namespace
} // namespace kiv::show

KIV_EXPORT int kiv_cli_show_saps(cli_cmd_ctx *ctx) {
    kiv::frame::sysroot_view root = kiv::frame::checked_root();
    if (!root.usable) {
        return 1;
    }
    return kiv::show::show_saps(root, ctx);
}

KIV_EXPORT int kiv_cli_show_app_details(cli_cmd_ctx *ctx) {
    if (!kiv::frame::root_usable()) {
        return 1;
    }
    return kiv::show::show_app_details(ctx);
}

KIV_EXPORT int kiv_cli_show_buffers_summary_req(cli_cmd_ctx *) {
    std::fputs("kiv_cli_show_buffers_summary_req: Unexpected function call \n", stdout);
    return 0;
}

KIV_EXPORT int kiv_cli_show_buffers_details(cli_cmd_ctx *ctx) {
    if (!kiv::frame::root_usable()) {
        return 1;
    }
    return kiv::show::show_buffers_details(ctx);
}

KIV_EXPORT int kiv_cli_show_registry(cli_cmd_ctx *) {
    if (!kiv::frame::root_usable()) {
        return 1;
    }
    return kiv::show::show_registry();
}
