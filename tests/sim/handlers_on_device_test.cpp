// SPDX-License-Identifier: Apache-2.0
// The CLI's handlers, as the host calls them, on a generated device: every command
// family answers with the device's data, through the simulated client library and
// the device's own programs.
#include "devroot/devroot.h"
#include "kiv/cli_ctx.h"
#include "kiv/handlers.h"
#include "platform/kiv_client.h"
#include "sim_test_support.h"

#include <kiv/tokens.h>

#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kiv_test;

namespace {

// A parse context as a host builds one; copies build their own.
class command {
  public:
    command &keyword(uint32_t id) { return add({id, kind::keyword, 0, {}}); }
    command &number(uint32_t id, int32_t value) { return add({id, kind::number, value, {}}); }
    command &text(uint32_t id, const std::string &value) { return add({id, kind::text, 0, value}); }
    command &negated() {
        negation_ = 1;
        return *this;
    }
    cli_cmd_ctx *get() {
        ctx_ = cli_cmd_ctx{};
        ctx_.kiv_handle = -1;
        ctx_.negation = negation_;
        tokens_.clear();
        numbers_.clear();
        texts_.clear();
        for (const spec &s : specs_) {
            tokens_.push_back(cli_token{});
            tokens_.back().token_id = s.id;
            if (s.type == kind::number) {
                numbers_.push_back(s.number);
                tokens_.back().value = &numbers_.back();
            } else if (s.type == kind::text) {
                texts_.push_back(s.text);
                tokens_.back().value = texts_.back().data();
            }
            ctx_.tokens[ctx_.token_count++] = &tokens_.back();
        }
        return &ctx_;
    }

  private:
    enum class kind { keyword, number, text };
    struct spec {
        uint32_t id;
        kind type;
        int32_t number;
        std::string text;
    };
    command &add(spec s) {
        specs_.push_back(std::move(s));
        return *this;
    }
    std::vector<spec> specs_;
    uint32_t negation_ = 0;
    cli_cmd_ctx ctx_{};
    std::deque<cli_token> tokens_;
    std::deque<int32_t> numbers_;
    std::deque<std::string> texts_;
};

// A SAP of the supervisor whose record carries watermark peaks.
int32_t sap_with_peaks() {
    int handle = kiv_bind(2, -1, nullptr, "sim-test-client");
    int32_t found = 0;
    for (uint32_t sap = 1; sap <= 300 && found == 0; ++sap) {
        std::vector<uint8_t> info(228, 0);
        put<uint32_t>(info, 0, sap);
        put<uint32_t>(info, 4, 1);
        kiv_sap_info_get_for_sap(handle, reinterpret_cast<kiv_sap_info *>(info.data()));
        if (get<int32_t>(info.data(), 104) != -1) {
            found = static_cast<int32_t>(sap);
        }
    }
    kiv_unbind(handle, 0);
    return found;
}

struct answer {
    int status;
    std::string out;
};

answer call(int (*handler)(cli_cmd_ctx *), command cmd) {
    answer a{};
    a.out = captured_stdout([&] { a.status = handler(cmd.get()); });
    return a;
}

class OnDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(kiv_sim::make_device_root(root.dir(), error)) << error;
    }
    scratch_root root;
};

} // namespace

TEST_F(OnDevice, StatisticsTreeDisplaysAndTunables) {
    struct display {
        const char *what;
        int (*handler)(cli_cmd_ctx *);
        command cmd;
        const char *shows;
    } cases[] = {
        {"state", kiv_cli_show_state, command().keyword(KIV_TOK_SUP).keyword(KIV_TOK_STATE_CURRENT),
         "kiv state   : RUNNING"},
        {"state of sup-2", kiv_cli_show_state,
         command().text(KIV_TOK_NODE_NAME, "sup-2").keyword(KIV_TOK_STATE_CURRENT),
         "vdc         : 3"},
        {"basket", kiv_cli_show_basket,
         command().keyword(KIV_TOK_SUP).keyword(KIV_TOK_BASKET_STATS), "entries: "},
        {"memory", kiv_cli_show_memory, command(), "pool size           : 4194304 bytes"},
        {"buddy", kiv_cli_show_memory_buddy, command(), "path = /proc/orvo/sw/kiv\norder "},
        {"buffers", kiv_cli_show_buffers, command(), "buffers in use      : "},
        {"sequence numbers", kiv_cli_show_sequence_numbers, command().keyword(KIV_TOK_SUP),
         "unacked: "},
        {"sync mode of lc", kiv_cli_show_sync_mode, command().keyword(KIV_TOK_LC),
         "sync mode: none"},
        {"collection settings", kiv_cli_collect_func, command(), "threshold_sys: \n80\n"},
        {"app details", kiv_cli_show_app_details, command().number(KIV_TOK_APP_NUMBER, 5),
         "application 5 forwarding-table"},
    };
    for (display &d : cases) {
        const answer a = call(d.handler, d.cmd);
        EXPECT_NE(std::string::npos, a.out.find(d.shows)) << d.what << ":\n" << a.out;
        EXPECT_EQ(std::string::npos, a.out.find("error")) << d.what << ":\n" << a.out;
    }
    EXPECT_EQ(0, call(kiv_cli_low_wm_set, command().number(KIV_TOK_HOST_LOW_WM, 70)).status);
    EXPECT_EQ("70\n", root.read("/proc/orvo/sw/kiv/sup/conf/l_watermark"));
}

TEST_F(OnDevice, ListingsComeFromTheDeviceState) {
    answer a = call(kiv_cli_show_saps, command().text(KIV_TOK_NODE_NAME, "sup-3"));
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(0u, a.out.find("sup-3\tsap\tpid\tdesc\n\t1\t")) << a.out.substr(0, 200);
    EXPECT_EQ(121u, lines_of(a.out).size());
    a = call(kiv_cli_show_opc_reg, command().keyword(KIV_TOK_SUP).keyword(KIV_TOK_OPCODES_ALL));
    EXPECT_NE(std::string::npos, a.out.find(" notify ")) << a.out.substr(0, 300);
    EXPECT_EQ(std::string::npos, a.out.find("error fetching")) << a.out.substr(0, 300);
    a = call(kiv_cli_show_buffers_details,
             command().number(KIV_TOK_SAP, 27).keyword(KIV_TOK_BUFFERS_DETAIL));
    EXPECT_NE(std::string::npos, a.out.find(" buffers, ")) << a.out;
    a = call(kiv_cli_show_registry, command());
    EXPECT_NE(std::string::npos, a.out.find(" applications, ")) << a.out;
}

TEST_F(OnDevice, SapReportWatermarksAndTimers) {
    const int32_t sap = sap_with_peaks();
    ASSERT_NE(0, sap);
    const std::string number = std::to_string(sap);
    answer a = call(kiv_cli_show_sap, command()
                                          .keyword(KIV_TOK_SUP)
                                          .number(KIV_TOK_SAP, sap)
                                          .keyword(KIV_TOK_SAP_KIND)
                                          .keyword(KIV_TOK_SAP_COUNTERS)
                                          .keyword(KIV_TOK_SAP_QUEUES)
                                          .keyword(KIV_TOK_SAP_RECV_Q));
    EXPECT_EQ(0, a.status);
    EXPECT_NE(std::string::npos, a.out.find("sap " + number + " is a ")) << a.out;
    EXPECT_NE(std::string::npos, a.out.find("msg  tx: ")) << a.out;
    EXPECT_NE(std::string::npos, a.out.find("VDC(1)\nQueue    Current len/bytes")) << a.out;
    EXPECT_NE(std::string::npos, a.out.find("\nMost Recent Peaks:\n")) << a.out;
    EXPECT_NE(std::string::npos, a.out.find("sap " + number + " (")) << "the kshow queue dump:\n"
                                                                     << a.out;
    EXPECT_EQ(std::string::npos, a.out.find("errno")) << a.out;

    EXPECT_EQ(0, call(kiv_cli_watermark_func,
                      command().number(KIV_TOK_SAP, 27).number(KIV_TOK_WM_THRESHOLD, 90))
                     .status);
    a = call(kiv_cli_watermark_func, command().number(KIV_TOK_SAP, 27));
    EXPECT_EQ("threshold(90% 943718 bytes) interval(60 sec) max peak count(5)\n", a.out);
    a = call(kiv_cli_watermark_func,
             command().number(KIV_TOK_SAP, 301).number(KIV_TOK_WM_MAX_PEAKS, 7));
    EXPECT_GT(0, a.status) << "a SAP that is not bound";
    EXPECT_NE(std::string::npos, a.out.find("Invalid input errno(22)")) << a.out;

    EXPECT_EQ(0, call(kiv_cli_timer_func, command().number(KIV_TOK_TIMER_TIMEOUT, 45)).status);
    EXPECT_EQ("default timeout(45 sec) max_timer(600)\n", call(kiv_cli_timer_func, command()).out);
}

TEST_F(OnDevice, TraceBuffersAndFilters) {
    EXPECT_EQ(0, call(kiv_cli_debug, command().keyword(KIV_TOK_DEBUG_ALL)).status);
    EXPECT_EQ("0xFFFFFFFF", root.read("/proc/orvo/sw/kiv/sup/conf/trace"));
    EXPECT_TRUE(root.exists("/proc/orvo/sw/kiv/trace/add_proc")) << "the collector runs";
    EXPECT_EQ("all kiv tracing is enabled\n", call(kiv_cli_show_debug, command()).out);
    call(kiv_cli_debug, command().keyword(KIV_TOK_DEBUG_ALL).negated());
    EXPECT_FALSE(root.exists("/proc/orvo/sw/kiv/trace"));
    EXPECT_EQ(0, call(kiv_cli_debug, command().keyword(KIV_TOK_DEBUG_BUFFER_LEAK)).status);

    EXPECT_EQ(
        0,
        call(kiv_cli_buf_leak_age_change,
             command().number(KIV_TOK_HOST_LEAK_FIRST, 120).number(KIV_TOK_HOST_LEAK_SECOND, 5000))
            .status);
    answer a = call(kiv_cli_print_buffer, command());
    EXPECT_EQ(0u, a.out.find("kivbuf 0x00000000: sap ")) << a.out;
    EXPECT_EQ("Invalid KIV buffer\n",
              call(kiv_cli_print_buffer, command().number(KIV_TOK_DUMP_OFFSET, 8)).out);

    a = call(kiv_dbg_trx_id_handler, command().number(KIV_TOK_TRX_OPCODE, 7));
    EXPECT_EQ(0, a.status) << a.out;
    EXPECT_NE(std::string::npos, a.out.find("started a filter session with /tmp/trx_id_fil"))
        << a.out;
    a = call(kiv_send_failure_handler, command()
                                           .number(KIV_TOK_FAULT_SOURCE_SAP, 5)
                                           .number(KIV_TOK_FAULT_OPCODE, 100)
                                           .keyword(KIV_TOK_FAULT_EPIPE));
    EXPECT_EQ(0, a.status) << a.out;
    a = call(kiv_cli_set_qlimit, command().text(KIV_TOK_NODE_NAME, "lc").number(KIV_TOK_SAP, 3));
    EXPECT_NE(std::string::npos, a.out.find("loaded /tmp/kiv_set_qlimt_fil without relay"))
        << a.out;
    a = call(kiv_dbg_fil_handler, command().text(KIV_TOK_FILTER_FILE, "kiv_send_fail.fil"));
    EXPECT_EQ(0, a.status) << a.out;
    a = call(kiv_dbg_trx_id_handler, command().keyword(KIV_TOK_FILTERS_SHOW));
    EXPECT_NE(std::string::npos, a.out.find("filter session: /bootflash/kiv_send_fail.fil"))
        << a.out;
    EXPECT_NE(std::string::npos, a.out.find("filters loaded without relay: 2")) << a.out;
}

TEST_F(OnDevice, KpingAndTheKpingServer) {
    answer a = call(kiv_cli_run_kping,
                    command().number(KIV_TOK_KPING_COUNT, 2).number(KIV_TOK_KPING_INTERVAL, 0));
    EXPECT_EQ(1, a.status);
    EXPECT_NE(std::string::npos, a.out.find("2 requests sent, 2 replies received")) << a.out;
    EXPECT_EQ(0, call(kiv_cli_run_kping_server,
                      command().keyword(KIV_TOK_KPS_BIND).text(KIV_TOK_KPS_SAPS, "505,507"))
                     .status);
    EXPECT_EQ(1, call(kiv_cli_run_kping_server,
                      command().keyword(KIV_TOK_KPS_BIND).text(KIV_TOK_KPS_SAPS, "507"))
                     .status)
        << "bound twice";
    a = call(kiv_cli_run_kping_server, command().keyword(KIV_TOK_KPS_SHOW));
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(4u, lines_of(a.out).size()) << a.out;
    EXPECT_NE(std::string::npos, a.out.find("0x101\t505\t0\t8193\t\t1\t0x0\t1024\t0\t0x0\t15\n"))
        << a.out;
    EXPECT_EQ(0, call(kiv_cli_run_kping_server, command().keyword(KIV_TOK_KPS_GSYNC)).status);
}
