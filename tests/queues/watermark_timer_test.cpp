// SPDX-License-Identifier: Apache-2.0
// One SAP's watermark parameters (shown or set) and the service's timer defaults.
// The service-wide watermark switch is checked where its helpers can be replaced.
#include "support/kiv_test.h"
#include "support/record_bytes.h"

#include <kiv/tokens.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kiv_test {
namespace {

// Runs the watermark and timer command handlers on hand-built token lists and checks the printed
// text, the status and the library calls that the fake recorded. Tests turn tok values into a
// test_ctx through command(), and tables hold the rows that share one set of checks. Rows of a
// table share the fake, so each loop calls reset_fake() first and installs its answers after that.
// The order of the tokens matters, since many rows depend on which of two tokens comes last. This
// constant is the byte length of the watermark record, used both for the fake's answer and for the
// record expected to be sent.
constexpr std::size_t wm_info_size = 1157;

// A token as a command may carry it: a keyword, a number, a node name, or a null value.
enum class carries { keyword, number, name, nothing };

// The member what decides which of number and name is read; the other keeps its default. A numeric
// token carrying 0 thus stays distinct from one with no value. The name is borrowed, so it must
// outlive the token; the tables use string literals.
struct tok {
    uint32_t id;
    carries what;
    int32_t number = 0;
    const char *name = nullptr;
};

tok kw(uint32_t id) {
    return {id, carries::keyword};
}
tok num(uint32_t id, int32_t value) {
    return {id, carries::number, value};
}
tok node_name(const char *name) {
    return {KIV_TOK_NODE_NAME, carries::name, 0, name};
}
// Builds the malformed form of a token that should carry a number or a name, which the refusal
// tests rely on.
tok no_value(uint32_t id) {
    return {id, carries::nothing};
}

// Adds the tokens in list order, which the rows about later tokens winning depend on. The switch
// has no default, so a compiler that checks enum switches can point out a new kind that is not
// handled here.
test_ctx command(const std::vector<tok> &tokens) {
    test_ctx ctx;
    for (const tok &t : tokens) {
        switch (t.what) {
        case carries::keyword:
            ctx.keyword(t.id);
            break;
        case carries::number:
            ctx.number(t.id, t.number);
            break;
        case carries::name:
            ctx.text(t.id, t.name);
            break;
        case carries::nothing:
            ctx.no_value(t.id);
            break;
        }
    }
    return ctx;
}

run_result watermark(const std::vector<tok> &tokens) {
    test_ctx ctx = command(tokens);
    return call(kiv_cli_watermark_func, ctx);
}

// Call arguments are compared as int64_t, so the 32-bit pattern of -1 has to be written as
// 4294967295; a plain -1 would not match.
constexpr int64_t no_sap = 0xFFFFFFFF; // -1 as the set call's unsigned SAP number

// In set_args, -1 in the last three places means the parameter was not given, while the SAP uses
// no_sap for that.
struct set_case {
    const char *name;
    std::vector<tok> tokens;
    std::vector<int64_t> set_args; // node, vnode, sap, threshold %, interval s, max peaks
};

// Defaults are 80 %, 60 s and 5 peaks, and they overwrite what came before: threshold 90 then
// defaults sends 80, defaults then 90 sends 90 with 60 and 5 kept. "sup-3" becomes node 1, vnode
// 3, and "lc" node 2, vnode 0; the sup keyword leaves node 0. A peak count of 0 is a real setting,
// not an absent one. The show token between two intervals does not turn the command into a
// display.
const std::vector<set_case> set_cases = {
    {"SAP and defaults", {num(KIV_TOK_SAP, 20), kw(KIV_TOK_WM_DEFAULT)}, {0, 0, 20, 80, 60, 5}},
    {"defaults win over an earlier threshold",
     {num(KIV_TOK_WM_THRESHOLD, 90), kw(KIV_TOK_WM_DEFAULT)},
     {0, 0, no_sap, 80, 60, 5}},
    {"a later threshold wins over defaults",
     {kw(KIV_TOK_WM_DEFAULT), num(KIV_TOK_WM_THRESHOLD, 90)},
     {0, 0, no_sap, 90, 60, 5}},
    {"max peak count alone", {num(KIV_TOK_WM_MAX_PEAKS, 7)}, {0, 0, no_sap, -1, -1, 7}},
    {"named supervisor vnode",
     {num(KIV_TOK_SAP, 20), node_name("sup-3"), num(KIV_TOK_WM_INTERVAL, 30)},
     {1, 3, 20, -1, 30, -1}},
    {"keywords do not choose the node",
     {kw(KIV_TOK_SUP), num(KIV_TOK_SAP, 20), num(KIV_TOK_WM_THRESHOLD, 50)},
     {0, 0, 20, 50, -1, -1}},
    {"line card by name",
     {kw(KIV_TOK_SUP), node_name("lc"), num(KIV_TOK_SAP, 5), num(KIV_TOK_WM_MAX_PEAKS, 0)},
     {2, 0, 5, -1, -1, 0}},
    {"later interval wins",
     {num(KIV_TOK_WM_INTERVAL, 10), kw(KIV_TOK_SETTINGS_SHOW), num(KIV_TOK_WM_INTERVAL, 20),
      num(KIV_TOK_STATE_HISTORY, 99)},
     {0, 0, no_sap, -1, 20, -1}},
};

TEST(WatermarkSet, PassesTheParametersThatTheTokensLeave) {
    for (const set_case &c : set_cases) {
        reset_fake();
        run_result result = watermark(c.tokens);
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        // The full list of names is compared, so a bind around the set call would fail here; only
        // the display path opens a handle.
        EXPECT_EQ(fake().names(), std::vector<std::string>{"kiv_sap_info_set_wm"}) << c.name;
        std::vector<kiv_call> sets = fake().calls_of("kiv_sap_info_set_wm");
        ASSERT_EQ(sets.size(), 1u) << c.name;
        EXPECT_EQ(sets[0].args, c.set_args) << c.name;
    }
}

// Here the sup or lc keyword does choose the node, unlike for a SAP's parameters. Both files start
// at 0, so a write to the wrong node shows up as a change in the lc file.
TEST(WatermarkSwitch, WritesTheTunableOfTheChosenNode) {
    temp_root root;
    root.write_tree("sup/conf/watermark_enable", "0\n");
    root.write_tree("lc/conf/watermark_enable", "0\n");
    run_result on = watermark({kw(KIV_TOK_SUP), kw(KIV_TOK_WM_ENABLE), num(KIV_TOK_SAP, 20),
                               num(KIV_TOK_WM_THRESHOLD, 90)});
    EXPECT_EQ(on.status, 0) << describe(on);
    EXPECT_EQ(root.read(root.tree("sup/conf/watermark_enable")), "1\n");
    EXPECT_EQ(root.read(root.tree("lc/conf/watermark_enable")), "0\n");
    // The enable token takes precedence: SAP 20 and threshold 90 are in the same command, yet no
    // library call is made.
    EXPECT_TRUE(fake().calls.empty()) << "the SAP's parameters are not applied";
}

// A lone node keyword shows the tunable. Adding a SAP number or the settings-show token makes the
// command query a SAP's parameters instead, as the display rows do.
TEST(WatermarkSwitch, CommandWithoutSettingsShowsTheTunable) {
    temp_root root;
    root.write_tree("lc/conf/watermark_enable", "1\n");
    run_result shown = watermark({kw(KIV_TOK_LC)});
    EXPECT_EQ(shown.out, "enable: \n1\n") << describe(shown);
    EXPECT_EQ(shown.status, 0);
}

// Without the node's tunable the helpers' line is the only word, and the command fails.
TEST(WatermarkSwitch, MissingTunableFailsTheSwitchAndItsDisplay) {
    const std::pair<const char *, std::vector<tok>> cases[] = {
        {"switch", {kw(KIV_TOK_LC), kw(KIV_TOK_WM_DISABLE)}},
        {"display", {kw(KIV_TOK_LC)}},
    };
    for (const auto &[what, tokens] : cases) {
        temp_root root;
        // With only the sup file present, a handler that fell back to the other node would print
        // its value or, for the disable row, overwrite the 1 checked below.
        root.write_tree("sup/conf/watermark_enable", "1\n"); // not the chosen node
        run_result result = watermark(tokens);
        EXPECT_EQ(result.out, "error fetching/seting kiv conf/watermark_enable\n")
            << what << "\n"
            << describe(result);
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(root.read(root.tree("sup/conf/watermark_enable")), "1\n") << what;
    }
}

// The status is the library's own result passed through, so -4 comes back as -4. EINVAL has its
// own wording, which adds the max peak count; the other row names only the error and the node,
// vnode and SAP.
struct set_failure_case {
    int error;
    int result;
    const char *line;
};

const set_failure_case set_failure_cases[] = {
    {EINVAL, -1,
     "Invalid input errno(22): SAP(20) may not be bound to node(1) and vnode(3) or invalid max "
     "peak count(7)\n"},
    {EIO, -4, "errno 5 fetching watermark information for (node,vnode,sap) = (1,3,20)\n"},
};

TEST(WatermarkSet, FailureReportsAndReturnsTheResult) {
    for (const set_failure_case &c : set_failure_cases) {
        reset_fake();
        int error = c.error;
        int answer = c.result;
        fake().on_sap_info_set_wm = [error, answer](uint32_t, uint8_t, uint32_t, int32_t, int32_t,
                                                    int32_t) {
            // Set right before returning, because the handler picks its message from errno as well
            // as from the result.
            errno = error;
            return answer;
        };
        run_result result =
            watermark({num(KIV_TOK_SAP, 20), node_name("sup-3"), num(KIV_TOK_WM_MAX_PEAKS, 7)});
        EXPECT_EQ(result.out, c.line) << describe(result);
        EXPECT_EQ(result.status, c.result);
    }
}

// threshold 41 %, 4545 bytes, interval 49 s, max peak count 6, at the record's offsets.
std::vector<uint8_t> wm_parameters() {
    std::vector<uint8_t> b(wm_info_size, 0);
    put<int32_t>(b, 41, 41);
    put<int32_t>(b, 45, 4545);
    put<int32_t>(b, 49, 49);
    put<int32_t>(b, 53, 6);
    return b;
}

// The bytes are moved into the lambda, which owns them after this function returns. The answer
// overwrites the whole record, including the SAP and node that were sent.
void answer_wm(std::vector<uint8_t> bytes) {
    fake().on_sap_info_get_wm = [bytes = std::move(bytes)](int, kiv_sap_wm_info *wm) {
        fill_bytes(wm, bytes);
        return 0;
    };
}

// The last three members are what the query must carry; without a SAP token its number is
// 0xFFFFFFFF.
struct display_case {
    const char *name;
    std::vector<tok> tokens;
    uint32_t sap;
    uint32_t node;
    uint8_t vnode;
};

const std::vector<display_case> display_cases = {
    {"SAP on a named node", {num(KIV_TOK_SAP, 20), node_name("sup-2")}, 20, 1, 2},
    {"token 168 alone", {kw(KIV_TOK_SETTINGS_SHOW)}, 0xFFFFFFFFu, 0, 0},
    {"keywords do not choose the node",
     {kw(KIV_TOK_LC), num(KIV_TOK_SAP, 8), kw(KIV_TOK_SETTINGS_SHOW)},
     8,
     0,
     0},
};

TEST(WatermarkDisplay, ShowsTheSapsParametersWhenNoneAreGiven) {
    for (const display_case &c : display_cases) {
        reset_fake();
        answer_wm(wm_parameters());
        run_result result = watermark(c.tokens);
        EXPECT_EQ(result.out, "threshold(41% 4545 bytes) interval(49 sec) max peak count(6)\n")
            << c.name << "\n"
            << describe(result);
        EXPECT_EQ(result.status, 0) << c.name;
        // Order matters: the query needs the handle from the bind, and the handler must unbind a
        // handle it opened itself.
        EXPECT_EQ(fake().names(),
                  (std::vector<std::string>{"kiv_bind", "kiv_sap_info_get_wm", "kiv_unbind"}))
            << c.name;
        // Comparing the full record shows that the handler clears it before filling it: apart from
        // the SAP at 0, the node at 4 and the vnode at 8, each byte must be zero. The fake's
        // answer has zeros in those fields, so a match for SAP 20 also shows that the recorded
        // bytes were taken before the answer was written.
        std::vector<uint8_t> expected_sent(wm_info_size, 0);
        put<uint32_t>(expected_sent, 0, c.sap);
        put<uint32_t>(expected_sent, 4, c.node);
        put<uint8_t>(expected_sent, 8, c.vnode);
        std::vector<kiv_call> queries = fake().calls_of("kiv_sap_info_get_wm");
        ASSERT_EQ(queries.size(), 1u) << c.name;
        EXPECT_EQ(queries[0].bytes, expected_sent) << c.name;
        EXPECT_EQ(fake().live_handles(), 0) << c.name;
    }
}

// A failed query ends with status 1, whereas a failed set returns the library's result. The handle
// has to be released on this path too.
TEST(WatermarkDisplay, FailedQueryPrintsTheFetchLineAndFails) {
    fake().on_sap_info_get_wm = [](int, kiv_sap_wm_info *) { return fail_with(EIO); };
    run_result result = watermark({num(KIV_TOK_SAP, 20), node_name("sup-3")});
    EXPECT_EQ(result.out, "kiv_cli_watermark_func: errno 5 fetching wm information for "
                          "(node,vnode,sap) = (1,3,20)\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(fake().live_handles(), 0);
}

// A handle lent by the context belongs to the caller, so the handler neither binds nor unbinds; 12
// must reach the query unchanged.
TEST(WatermarkDisplay, LentHandleIsUsedAndKept) {
    answer_wm(wm_parameters());
    test_ctx ctx = command({num(KIV_TOK_SAP, 20)});
    ctx.lent_handle(12);
    run_result result = call(kiv_cli_watermark_func, ctx);
    EXPECT_EQ(fake().names(), std::vector<std::string>{"kiv_sap_info_get_wm"});
    EXPECT_EQ(fake().calls_of("kiv_sap_info_get_wm")[0].args[0], 12);
    EXPECT_EQ(result.status, 0);
}

// Without a handle there is nothing to query: the bind failure is the one line.
TEST(WatermarkDisplay, BindFailureIsTheOneLineAndFails) {
    const struct {
        const char *name;
        uint32_t bind_mode;
        const char *err;
    } cases[] = {
        {"bind fails", 0, "get_kiv_q_handle :: Bind Failed - Resource temporarily unavailable\n"},
        {"bind forbidden", 1, "get_kiv_q_handle :: Bind Failed - Operation not permitted\n"},
    };
    for (const auto &c : cases) {
        reset_fake();
        answer_wm(wm_parameters());
        fake().on_bind = [](int, int, const kiv_sap_opt *, const char *) {
            return fail_with(EAGAIN);
        };
        test_ctx ctx = command({num(KIV_TOK_SAP, 20)});
        ctx.bind_mode(c.bind_mode);
        run_result result = call(kiv_cli_watermark_func, ctx);
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_TRUE(fake().calls_of("kiv_sap_info_get_wm").empty()) << c.name;
        // No handle was obtained, so there is none to release.
        EXPECT_TRUE(fake().calls_of("kiv_unbind").empty()) << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
    }
}

struct refused_case {
    const char *name;
    std::vector<tok> tokens;
    int status;
    const char *out;
};

// The bad token stands first in some rows and after valid ones in others, with the same result.
// "sup-16" is refused where "sup-3" is accepted elsewhere, so the vnode number is range-checked.
// The messages give the token's number: 41 for the SAP, 165 for the threshold.
const std::vector<refused_case> refused_cases = {
    {"name not accepted",
     {num(KIV_TOK_SAP, 20), node_name("bogus"), num(KIV_TOK_WM_MAX_PEAKS, 7)},
     1,
     "Invalid node name: bogus. Must be sup or lc.\n"},
    {"name out of range",
     {node_name("sup-16"), num(KIV_TOK_SAP, 20)},
     1,
     "Invalid node name: sup-16. Must be sup or lc.\n"},
    {"SAP token without number",
     {no_value(KIV_TOK_SAP), num(KIV_TOK_WM_THRESHOLD, 90)},
     1,
     "No number given for token 41\n"},
    {"threshold token without number",
     {num(KIV_TOK_SAP, 3), no_value(KIV_TOK_WM_THRESHOLD)},
     1,
     "No number given for token 165\n"},
};

// An empty call list shows that tokens are checked before acting, so valid settings beside a bad
// one are not applied in part.
TEST(Watermark, BadTokensStopTheCommandBeforeAnyCall) {
    for (const refused_case &c : refused_cases) {
        reset_fake();
        run_result result = watermark(c.tokens);
        EXPECT_EQ(result.out, c.out) << c.name << "\n" << describe(result);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_TRUE(fake().calls.empty()) << c.name;
    }
}

// Unlike a number token without its number, this prints nothing and returns 0, but the SAP and
// peak count around it are still not applied.
TEST(Watermark, NodeNameWithoutValueEndsSilently) {
    run_result result = watermark(
        {num(KIV_TOK_SAP, 20), no_value(KIV_TOK_NODE_NAME), num(KIV_TOK_WM_MAX_PEAKS, 7)});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(fake().calls.empty());
}

// What kiv_timer_info reads: timeout 30 s, max timer 600, written at words 1 and 2.
int read_defaults(int op, kiv_timer_rec *rec) {
    if (op == 0) {
        int32_t timeout = 30;
        int32_t max_timer = 600;
        std::memcpy(reinterpret_cast<uint8_t *>(rec) + 4, &timeout, 4);
        std::memcpy(reinterpret_cast<uint8_t *>(rec) + 8, &max_timer, 4);
    }
    return 0;
}

// An op of 0 reads the defaults and 1 sets them; -1 in sent marks a value that was not given.
struct timer_case {
    const char *name;
    std::vector<tok> tokens;
    int op;
    std::vector<int32_t> sent; // flag, timeout, max timer
    const char *out;
};

// The show token cancels the decision to set, not the values already stored: timeout 15 followed
// by show sends op 0 with {0, 15, -1}, and the read then replaces 15 with 30 for display. A
// setting after show makes it a set again. The flag alone counts as a setting, while the trailing
// debug token does not, so that row stays a read.
const std::vector<timer_case> timer_cases = {
    {"no tokens", {}, 0, {0, -1, -1}, "default timeout(30 sec) max_timer(600)\n"},
    {"timeout and max timer",
     {num(KIV_TOK_TIMER_TIMEOUT, 15), num(KIV_TOK_TIMER_MAX_TIMER, 900)},
     1,
     {0, 15, 900},
     ""},
    {"reset after a setting",
     {num(KIV_TOK_TIMER_TIMEOUT, 15), kw(KIV_TOK_TIMER_SHOW)},
     0,
     {0, 15, -1},
     "default timeout(30 sec) max_timer(600)\n"},
    {"setting after a reset",
     {kw(KIV_TOK_TIMER_SHOW), num(KIV_TOK_TIMER_MAX_TIMER, 900)},
     1,
     {0, -1, 900},
     ""},
    {"flag alone", {kw(KIV_TOK_TIMER_FLAG)}, 1, {1, -1, -1}, ""},
    {"flag then reset",
     {kw(KIV_TOK_TIMER_FLAG), kw(KIV_TOK_TIMER_SHOW), num(KIV_TOK_DEBUG_SYNC, 5)},
     0,
     {1, -1, -1},
     "default timeout(30 sec) max_timer(600)\n"},
    {"later value wins",
     {num(KIV_TOK_TIMER_TIMEOUT, 1), num(KIV_TOK_TIMER_TIMEOUT, 2)},
     1,
     {0, 2, -1},
     ""},
};

TEST(Timer, SetsWhenSettingsCountElseShowsWhatTheReadLeft) {
    for (const timer_case &c : timer_cases) {
        reset_fake();
        fake().on_timer_info = read_defaults;
        test_ctx ctx = command(c.tokens);
        run_result result = call(kiv_cli_timer_func, ctx);
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.status, 0) << c.name;
        std::vector<kiv_call> calls = fake().calls_of("kiv_timer_info");
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].args[0], c.op) << c.name;
        // Stops the test if the record is not three 32-bit words, before the reads at offsets 0, 4
        // and 8.
        ASSERT_EQ(calls[0].bytes.size(), 12u) << c.name;
        std::vector<int32_t> sent{get<int32_t>(calls[0].bytes, 0), get<int32_t>(calls[0].bytes, 4),
                                  get<int32_t>(calls[0].bytes, 8)};
        EXPECT_EQ(sent, c.sent) << c.name;
    }
}

// The fake fails without touching the record, so the handler's initial -1 values are what gets
// printed; the failure shows only in the status.
TEST(Timer, DisplayPrintsTheRecordWhateverTheReadReturnedAndAFailedReadFails) {
    fake().on_timer_info = [](int, kiv_timer_rec *) { return fail_with(EIO); };
    run_result result = call(kiv_cli_timer_func);
    EXPECT_EQ(result.out, "default timeout(-1 sec) max_timer(-1)\n");
    EXPECT_EQ(result.status, 1);
}

// A value that was not given prints as "not given" here, not as the -1 the record holds. EINVAL is
// worded as a refusal, while EIO gets the general errno line.
struct timer_refusal_case {
    const char *name;
    std::vector<tok> tokens;
    int error;
    const char *line;
};

const std::vector<timer_refusal_case> timer_refusal_cases = {
    {"timeout refused",
     {num(KIV_TOK_TIMER_TIMEOUT, 600)},
     EINVAL,
     "Invalid input errno(22): the device refused default timeout(600 sec) max_timer(not "
     "given)\n"},
    {"both refused",
     {num(KIV_TOK_TIMER_TIMEOUT, 15), num(KIV_TOK_TIMER_MAX_TIMER, 10)},
     EINVAL,
     "Invalid input errno(22): the device refused default timeout(15 sec) max_timer(10)\n"},
    {"flag alone, device fault",
     {kw(KIV_TOK_TIMER_FLAG)},
     EIO,
     "errno 5 setting timer defaults: default timeout(not given) max_timer(not given)\n"},
};

// The device's refusal is said with the values asked for, even when the failed call
// changed the record it was handed.
TEST(Timer, RefusedSetSaysWhatWasRefusedAndFails) {
    for (const timer_refusal_case &c : timer_refusal_cases) {
        reset_fake();
        int error = c.error;
        fake().on_timer_info = [error](int, kiv_timer_rec *rec) {
            // Each 32-bit word becomes 2139062143, so a message built from the record after the
            // call would show that number instead of, say, 600.
            std::memset(rec, 0x7f, sizeof *rec);
            return fail_with(error);
        };
        test_ctx ctx = command(c.tokens);
        run_result result = call(kiv_cli_timer_func, ctx);
        EXPECT_EQ(result.out, c.line) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
    }
}

// The flag alone would have caused a set, but the bad timeout after it must prevent the call.
TEST(Timer, NumberTokenWithoutNumberIsRefused) {
    test_ctx ctx = command({kw(KIV_TOK_TIMER_FLAG), no_value(KIV_TOK_TIMER_TIMEOUT)});
    run_result result = call(kiv_cli_timer_func, ctx);
    EXPECT_EQ(result.out, "No number given for token 170\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(fake().calls.empty());
}

// Each handler runs in a child process, so a crash is reported as a signal instead of ending the
// test run. For a null context only a normal exit is required, not a particular status. The
// watermark answer is installed first because the crowded context leads that handler to a display.
TEST(WatermarkAndTimer, MalformedContextsDoNotCrash) {
    answer_wm(wm_parameters());
    for (handler_fn handler : {kiv_cli_watermark_func, kiv_cli_timer_func}) {
        child_result none = run_in_child([handler] { return handler(nullptr); });
        EXPECT_TRUE(none.exited) << "signal " << none.signal;
        test_ctx crowded;
        crowded.null_token();
        while (crowded.count() < 255) {
            // Even counts give 41, the SAP, and odd counts give 41 + 129 = 170, the timeout, so
            // each handler meets its own number token many times, mixed with the other command's.
            crowded.number(KIV_TOK_SAP + crowded.count() % 2 * 129, crowded.count()); // 41 and 170
        }
        child_result full = run_in_child([&] { return handler(crowded.get()); });
        EXPECT_TRUE(full.exited) << "signal " << full.signal;
        EXPECT_EQ(full.run.status, 0);
    }
}

} // namespace
} // namespace kiv_test
