// SPDX-License-Identifier: Apache-2.0
// Node keywords and node names to a node selector and a vnode number.
#pragma once

#include <kiv/cli_ctx.h>
#include <kiv/tokens.h>

#include <cstdint>

namespace kiv::frame {

// 1 at the first "sup" keyword, 2 at the first "lc" keyword, else 4.
kiv_node_sel cli_node_sel_get(const cli_cmd_ctx *ctx);

struct node_choice {
    kiv_node_sel sel;
    uint8_t vnode;
    bool name_typed; // a node-name token was present (even one that was not accepted)
};

// cli_node_sel_get, then every token `name_token` overrides the selector through
// get_lnode_id_from_node_name (the last one wins). Tokens without a string are skipped.
node_choice node_from_tokens(const cli_cmd_ctx *ctx, uint32_t name_token = KIV_TOK_NODE_NAME);

// The node that a typed node name names, through get_lnode_id_from_node_name (which may
// write `vnode`). A name that names no node gets the refusal line "Invalid node name:
// <name>. Must be sup or lc." and KIV_NODE_NONE; `printed`, when given, then holds what
// printf returned.
kiv_node_sel node_of_name(const char *name, uint8_t &vnode, int *printed = nullptr);

} // namespace kiv::frame
