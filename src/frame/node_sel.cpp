#include "frame/node_sel.h"

#include "frame/export.h"
#include "frame/parse_context.h"

#include <kiv/handlers.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv::frame {

kiv_node_sel cli_node_sel_get(const cli_cmd_ctx *ctx) {
    for (int i = 0; i < token_count(ctx); ++i) {
        uint32_t id = token_id_at(ctx, i);
        if (id == KIV_TOK_SUP) {
            return KIV_NODE_SUP;
        }
        if (id == KIV_TOK_LC) {
            return KIV_NODE_LC;
        }
    }
    return KIV_NODE_ANY;
}

node_choice node_from_tokens(const cli_cmd_ctx *ctx, uint32_t name_token) {
    node_choice choice{cli_node_sel_get(ctx), 0, false};
    for (int i = 0; i < token_count(ctx); ++i) {
        const cli_token *tok = token_at(ctx, i);
        if (tok == nullptr || tok->token_id != name_token || token_text(tok) == nullptr) {
            continue;
        }
        choice.name_typed = true;
        // Called by its exported name so that a host that replaces it is obeyed.
        choice.sel =
            static_cast<kiv_node_sel>(get_lnode_id_from_node_name(token_text(tok), &choice.vnode));
    }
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
