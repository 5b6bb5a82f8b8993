// SPDX-License-Identifier: Apache-2.0
// The buffer listing and the drop command check node names through the exported
// lookup; this executable defines its own (helper_interpose_test.cpp), which accepts
// "the-line-card" as node 2 and nothing else.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

namespace kiv_test {
namespace {

TEST(HostDefinedHelpers, BufferListingUsesTheHostsNodeNameLookup) {
    temp_root root;
    root.install_tool("kshow");
    test_ctx ctx;
    ctx.text(KIV_TOK_BUFFERS_NODE, "the-line-card");
    run_result result = call(kiv_cli_show_buffers_details, ctx);
    EXPECT_EQ(root.tool_calls(), (std::vector<tool_call>{{"kshow", {"-n", "the-line-card"}}}))
        << to_string(root.tool_calls());
    EXPECT_EQ(result.status, 0) << describe(result);
}

TEST(HostDefinedHelpers, DropUsesTheHostsNodeNameLookup) {
    test_ctx ctx;
    ctx.text(KIV_TOK_NODE_NAME, "the-line-card");
    call(kiv_cli_buf_drop_msg, ctx);
    ASSERT_EQ(fake().calls_of("kiv_drop_all_special_by_sap").size(), 1u);
    EXPECT_EQ(fake().calls[0].args, (std::vector<int64_t>{2, 0, 0, 0, 0, 0}));

    reset_fake();
    test_ctx sup;
    sup.text(KIV_TOK_NODE_NAME, "sup");
    run_result refused = call(kiv_cli_buf_drop_msg, sup);
    EXPECT_EQ(refused.out, "Invalid node name: sup. Must be sup or lc.\n");
    EXPECT_TRUE(fake().calls.empty());
}

} // namespace
} // namespace kiv_test
