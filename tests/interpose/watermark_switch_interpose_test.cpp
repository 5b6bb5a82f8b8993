// SPDX-License-Identifier: Apache-2.0
// This executable defines the tunable helpers itself, as a host may: the watermark
// command must switch and show the service-wide tunable through these definitions.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// One call of either exported helper, set or print, in a common shape so that a single ordered
// list shows which was called and with what. For set, first is the tunable name and second the
// value as text; for print they are the label and the name.
struct tunable_call {
    std::string fn;
    uint32_t node_sel;
    std::string first;  // label or tunable name
    std::string second; // tunable name, or the value written
    bool operator==(const tunable_call &) const = default;
};

std::ostream &operator<<(std::ostream &out, const tunable_call &c) {
    return out << c.fn << "(" << c.node_sel << ", " << c.first << ", " << c.second << ")";
}

// Built on first use, so the exported helpers can record whatever the order in which globals are
// initialised.
std::vector<tunable_call> &tunable_calls() {
    static std::vector<tunable_call> calls;
    return calls;
}

int tunable_helper_result = 0; // what the host's helpers answer

std::string text_or_null(const char *text) {
    // Building a std::string from a null pointer is undefined; the text makes a null name show up
    // as a plain mismatch instead.
    return text == nullptr ? "(null)" : text;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
kiv_cli_set_value(uint32_t node_sel, const char *name, int32_t value) {
    tunable_calls().push_back({"set", node_sel, text_or_null(name), std::to_string(value)});
    return tunable_helper_result;
}

extern "C" __attribute__((visibility("default"))) int
kiv_cli_print_proc_entry(uint32_t node_sel, const char *label, const char *name) {
    tunable_calls().push_back({"print", node_sel, text_or_null(label), text_or_null(name)});
    return tunable_helper_result;
}

namespace kiv_test {
namespace {

struct switch_case {
    const char *name;
    std::vector<uint32_t> keywords; // the number tokens get the number 50
    std::vector<tunable_call> expected;
};

// With no node token the command passes selector 4. Unknown ids change nothing, so the same call
// is expected for them.
const tunable_call show_any{"print", 4, "enable", "watermark_enable"};

const std::vector<switch_case> switch_cases = {
    {"no tokens", {}, {show_any}},
    {"only unknown tokens", {9, 101}, {show_any}},
    {"node keyword only",
     {KIV_TOK_SUP},
     {{"print", KIV_TOK_DEBUG_SYSCALL, "enable", "watermark_enable"}}},
    {"switch on wins over parameters",
     {KIV_TOK_SAP, KIV_TOK_WM_ENABLE, KIV_TOK_WM_THRESHOLD, KIV_TOK_WM_DEFAULT},
     {{"set", KIV_TOK_DEBUG_REGISTRY, "watermark_enable", "1"}}},
    {"later switch wins",
     {KIV_TOK_WM_ENABLE, KIV_TOK_WM_DISABLE},
     {{"set", KIV_TOK_DEBUG_REGISTRY, "watermark_enable", "0"}}},
    {"on after off",
     {KIV_TOK_WM_DISABLE, KIV_TOK_WM_ENABLE},
     {{"set", KIV_TOK_DEBUG_REGISTRY, "watermark_enable", "1"}}},
    {"switch on the line card",
     {KIV_TOK_LC, KIV_TOK_WM_DISABLE},
     {{"set", KIV_TOK_DEBUG_ALL, "watermark_enable", "0"}}},
};

test_ctx switch_command(const std::vector<uint32_t> &keywords) {
    test_ctx ctx;
    for (uint32_t id : keywords) {
        // This relies on the ids from KIV_TOK_WM_INTERVAL to KIV_TOK_WM_MAX_PEAKS being one
        // unbroken run of number tokens; a switch keyword numbered inside it would be built with a
        // value.
        if (id == KIV_TOK_SAP || (id >= KIV_TOK_WM_INTERVAL && id <= KIV_TOK_WM_MAX_PEAKS)) {
            ctx.number(id, 50);
        } else {
            ctx.keyword(id);
        }
    }
    return ctx;
}

// The helper's failure is the command's: 1 for any non-zero answer.
TEST(WatermarkSwitch, GoesThroughTheHostsTunableHelpers) {
    for (const auto &[answer, status] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{-7, 1}}) {
        tunable_helper_result = answer;
        for (const switch_case &c : switch_cases) {
            // All cases run inside one test, so both recorders are emptied for each; otherwise the
            // calls of the previous case would be compared too.
            reset_fake();
            tunable_calls().clear();
            test_ctx ctx = switch_command(c.keywords);
            run_result result = call(kiv_cli_watermark_func, ctx);
            EXPECT_EQ(tunable_calls(), c.expected) << c.name;
            EXPECT_EQ(result.status, status) << c.name << ", helper answering " << answer;
            EXPECT_TRUE(fake().calls.empty()) << "no SAP parameter is shown or set: " << c.name;
        }
    }
}

TEST(WatermarkSwitch, RejectedNodeNameSwitchesNothing) {
    tunable_calls().clear();
    test_ctx ctx;
    ctx.text(KIV_TOK_NODE_NAME, "bogus").keyword(KIV_TOK_WM_ENABLE);
    run_result result = call(kiv_cli_watermark_func, ctx);
    EXPECT_TRUE(tunable_calls().empty());
    EXPECT_EQ(result.out, "Invalid node name: bogus. Must be sup or lc.\n");
    // The empty call list shows that this 1 comes from the refused name and not from the helpers'
    // last configured answer, which the test above can leave at -7.
    EXPECT_EQ(result.status, 1);
}

} // namespace
} // namespace kiv_test
