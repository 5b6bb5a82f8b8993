// SPDX-License-Identifier: Apache-2.0
#include "frame/node_sel.h"

#include "frame/export.h"
#include "frame/parse_context.h"
#include "frame/token_table.h"

#include <kiv/handlers.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv::frame {

namespace {
constexpr token_row<kiv_node_sel> node_keywords[] = {
    {KIV_TOK_SUP, KIV_NODE_SUP},
    {KIV_TOK_LC, KIV_NODE_LC},
};
static_assert(ids_unique(node_keywords));
} // namespace

// The first node keyword decides.
kiv_node_sel cli_node_sel_get(const cli_cmd_ctx *ctx) {
    kiv_node_sel sel = KIV_NODE_ANY;
    scan_tokens(ctx, node_keywords, [&sel](kiv_node_sel keyword, const cli_token *, int) {
        sel = keyword;
        return scan_step::stop;
    });
    return sel;
}

// The last node name with its text decides.
node_choice node_from_tokens(const cli_cmd_ctx *ctx, uint32_t name_token) {
    node_choice choice{cli_node_sel_get(ctx), 0, false};
    const token_row<bool> name_rows[] = {{name_token, true}};
    scan_tokens(ctx, name_rows, [&choice](bool, const cli_token *tok, int) {
        const char *name = token_text(tok);
        if (name != nullptr) {
            choice.name_typed = true;
            // Called by its exported name so that a host that replaces it is obeyed.
            choice.sel =
                static_cast<kiv_node_sel>(get_lnode_id_from_node_name(name, &choice.vnode));
        }
        return scan_step::next;
    });
    return choice;
}

kiv_node_sel node_of_name(const char *name, uint8_t &vnode, int *printed) {
    // Called by its exported name so that a host that replaces it is obeyed.
    auto sel = static_cast<kiv_node_sel>(get_lnode_id_from_node_name(name, &vnode));
    if (sel == KIV_NODE_NONE) {
        int n = std::printf("Invalid node name: %s. Must be sup or lc.\n", name);
        if (printed != nullptr) {
            *printed = n;
        }
    }
    return sel;
}

} // namespace kiv::frame

KIV_EXPORT int get_lnode_id_from_node_name(const char *name, uint8_t *vnode) {
    if (name == nullptr) {
        return KIV_NODE_NONE;
    }
    uint8_t ignored = 0;
    uint8_t &out = vnode == nullptr ? ignored : *vnode;
    if (std::strcmp(name, "sup") == 0) {
        out = 0;
        return KIV_NODE_SUP;
    }
    if (std::strcmp(name, "lc") == 0) {
        return KIV_NODE_LC;
    }
    if (std::strlen(name) < 5 || std::strncmp(name, "sup", 3) != 0) {
        return KIV_NODE_NONE;
    }
    // The fourth character (normally '-') is skipped unexamined.
    long number = std::strtol(name + 4, nullptr, 10);
    if (number >= 0 && number <= 15) {
        out = static_cast<uint8_t>(number);
        return KIV_NODE_SUP;
    }
    out = 255;
    return KIV_NODE_NONE;
}
