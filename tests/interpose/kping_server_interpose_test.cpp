// This executable defines kping_server_do_action itself, as a host may; the kping
// server command must then use this definition for every exchange.
#include "support/kiv_test.h"

#include <vector>

namespace {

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
int fail_at_call = -1; // the exchange (counted from 0) that answers 1

} // namespace

extern "C" __attribute__((visibility("default"))) int
kping_server_do_action(uint32_t action, const struct kiv_addr *server, uint32_t sap,
                       uint32_t opt_value, int fast, int bind_flag, int persistent,
                       uint32_t opt_bit) {
    exchanges.push_back(
        {action, server->node, server->sap, sap, opt_value, fast, bind_flag, persistent, opt_bit});
    return static_cast<int>(exchanges.size()) - 1 == fail_at_call ? 1 : 0;
}

namespace kiv_test {

class HostDefinedExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        exchanges.clear();
        fail_at_call = -1;
    }
};

TEST_F(HostDefinedExchange, EachSapGoesThroughTheHostsExchange) {
    test_ctx ctx;
    ctx.keyword(114).keyword(117).keyword(118).keyword(119).number(122, 6).keyword(125);
    ctx.number(116, 0x101).text(115, "5,7");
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
    ctx.keyword(117).number(122, 6).keyword(125).text(115, "5").keyword(131);
    run_result result = call(kiv_cli_run_kping_server, ctx);
    EXPECT_EQ(result.status, 0) << describe(result);
    const std::vector<exchange_args> expected = {{9, 0xfe000000, 63, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(exchanges, expected);
}

TEST_F(HostDefinedExchange, TheHostsFailureStopsTheList) {
    fail_at_call = 1;
    test_ctx ctx;
    ctx.keyword(120).text(115, "1,2,3");
    run_result result = call(kiv_cli_run_kping_server, ctx);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error when doing bind/unbind for sap 2.\n") << describe(result);
    EXPECT_EQ(exchanges.size(), 2u);
}

} // namespace kiv_test
