// SPDX-License-Identifier: Apache-2.0
// The shared-pool buffer print: one buffer, chosen by its offset in the pool, handed
// to the client library's printer on a handle bound for the call.
#include "kping/record_bytes.h"
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace kiv_test {
namespace {

using build_fn = std::function<void(test_ctx &)>;

// The fake hands out this array as the shared pool, so offsets are counted from its first byte.
// The size that a test announces through use_pool is separate from the array's own, and at 4096 or
// less it stays within these 8192 bytes.
uint8_t pool[8192];

// One recorded kiv_print_buffer call, with the pointer reduced to its distance from the start of
// the pool so that expectations do not depend on where the array lies in memory.
struct printed {
    uintptr_t offset;
    uint32_t length;
};

// The size is captured by value, since the lambda runs after this function has returned. A
// negative size is passed on unchanged, which the failure cases use.
void use_pool(int size) {
    fake().on_shared_pool_size = [size] { return size; };
    fake().on_shared_pool_get = [] { return static_cast<void *>(pool); };
}

std::vector<printed> printer_calls() {
    std::vector<printed> out;
    for (const kiv_call &c : fake().calls_of("kiv_print_buffer")) {
        // Arguments are recorded as 64-bit integers. The subtraction is unsigned, so a pointer
        // below the pool would wrap to a huge offset and fail the comparison, and a length of -1
        // comes out as 0xffffffff.
        out.push_back({static_cast<uintptr_t>(c.args[0]) - reinterpret_cast<uintptr_t>(pool),
                       static_cast<uint32_t>(c.args[1])});
    }
    return out;
}

struct choice_case {
    const char *name;
    build_fn tokens;
    uint32_t offset;
    uint32_t length;
};

TEST(BufferPrint, OffsetAndLengthReachThePrinter) {
    const choice_case cases[] = {
        {"no tokens", [](test_ctx &) {}, 0, 64},
        {"length 0 means 64", [](test_ctx &c) { c.number(KIV_TOK_DUMP_LENGTH, 0); }, 0, 64},
        {"length 200", [](test_ctx &c) { c.number(KIV_TOK_DUMP_LENGTH, 200); }, 0, 200},
        {"offset alone keeps length 64", [](test_ctx &c) { c.number(KIV_TOK_DUMP_OFFSET, 100); },
         100, 64},
        {"the last of each wins",
         [](test_ctx &c) {
             // Offset 2 replaces 1 and length 0 replaces 9. The last 0 then means 64, so the
             // earlier 9 must not come back.
             c.number(KIV_TOK_DUMP_OFFSET, 1)
                 .number(KIV_TOK_DUMP_LENGTH, 9)
                 .number(KIV_TOK_DUMP_OFFSET, 2)
                 .number(KIV_TOK_DUMP_LENGTH, 0);
         },
         2, 64},
        {"one below the pool size", [](test_ctx &c) { c.number(KIV_TOK_DUMP_OFFSET, 4095); }, 4095,
         64},
        {"length beyond the pool is the printer's to judge",
         [](test_ctx &c) { c.number(KIV_TOK_DUMP_OFFSET, 4000).number(KIV_TOK_DUMP_LENGTH, -1); },
         4000, 0xffffffff},
        {"other ids and missing values are passed over",
         [](test_ctx &c) {
             // Neither the unrelated ids, nor an offset token without a value, nor a null entry in
             // the middle of the list may change the defaults or stop the handler.
             c.number(72, 5).no_value(KIV_TOK_DUMP_OFFSET).null_token().number(69, 8);
         },
         0, 64},
    };
    for (const choice_case &c : cases) {
        // The reset comes before use_pool so that the script and the recorded calls belong to this
        // case alone; the count of one printer call below relies on it.
        reset_fake();
        use_pool(4096);
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_print_buffer, ctx);
        EXPECT_EQ(result.status, 0) << c.name << "\n" << describe(result);
        EXPECT_EQ(result.out, "") << c.name;
        std::vector<printed> calls = printer_calls();
        // An assertion that ends the test, because calls[0] is read next.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].offset, c.offset) << c.name;
        EXPECT_EQ(calls[0].length, c.length) << c.name;
    }
}

// The full list of call names fixes the order: the pool is looked up and printed between bind and
// unbind, with no other library call recorded.
TEST(BufferPrint, BindsItsOwnHandleAndReleasesIt) {
    use_pool(4096);
    run_result result = call(kiv_cli_print_buffer);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(fake().names(),
              (std::vector<std::string>{"kiv_bind", "kiv_shared_pool_size", "kiv_shared_pool_get",
                                        "kiv_print_buffer", "kiv_unbind"}));
    kiv_call bind = fake().calls_of("kiv_bind")[0];
    EXPECT_EQ(bind.args, (std::vector<int64_t>{1, -1, 1}));
    EXPECT_EQ(bind.text, "Printing Sap");
    // Only uuid is set, and the other fields keep their defaults. Comparing the whole option as
    // bytes also catches a change in a field that this test does not name.
    sap_opt_fields opt;
    opt.uuid = 196;
    EXPECT_EQ(bind.bytes, sap_opt_bytes(opt)) << hex_dump(bind.bytes);
    EXPECT_EQ(fake().calls_of("kiv_unbind")[0].args, (std::vector<int64_t>{7, 0}));
    EXPECT_EQ(fake().live_handles(), 0);
}

// `line` is the whole of standard output. `bound` tells whether the bind succeeded, and so whether
// exactly one unbind is due or none.
struct failure_case {
    const char *name;
    build_fn tokens;
    std::function<void()> script;
    std::string line;
    bool bound;
};

// An offset must be less than the pool size: 4096 in a pool of 4096 is refused, while the test
// above accepts 4095. An offset of -1 is compared as 4294967295, and a pool of size 0 refuses even
// offset 0.
TEST(BufferPrint, FailureLines) {
    const failure_case cases[] = {
        {"bind fails", [](test_ctx &) {},
         [] {
             fake().on_bind = [](int, int, const kiv_sap_opt *, const char *) {
                 return fail_with(ENOMEM);
             };
         },
         "Kiv Bind Failed\n", false},
        {"negative pool size", [](test_ctx &) {}, [] { use_pool(-1); }, "Invalid KIV pool size\n",
         true},
        {"offset at the pool size", [](test_ctx &c) { c.number(KIV_TOK_DUMP_OFFSET, 4096); },
         [] { use_pool(4096); }, "Invalid KIV offset\n", true},
        {"offset -1 is 0xffffffff", [](test_ctx &c) { c.number(KIV_TOK_DUMP_OFFSET, -1); },
         [] { use_pool(4096); }, "Invalid KIV offset\n", true},
        {"an empty pool has no valid offset", [](test_ctx &) {}, [] { use_pool(0); },
         "Invalid KIV offset\n", true},
        {"no valid buffer there", [](test_ctx &c) { c.number(KIV_TOK_DUMP_OFFSET, 8); },
         [] {
             // Offset 8 passes the range check against 4096, so this refusal comes from the
             // printer's return value of 0.
             use_pool(4096);
             fake().on_print_buffer = [](void *, uint32_t) { return 0; };
         },
         "Invalid KIV buffer\n", true},
    };
    for (const failure_case &c : cases) {
        reset_fake();
        c.script();
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_print_buffer, ctx);
        EXPECT_EQ(result.out, c.line) << c.name << "\n" << describe(result);
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(fake().calls_of("kiv_unbind").size(), c.bound ? 1u : 0u) << c.name;
        EXPECT_EQ(fake().live_handles(), 0) << c.name;
        // The other failures are found before the printer is reached, so it must not have been
        // called for them.
        if (c.line != "Invalid KIV buffer\n") {
            EXPECT_TRUE(fake().calls_of("kiv_print_buffer").empty()) << c.name;
        }
    }
}

// The buffer has been printed by the time the handle is released, so a failing unbind changes
// neither the status nor the output.
TEST(BufferPrint, FailedUnbindIsNotReported) {
    use_pool(4096);
    fake().on_unbind = [](int, int) { return fail_with(EBADF); };
    run_result result = call(kiv_cli_print_buffer);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(BufferPrint, NullContextPrintsAtOffsetZero) {
    use_pool(4096);
    // The handler is called directly because a null pointer has to reach it in place of a
    // test_ctx. The result matches that of a context without tokens.
    run_result result = run_captured([] { return kiv_cli_print_buffer(nullptr); });
    EXPECT_EQ(result.status, 0) << describe(result);
    std::vector<printed> calls = printer_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].offset, 0u);
    EXPECT_EQ(calls[0].length, 64u);
}

} // namespace
} // namespace kiv_test
