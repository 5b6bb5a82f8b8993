// SPDX-License-Identifier: Apache-2.0
// Whatever a host hands over, no handler crashes: a null context, no tokens, a full
// token array, null token pointers, tokens without values, and very long strings.
#include "support/kiv_test.h"

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace kiv_test {
namespace {

struct named_handler {
    // The handler's name as text, for the failure message.
    const char *name;
    handler_fn handler;
};

// Builds the text and the function pointer from one word, so a label cannot name a different
// handler than the one called.
#define KIV_HANDLER(name)                                                                          \
    { #name, name }
// The handlers both tests below run through. The list is kept by hand, so a new handler is covered
// only once it is added here.
const named_handler all_handlers[] = {
    KIV_HANDLER(kiv_cli_show_memory),
    KIV_HANDLER(kiv_cli_show_memory_buddy),
    KIV_HANDLER(kiv_cli_show_state),
    KIV_HANDLER(kiv_cli_show_basket),
    KIV_HANDLER(kiv_cli_show_buffers),
    KIV_HANDLER(kiv_cli_show_trace),
    KIV_HANDLER(kiv_cli_show_history),
    KIV_HANDLER(kiv_cli_show_gsync_state),
    KIV_HANDLER(kiv_cli_show_standby_stats),
    KIV_HANDLER(kiv_cli_show_active_stats),
    KIV_HANDLER(kiv_cli_show_sync_mode),
    KIV_HANDLER(kiv_cli_show_sequence_numbers),
    KIV_HANDLER(kiv_cli_show_saps),
    KIV_HANDLER(kiv_cli_show_opc_reg),
    KIV_HANDLER(kiv_cli_show_app_details),
    KIV_HANDLER(kiv_cli_show_buffers_summary_req),
    KIV_HANDLER(kiv_cli_show_buffers_details),
    KIV_HANDLER(kiv_cli_show_registry),
    KIV_HANDLER(kiv_cli_low_wm_set),
    KIV_HANDLER(kiv_qlimit_set),
    KIV_HANDLER(kiv_cli_collect_func),
    KIV_HANDLER(kiv_cli_show_sap),
    KIV_HANDLER(kiv_cli_watermark_func),
    KIV_HANDLER(kiv_cli_timer_func),
    KIV_HANDLER(kiv_cli_buf_leak_age_change),
    KIV_HANDLER(kiv_cli_buf_drop_msg),
    KIV_HANDLER(kiv_cli_debug),
    KIV_HANDLER(kiv_cli_show_debug),
    KIV_HANDLER(kiv_dbg_fil_handler),
    KIV_HANDLER(kiv_dbg_trx_id_handler),
    KIV_HANDLER(kiv_send_failure_handler),
    KIV_HANDLER(kiv_cli_set_qlimit),
    KIV_HANDLER(kiv_cli_run_kping),
    KIV_HANDLER(kiv_cli_run_kping_server),
    KIV_HANDLER(kiv_cli_print_buffer),
};
#undef KIV_HANDLER

struct hostile_context {
    const char *what;
    void (*fill)(test_ctx &);
};

// Every grammar number from 0 to 254 once, so that each handler meets each token it
// knows, in the given form.
void every_id_without_value(test_ctx &ctx) {
    // One token for each number fills the array to CLI_MAX_TOKENS, which also tests loops that
    // walk it to its end.
    for (uint32_t id = 0; id < CLI_MAX_TOKENS; ++id) {
        ctx.no_value(id);
    }
}

void every_id_with_empty_value(test_ctx &ctx) {
    // "" as a string and 0 as a number.
    for (uint32_t id = 0; id < CLI_MAX_TOKENS; ++id) {
        // Eight zero bytes and not an empty string, so code that reads the value as a number of up
        // to eight bytes stays inside the value.
        ctx.text(id, std::string(8, '\0'));
    }
}

void every_id_with_long_text(test_ctx &ctx) {
    for (uint32_t id = 0; id < CLI_MAX_TOKENS; ++id) {
        // Even ids get digits and odd ids get semicolons: id 4 is a number far too large for any
        // integer type, id 5 a text that is no number. Both are much longer than the 255-character
        // command line.
        ctx.text(id, std::string(10000, id % 2 == 0 ? '9' : ';'));
    }
}

void null_tokens(test_ctx &ctx) {
    for (int i = 0; i < CLI_MAX_TOKENS; ++i) {
        // The array is full by count but every entry is a null pointer, so a handler has to check
        // each one before reading its id.
        ctx.null_token();
    }
}

// Each filler works on an empty context, so the forms are tried one at a time and never mixed.
const hostile_context hostile_contexts[] = {
    {"no tokens", [](test_ctx &) {}},
    {"every id without a value", every_id_without_value},
    {"every id with an empty value", every_id_with_empty_value},
    {"every id with a 10000-character text", every_id_with_long_text},
    {"255 null token pointers", null_tokens},
    {"negated, lent handle, no tokens", [](test_ctx &ctx) { ctx.negated().lent_handle(3); }},
};

// Only survival is checked; output and return value may be anything. A crash, or the alarm signal
// after 30 seconds, ends the child by a signal and leaves exited false.
void expect_survives(const named_handler &h, const char *what, cli_cmd_ctx *ctx) {
    child_result child = run_in_child([&] {
        ::alarm(30); // a handler that hangs fails too
        return h.handler(ctx);
    });
    // An EXPECT and not an ASSERT, so one failing handler does not keep the rest from being tried.
    EXPECT_TRUE(child.exited) << h.name << " with " << what << ": signal " << child.signal << "\n"
                              << describe(child.run);
}

TEST(HostileContext, NoHandlerCrashes) {
    temp_root root;
    // Lets the script-writing commands get past opening their file, so more of their code runs.
    root.make_dir("/tmp");
    for (const hostile_context &hostile : hostile_contexts) {
        // One context serves all handlers. Each runs in a child process, so whatever it changes in
        // memory does not reach the next.
        test_ctx ctx;
        hostile.fill(ctx);
        for (const named_handler &h : all_handlers) {
            expect_survives(h, hostile.what, ctx.get());
        }
    }
}

TEST(HostileContext, NullContextIsSurvived) {
    temp_root root;
    for (const named_handler &h : all_handlers) {
        expect_survives(h, "a null context", nullptr);
    }
}

} // namespace
} // namespace kiv_test
