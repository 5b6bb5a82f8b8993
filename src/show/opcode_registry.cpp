// SPDX-License-Identifier: Apache-2.0
// The opcode registry, as the client library writes it into one 64 KiB text buffer,
// part after part while it reports more to come.
#include "frame/export.h"
#include "frame/heap_block.h"
#include "frame/node_sel.h"
#include "frame/parse_context.h"
#include "frame/token_table.h"
#include "platform/kiv_client.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kiv::show {
namespace {

using namespace kiv::frame;

// The registry kind that each keyword asks for.
constexpr token_row<uint32_t> registry_kinds[] = {
    {KIV_TOK_OPCODES_ALL, KIV_REGISTRY_KIND_ALL},
    {KIV_TOK_OPCODES_LOCAL, KIV_REGISTRY_KIND_LOCAL},
    {KIV_TOK_OPCODES_REMOTE, KIV_REGISTRY_KIND_REMOTE},
};
static_assert(ids_unique(registry_kinds));

constexpr uint32_t no_kind = 0;
constexpr std::size_t registry_text_size = 65536;

// The last kind keyword wins.
uint32_t registry_kind(const cli_cmd_ctx *ctx) {
    uint32_t kind = no_kind;
    scan_tokens(ctx, registry_kinds, [&kind](uint32_t asked, const cli_token *, int) {
        kind = asked;
        return scan_step::next;
    });
    return kind;
}

// The registry text lives on the heap for the call (as the kping server's SAP list
// does): zero-filled, freed on every path.
using registry_text = frame::heap_block<char>;

registry_text take_registry_text() {
    return frame::take_heap_block<char>(registry_text_size);
}

kiv_app_registry_req registry_request(uint32_t lnode, uint32_t kind, char *text) {
    kiv_app_registry_req req;
    std::memset(&req, 0, sizeof req);
    req.lnode = lnode;
    req.kind = kind;
    req.buf = text;
    req.buf_len = registry_text_size;
    req.more = 0;
    return req;
}

// Never reads past the buffer, even if the client library left no terminator.
void print_registry_text(const char *text) {
    std::fwrite(text, 1, strnlen(text, registry_text_size), stdout);
    std::putchar('\n');
}

// 0 when every part was printed, 1 after an error line or without a buffer.
int show_opcode_registry(const cli_cmd_ctx *ctx) {
    node_choice node = node_from_tokens(ctx);
    uint32_t kind = registry_kind(ctx);
    uint32_t lnode = kiv_ext_lnode_vnode_to_lnode(node.sel, node.vnode);
    registry_text text = take_registry_text();
    if (text == nullptr) {
        return 1;
    }
    kiv_app_registry_req req = registry_request(lnode, kind, text.get());
    int status = 0;
    do {
        int result = kiv_get_app_registry(&req);
        if (result < 0) {
            std::printf("error fetching KIV registry information, ret_val %d, errno %d\n", result,
                        errno);
            status = 1;
        } else {
            print_registry_text(text.get());
        }
    } while (req.more > 0);
    return status;
}

} // namespace
} // namespace kiv::show

KIV_EXPORT int kiv_cli_show_opc_reg(cli_cmd_ctx *ctx) {
    return kiv::show::show_opcode_registry(ctx);
}
