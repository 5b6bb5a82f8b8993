// SPDX-License-Identifier: Apache-2.0
// This executable defines get_lnode_id_from_node_name itself, as a host may; the
// library's handlers must then use this definition, not their own.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <cstring>

namespace {
int host_calls = 0;
}

extern "C" __attribute__((visibility("default"))) int get_lnode_id_from_node_name(const char *name,
                                                                                  uint8_t *vnode) {
    ++host_calls;
    *vnode = 0;
    return std::strcmp(name, "the-line-card") == 0 ? 2 : 0;
}

namespace kiv_test {

TEST(HostDefinedHelpers, StateDisplayUsesTheHostsNodeNameLookup) {
    temp_root root;
    root.write_tree("lc/state/current", "lc state\n");
    test_ctx ctx;
    ctx.text(KIV_TOK_NODE_NAME, "the-line-card").keyword(KIV_TOK_STATE_CURRENT);
    run_result result = call(kiv_cli_show_state, ctx);
    EXPECT_EQ(host_calls, 1);
    EXPECT_EQ(result.out, "lc state\n") << describe(result);
    EXPECT_EQ(result.status, 0);
}

} // namespace kiv_test
