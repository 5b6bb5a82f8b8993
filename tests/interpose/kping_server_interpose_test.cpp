// SPDX-License-Identifier: Apache-2.0
// This executable defines kping_server_do_action itself, as a host may; the kping
// server command must then use this definition for every exchange.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <vector>

namespace {

// One recorded call of the host's definition. The server address is flattened into node and sap,
// so a record keeps nothing that points at the caller's kiv_addr. Rows are built positionally,
// both when recording and in the expected lists, so the field order must stay that of the
// initialisers.
struct exchange_args {
    uint32_t action;
    uint32_t server_node;
    uint32_t server_sap;
    uint32_t sap;
    uint32_t opt_value;
    int fast;
    int bind_flag;
    int persistent;
    uint32_t opt_bit;
    bool operator==(const exchange_args &) const = default;
};

std::vector<exchange_args> exchanges;
// -1 lets every call succeed, since the index of a call is never below 0.
int fail_at_call = -1; // the exchange (counted from 0) that answers 1

} // namespace

extern "C" __attribute__((visibility("default"))) int
kping_server_do_action(uint32_t action, const struct kiv_addr *server, uint32_t sap,
                       uint32_t opt_value, int fast, int bind_flag, int persistent,
                       uint32_t opt_bit) {
    exchanges.push_back(
        {action, server->node, server->sap, sap, opt_value, fast, bind_flag, persistent, opt_bit});
    // The call was pushed above, so its index is the size less one: with fail_at_call at 1, the
    // second call sees size 2 and answers 1, and is still on record.
    return static_cast<int>(exchanges.size()) - 1 == fail_at_call ? 1 : 0;
}

namespace kiv_test {

class HostDefinedExchange : public ::testing::Test {
  protected:
    // Both variables outlive a test; without this, the 1 left by the failing-list test would make
    // another test's second exchange fail.
    void SetUp() override {
        exchanges.clear();
        fail_at_call = -1;
    }
};

TEST_F(HostDefinedExchange, EachSapGoesThroughTheHostsExchange) {
    test_ctx ctx;
    ctx.keyword(KIV_TOK_KPS_BIND)
        .keyword(KIV_TOK_KPS_FAST)
        .keyword(KIV_TOK_KPS_PERSISTENT)
        .keyword(KIV_TOK_KPS_BIND_FLAG)
        .number(KIV_TOK_KPS_OPTION_VALUE, 6)
        .keyword(KIV_TOK_KPS_BIT_0X10);
    ctx.number(KIV_TOK_KPS_ADDRESS, 0x101).text(KIV_TOK_KPS_SAPS, "5,7");
    run_result result = call(kiv_cli_run_kping_server, ctx);
    EXPECT_EQ(result.status, 0) << describe(result);
    const std::vector<exchange_args> expected = {
        {1, 0x101, 63, 5, 6, 1, 1, 1, 0x10},
        {1, 0x101, 63, 7, 6, 1, 1, 1, 0x10},
    };
    EXPECT_EQ(exchanges, expected);
    EXPECT_TRUE(fake().calls.empty()); // the library's own exchange was not used
}

TEST_F(HostDefinedExchange, ActionsWithoutSapPassZeros) {
    test_ctx ctx;
    ctx.keyword(KIV_TOK_KPS_FAST)
        .number(KIV_TOK_KPS_OPTION_VALUE, 6)
        .keyword(KIV_TOK_KPS_BIT_0X10)
        .text(KIV_TOK_KPS_SAPS, "5")
        .keyword(KIV_TOK_KPS_SHOW);
    run_result result = call(kiv_cli_run_kping_server, ctx);
    EXPECT_EQ(result.status, 0) << describe(result);
    // Show is action 9 and keeps the default node and SAP 63; the fast switch, option value, bit
    // and SAP 5 given above must not reach the exchange.
    const std::vector<exchange_args> expected = {{9, 0xfe000000, 63, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(exchanges, expected);
}

TEST_F(HostDefinedExchange, TheHostsFailureStopsTheList) {
    fail_at_call = 1;
    test_ctx ctx;
    ctx.keyword(KIV_TOK_KPS_UNBIND).text(KIV_TOK_KPS_SAPS, "1,2,3");
    run_result result = call(kiv_cli_run_kping_server, ctx);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error when doing bind/unbind for sap 2.\n") << describe(result);
    // SAP 3 is not tried: the failing second call is the last on record.
    EXPECT_EQ(exchanges.size(), 2u);
}

} // namespace kiv_test
