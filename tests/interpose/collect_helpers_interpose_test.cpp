// SPDX-License-Identifier: Apache-2.0
// This executable defines the collection helpers itself, as a host may; the collection
// command must then call these definitions, not the library's own.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <string>
#include <vector>

namespace {

// Filled by the two helpers below in the order of their calls. It is shared by the tests, so each
// run clears it first.
std::vector<std::string> host_helper_calls;
int host_helper_result = 0; // what the host's helpers answer

} // namespace

// C linkage gives this the plain name that the library's call looks up, and default visibility
// exports it so that the dynamic linker can bind that call here. The linker does not compare
// parameter types, so they must be kept in step with the library's declaration by hand.
extern "C" __attribute__((visibility("default"))) int kiv_cli_collect_set(const char *name,
                                                                          int32_t value) {
    host_helper_calls.push_back("set " + std::string(name) + " " + std::to_string(value));
    return host_helper_result;
}

extern "C" __attribute__((visibility("default"))) int kiv_cli_collect_print(const char *label,
                                                                            const char *name) {
    host_helper_calls.push_back("print " + std::string(label) + " " + std::string(name));
    return host_helper_result;
}

namespace kiv_test {
namespace {

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

// A helper that fails fails the command, and the helpers after it are still called.
TEST(HostDefinedHelpers, CollectionCommandWritesThroughTheHostsHelper) {
    // The expected calls come in the handler's own order, not that of the tokens: the threshold is
    // given last but set first. The disable keyword becomes a 0 for collect_enable. Three helpers
    // answering 1 still give status 1, not their sum.
    for (int answer : {0, 1}) {
        temp_root root;
        host_helper_calls.clear();
        host_helper_result = answer;
        test_ctx ctx;
        ctx.keyword(KIV_TOK_COLLECT_DISABLE)
            .number(KIV_TOK_COLLECT_TOP_SAP_COUNT, 3)
            .number(KIV_TOK_COLLECT_THRESHOLD_SYS, 2);
        run_result result = call(kiv_cli_collect_func, ctx);
        EXPECT_EQ(joined(host_helper_calls), "set collect_threshold_sys 2\n"
                                             "set collect_top_sap_count 3\n"
                                             "set collect_enable 0\n")
            << "helpers answering " << answer;
        EXPECT_EQ(result.status, answer) << "the helpers' failure is the command's";
        EXPECT_EQ(result.out, "");
    }
}

TEST(HostDefinedHelpers, CollectionCommandPrintsThroughTheHostsHelper) {
    for (int answer : {0, 1}) {
        temp_root root;
        host_helper_calls.clear();
        host_helper_result = answer;
        // Called without tokens, the command prints its settings instead of changing them. All
        // five prints are expected even when the first one answers 1.
        run_result result = call(kiv_cli_collect_func);
        EXPECT_EQ(joined(host_helper_calls), "print threshold_sys collect_threshold_sys\n"
                                             "print threshold_sap collect_threshold_sap\n"
                                             "print interval collect_interval\n"
                                             "print top_sap_count collect_top_sap_count\n"
                                             "print enable collect_enable\n")
            << "helpers answering " << answer;
        EXPECT_EQ(result.status, answer);
    }
}

} // namespace
} // namespace kiv_test
