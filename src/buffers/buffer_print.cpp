// SPDX-License-Identifier: Apache-2.0
// Prints one buffer of the service's shared pool, chosen by its byte offset from the
// pool's start; the client library's buffer printer does the printing.
#include "frame/export.h"
#include "frame/parse_context.h"
#include "frame/token_table.h"
#include "platform/kiv_client.h"
#include "platform/kiv_handle.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cstdint>
#include <cstdio>

namespace kiv::buffers {
namespace {

using namespace kiv::frame;

constexpr char print_bind_name[] = "Printing Sap";
constexpr uint32_t print_bind_uuid = 196;
constexpr uint32_t default_length = 64;

enum class field { offset, length };

constexpr token_row<field> token_rules[] = {
    {KIV_TOK_DUMP_OFFSET, field::offset},
    {KIV_TOK_DUMP_LENGTH, field::length},
};
static_assert(ids_unique(token_rules));

struct buffer_choice {
    uint32_t offset = 0;
    uint32_t length = default_length;
};

buffer_choice choice_from_tokens(const cli_cmd_ctx *ctx) {
    buffer_choice choice;
    scan_tokens(ctx, token_rules, [&choice](field what, const cli_token *tok, int) {
        uint32_t &target = what == field::offset ? choice.offset : choice.length;
        token_number(tok, target); // a token without its integer changes nothing
        return scan_step::next;
    });
    if (choice.length == 0) {
        choice.length = default_length;
    }
    return choice;
}

kiv_sap_opt print_bind_options() {
    kiv_sap_opt opt = kiv_sap_opt_default;
    opt.uuid = print_bind_uuid;
    opt.flags = 0;
    return opt;
}

// 0 when the buffer was printed, 1 after one of the error lines.
int print_from_pool(const buffer_choice &choice) {
    int size = kiv_shared_pool_size();
    if (size < 0) {
        std::puts("Invalid KIV pool size");
        return 1;
    }
    if (choice.offset >= static_cast<uint32_t>(size)) {
        std::puts("Invalid KIV offset");
        return 1;
    }
    // The address is computed as a number: the buffer printer judges what lies there.
    uintptr_t start = reinterpret_cast<uintptr_t>(kiv_shared_pool_get());
    void *buffer =
        reinterpret_cast<void *>(start + choice.offset); // NOLINT(performance-no-int-to-ptr)
    if (kiv_print_buffer(buffer, choice.length) == 0) {
        std::puts("Invalid KIV buffer");
        return 1;
    }
    return 0;
}

} // namespace
} // namespace kiv::buffers

using namespace kiv::buffers;

KIV_EXPORT int kiv_cli_print_buffer(cli_cmd_ctx *ctx) {
    buffer_choice choice = choice_from_tokens(ctx);
    kiv_sap_opt opt = print_bind_options();
    kiv::platform::kiv_handle handle =
        kiv::platform::bind_handle(KIV_BIND_KIND_PRINT, &opt, print_bind_name);
    if (!handle.ok()) {
        std::puts("Kiv Bind Failed");
        return 1;
    }
    return print_from_pool(choice); // the handle is released on the way out; failures unreported
}
