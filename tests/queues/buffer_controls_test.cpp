// SPDX-License-Identifier: Apache-2.0
// Buffer controls: every argument that reaches the client library, the handle that the
// leak-age command binds and releases, and the drop command's silent refusals.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace kiv_test {
namespace {

using token_list = std::function<void(test_ctx &)>;
using arg_list = std::vector<int64_t>;
using name_list = std::vector<std::string>;

// ---- Leak-age threshold

struct leak_age_case {
    const char *what;
    // Builds the token list on a fresh context, so the loop can apply it to the context it has
    // just made.
    token_list tokens;
    int32_t first;
    // 64 bits wide although the tokens carry 32-bit numbers, because the change call takes its
    // second argument as int64_t and the row states the widened value.
    int64_t second;
};

// Runs the command once per row against the recording fake and compares the three recorded calls
// in order: bind, change, unbind. The fake answers the bind with handle 7, so a 7 in the later
// calls shows that the command passed on the handle it had just been given.
TEST(LeakAge, BindsItsOwnHandlePassesBothNumbersAndReleases) {
    const std::vector<leak_age_case> cases = {
        {"plain numbers",
         [](test_ctx &c) {
             c.number(KIV_TOK_HOST_LEAK_FIRST, 30).number(KIV_TOK_HOST_LEAK_SECOND, 600);
         },
         30, 600},
        {"token ids are not looked at",
         [](test_ctx &c) { c.number(KIV_TOK_DEBUG_SYSCALL, 5).number(KIV_TOK_DEBUG_ALL, 6); }, 5,
         6},
        {"-1 widens with its sign",
         [](test_ctx &c) {
             // Sign extension turns the 32-bit -1 into the 64-bit -1. Widening through an unsigned
             // type would give 4294967295 and fail the row.
             c.number(KIV_TOK_HOST_LEAK_FIRST, 0).number(KIV_TOK_HOST_LEAK_SECOND, -1);
         },
         0, -1},
        {"extremes",
         [](test_ctx &c) {
             c.number(KIV_TOK_HOST_LEAK_FIRST, INT32_MIN)
                 .number(KIV_TOK_HOST_LEAK_SECOND, INT32_MIN);
         },
         INT32_MIN, INT32_MIN},
        {"a lent handle is not used",
         [](test_ctx &c) {
             // The context offers handle 3, yet the expected calls still show a bind and handle 7.
             // The show command treats a lent handle differently: it uses it and binds nothing.
             c.lent_handle(3)
                 .number(KIV_TOK_HOST_LEAK_FIRST, 1)
                 .number(KIV_TOK_HOST_LEAK_SECOND, 2);
         },
         1, 2},
        {"tokens after the second are ignored",
         [](test_ctx &c) {
             // The third token has no value, which would be refused in the first or second place.
             // Here it changes nothing, so the command stops reading after two.
             c.number(KIV_TOK_HOST_LEAK_FIRST, 1)
                 .number(KIV_TOK_HOST_LEAK_SECOND, 2)
                 .no_value(KIV_TOK_TRX_OPCODE);
         },
         1, 2},
    };
    for (const leak_age_case &c : cases) {
        // The fake collects calls, so it is emptied for each row. Otherwise the name list below
        // would also hold the calls of earlier rows.
        reset_fake();
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_buf_leak_age_change, ctx);
        // An ASSERT, because the lines below index calls 0 to 2 and would read past the end of a
        // shorter list.
        ASSERT_EQ(fake().names(),
                  (name_list{"kiv_bind", "kiv_buffer_leak_age_threshold_change", "kiv_unbind"}))
            << c.what;
        EXPECT_EQ(fake().calls[0].args, (arg_list{4, -1, 0})) << c.what;
        EXPECT_EQ(fake().calls[0].text, "LIB_CLI_KIV") << c.what;
        // The change gets the handle first, then the two numbers in token order, so swapped
        // numbers fail in the rows where they differ, such as 30 and 600.
        EXPECT_EQ(fake().calls[1].args, (arg_list{7, c.first, c.second})) << c.what;
        EXPECT_EQ(fake().calls[2].args, (arg_list{7, 0})) << c.what;
        EXPECT_EQ(fake().bound, fake().unbound) << c.what;
        EXPECT_EQ(result.status, 0) << c.what;
        // Joining both streams lets one comparison show that a successful change prints nothing at
        // all.
        EXPECT_EQ(result.out + result.err, "") << c.what;
    }
}

TEST(LeakAge, SecondNumberMinusOneHasAllBitsSet) {
    // The check sits inside the fake's answer, where the argument has the type that the library
    // receives. As unsigned 64-bit, -1 is UINT64_MAX, while a value extended with zeros would be
    // 0xFFFFFFFF.
    fake().on_buffer_leak_age_threshold_change = [](int, int32_t, int64_t second) {
        EXPECT_EQ(static_cast<uint64_t>(second), UINT64_MAX);
        return 0;
    };
    test_ctx ctx;
    ctx.number(KIV_TOK_HOST_LEAK_FIRST, 10).number(KIV_TOK_HOST_LEAK_SECOND, -1);
    EXPECT_EQ(call(kiv_cli_buf_leak_age_change, ctx).status, 0);
}

TEST(LeakAge, BindFailureReportsErrnoAndChangesNothing) {
    // The bind fails with ENOMEM, which is 12 on Linux and so appears as errno(12) in the expected
    // line.
    fake().on_bind = [](int, int, const kiv_sap_opt *, const char *) { return fail_with(ENOMEM); };
    test_ctx ctx;
    ctx.number(KIV_TOK_HOST_LEAK_FIRST, 10).number(KIV_TOK_HOST_LEAK_SECOND, 20);
    run_result result = call(kiv_cli_buf_leak_age_change, ctx);
    EXPECT_EQ(result.err, "kiv_cli_buf_leak_age_change: kiv_bind() failed - errno(12)\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    // No unbind is expected after a failed bind, since there is no handle to give back, and the
    // change must not be tried without one.
    EXPECT_EQ(fake().names(), name_list{"kiv_bind"});
}

struct refused_change_case {
    const char *what;
    // What the fake change call returns. The second row uses 3 to show that failure means
    // non-zero, not just negative.
    int result;
    // Put into errno by the fake change call and expected as a decimal number at the end of the
    // line.
    int error;
    std::string line;
};

TEST(LeakAge, RefusedChangeStillReleasesTheHandle) {
    const std::vector<refused_change_case> cases = {
        {"-1 with EINVAL", -1, EINVAL,
         "kiv_cli_buf_leak_age_change(): change age threshold failed. errno(22)\n"},
        {"any non-zero result", 3, EPERM,
         "kiv_cli_buf_leak_age_change(): change age threshold failed. errno(1)\n"},
    };
    for (const refused_change_case &c : cases) {
        reset_fake();
        // The row is captured by reference, which holds because the row outlives the call made in
        // this iteration and the next iteration installs a new answer.
        fake().on_buffer_leak_age_threshold_change = [&c](int, int32_t, int64_t) {
            errno = c.error;
            return c.result;
        };
        // Releasing must not disturb the errno that the line reports.
        fake().on_unbind = [](int, int) {
            // EBADF is 9, so a command that read errno after the unbind would print errno(9) where
            // the first row expects errno(22). The value has to be kept before the handle is
            // released.
            errno = EBADF;
            return 0;
        };
        test_ctx ctx;
        ctx.number(KIV_TOK_HOST_LEAK_FIRST, 10).number(KIV_TOK_HOST_LEAK_SECOND, 20);
        run_result result = call(kiv_cli_buf_leak_age_change, ctx);
        EXPECT_EQ(result.err, c.line) << c.what;
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(fake().names(),
                  (name_list{"kiv_bind", "kiv_buffer_leak_age_threshold_change", "kiv_unbind"}))
            << c.what;
        // Equal counts alone would also hold for zero binds and zero releases, so the number of
        // binds is fixed at one.
        EXPECT_EQ(fake().bound, 1) << c.what;
        EXPECT_EQ(fake().bound, fake().unbound) << c.what;
    }
}

struct missing_case {
    const char *what;
    token_list tokens;
    std::string line;
};

TEST(LeakAge, MissingNumberBindsNothing) {
    // The numbers are checked in order: an empty list lacks both, yet it gets the line about the
    // first.
    const std::string first = "kiv_cli_buf_leak_age_change: the first number is missing\n";
    const std::string second = "kiv_cli_buf_leak_age_change: the second number is missing\n";
    // A token that is absent, null or without a value leads to the same line, depending just on
    // its position.
    const std::vector<missing_case> cases = {
        {"no tokens", [](test_ctx &) {}, first},
        {"one token", [](test_ctx &c) { c.number(KIV_TOK_HOST_LEAK_FIRST, 10); }, second},
        {"first without a value",
         [](test_ctx &c) {
             c.no_value(KIV_TOK_HOST_LEAK_FIRST).number(KIV_TOK_HOST_LEAK_SECOND, 1);
         },
         first},
        {"second without a value",
         [](test_ctx &c) {
             c.number(KIV_TOK_HOST_LEAK_FIRST, 1).no_value(KIV_TOK_HOST_LEAK_SECOND);
         },
         second},
        {"null first token",
         [](test_ctx &c) { c.null_token().number(KIV_TOK_HOST_LEAK_SECOND, 1); }, first},
        {"null second token",
         [](test_ctx &c) { c.number(KIV_TOK_HOST_LEAK_FIRST, 1).null_token(); }, second},
    };
    for (const missing_case &c : cases) {
        reset_fake();
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_buf_leak_age_change, ctx);
        EXPECT_EQ(result.err, c.line) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(result.status, 1) << c.what;
        // Both numbers are checked before the bind, so a refused command has no handle to release.
        EXPECT_TRUE(fake().calls.empty()) << c.what;
    }
}

// ---- Dropping special buffers

struct drop_case {
    const char *what;
    token_list tokens;
    // Held as 64-bit values so that an unsigned SAP fits: the row with -1 expects 0xFFFFFFFF,
    // which is 4294967295, not -1.
    arg_list args; // node, vnode, SAP, selection word, first number, second number
};

// The command gathers its tokens into six values that start at zero and then makes a single call,
// without binding a handle first.
TEST(DropSpecial, TokensBecomeTheSixArguments) {
    const std::vector<drop_case> cases = {
        {"no tokens", [](test_ctx &) {}, {0, 0, 0, 0, 0, 0}},
        {"82 and 84",
         [](test_ctx &c) { c.keyword(KIV_TOK_DROP_CLASS_1).keyword(KIV_TOK_DROP_CLASS_3); },
         {0, 0, 0, 0x5000, 0, 0}},
        {"all four bits",
         [](test_ctx &c) {
             // The class keywords are ORed into the selection word, so their order does not
             // matter. A repeated keyword leaves the word as it was: class 2 twice gives 0x2000,
             // where adding would give 0x4000.
             c.keyword(KIV_TOK_DROP_CLASS_4)
                 .keyword(KIV_TOK_DROP_CLASS_2)
                 .keyword(KIV_TOK_DROP_CLASS_1)
                 .keyword(KIV_TOK_DROP_CLASS_3);
         },
         {0, 0, 0, 0xF000, 0, 0}},
        {"the same bit twice",
         [](test_ctx &c) { c.keyword(KIV_TOK_DROP_CLASS_2).keyword(KIV_TOK_DROP_CLASS_2); },
         {0, 0, 0, 0x2000, 0, 0}},
        {"87 sets 0x18 and the first number",
         [](test_ctx &c) { c.number(KIV_TOK_DROP_FIRST, 10); },
         {0, 0, 0, 0x0018, 10, 0}},
        {"86 sets the second number only",
         [](test_ctx &c) { c.number(KIV_TOK_DROP_SECOND, 4); },
         {0, 0, 0, 0, 0, 4}},
        {"zero counts are accepted",
         [](test_ctx &c) { c.number(KIV_TOK_DROP_SECOND, 0).number(KIV_TOK_DROP_FIRST, 0); },
         {0, 0, 0, 0x0018, 0, 0}},
        {"everything",
         [](test_ctx &c) {
             // "sup-2" becomes node 1 and vnode 2. The selection word is 0x8000 from class 4 ORed
             // with 0x0018 from the first number, giving 0x8018; the second number adds no bit.
             c.text(KIV_TOK_NODE_NAME, "sup-2")
                 .number(KIV_TOK_SAP, 12)
                 .keyword(KIV_TOK_DROP_CLASS_4)
                 .number(KIV_TOK_DROP_FIRST, 10)
                 .number(KIV_TOK_DROP_SECOND, 3);
         },
         {1, 2, 12, 0x8018, 10, 3}},
        {"lc", [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "lc"); }, {2, 0, 0, 0, 0, 0}},
        {"sup", [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup"); }, {1, 0, 0, 0, 0, 0}},
        {"the last node name wins",
         [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "lc").text(KIV_TOK_NODE_NAME, "sup-5"); },
         {1, 5, 0, 0, 0, 0}},
        {"SAP is unsigned",
         [](test_ctx &c) { c.number(KIV_TOK_SAP, -1); },
         {0, 0, 0xFFFFFFFF, 0, 0, 0}},
        {"node keywords and other ids are passed over",
         [](test_ctx &c) {
             // The sup and lc keywords do not choose a node in this command, just the node name
             // does. The negative number is accepted too, because its id is not one whose value is
             // checked.
             c.keyword(KIV_TOK_SUP)
                 .keyword(KIV_TOK_LC)
                 .number(50, -1)
                 .no_value(KIV_TOK_BUFFERS_NODE)
                 .null_token();
         },
         {0, 0, 0, 0, 0, 0}},
    };
    for (const drop_case &c : cases) {
        reset_fake();
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_buf_drop_msg, ctx);
        ASSERT_EQ(fake().names(), name_list{"kiv_drop_all_special_by_sap"}) << c.what;
        EXPECT_EQ(fake().calls[0].args, c.args) << c.what;
        EXPECT_EQ(result.out + result.err, "") << c.what;
    }
}

TEST(DropSpecial, ReturnsTheClientLibraryResultUnchanged) {
    // Positive, negative and zero answers must come back as they are, so neither a clamp to 0 or 1
    // nor a sign test in the command would pass.
    for (int answer : {0, 1, -1, 77}) {
        reset_fake();
        fake().on_drop_all_special_by_sap = [answer](uint32_t, uint8_t, uint32_t, uint32_t, int32_t,
                                                     int32_t) { return answer; };
        test_ctx ctx;
        ctx.number(KIV_TOK_SAP, 3);
        run_result result = call(kiv_cli_buf_drop_msg, ctx);
        EXPECT_EQ(result.status, answer);
        EXPECT_EQ(result.out, "");
    }
}

// A refusal with its line is a failure (negative); a silent one drops nothing (0).
struct drop_refusal_case {
    const char *what;
    token_list tokens;
    std::string out;
    // Zero by default, so the rows for silent refusals leave it out and the two rows with a
    // printed line set -1.
    int status = 0;
};

TEST(DropSpecial, RefusedCommandsMakeNoCall) {
    const std::vector<drop_refusal_case> cases = {
        {"86 negative", [](test_ctx &c) { c.number(KIV_TOK_DROP_SECOND, -1); }, ""},
        {"87 negative", [](test_ctx &c) { c.number(KIV_TOK_DROP_FIRST, -1); }, ""},
        {"41 without a value", [](test_ctx &c) { c.no_value(KIV_TOK_SAP); }, ""},
        {"49 without a value", [](test_ctx &c) { c.no_value(KIV_TOK_NODE_NAME); }, ""},
        {"86 without a value", [](test_ctx &c) { c.no_value(KIV_TOK_DROP_SECOND); }, ""},
        {"87 without a value", [](test_ctx &c) { c.no_value(KIV_TOK_DROP_FIRST); }, ""},
        {"valid tokens first",
         [](test_ctx &c) {
             // The SAP and the class are accepted before -5 is met, and still no call is made. The
             // drop happens after the whole list has been read, so a refused list is not carried
             // out in part.
             c.number(KIV_TOK_SAP, 3).keyword(KIV_TOK_DROP_CLASS_1).number(KIV_TOK_DROP_SECOND, -5);
         },
         ""},
        {"a refusal before valid tokens",
         [](test_ctx &c) { c.number(KIV_TOK_DROP_FIRST, -1).number(KIV_TOK_SAP, 3); }, ""},
        {"a name that is no node",
         [](test_ctx &c) { c.keyword(KIV_TOK_DROP_CLASS_1).text(KIV_TOK_NODE_NAME, "linecard"); },
         "Invalid node name: linecard. Must be sup or lc.\n", -1},
        {"sup-16", [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-16"); },
         "Invalid node name: sup-16. Must be sup or lc.\n", -1},
    };
    for (const drop_refusal_case &c : cases) {
        reset_fake();
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_buf_drop_msg, ctx);
        // The line about an invalid node name goes to standard output; the error stream stays
        // empty even when the status is -1.
        EXPECT_EQ(result.out, c.out) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_TRUE(fake().calls.empty()) << c.what;
    }
}

TEST(BufferControls, NullContextDoesNotCrash) {
    // Run in a child process, so that a crash shows up as a signal in the result and does not end
    // the whole test program.
    child_result leak = run_in_child([] { return kiv_cli_buf_leak_age_change(nullptr); });
    EXPECT_TRUE(leak.exited) << "signal " << leak.signal;
    EXPECT_EQ(leak.run.status, 1);
    child_result drop = run_in_child([] { return kiv_cli_buf_drop_msg(nullptr); });
    EXPECT_TRUE(drop.exited) << "signal " << drop.signal;
}

} // namespace
} // namespace kiv_test
