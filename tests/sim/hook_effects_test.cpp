// SPDX-License-Identifier: Apache-2.0
// What the loaded filters do to the traffic, in closed form: the send-failure filter's
// counter over the loads' sends and kping's, the transaction filter's record, and the
// words that keep both with the loaded script.
#include "kiv/cli_ctx.h"
#include "kiv/handlers.h"
#include "model/hook_effects.h"
#include "sim_test_support.h"
#include "tools/filter_script.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

using namespace kiv_sim;

namespace {

constexpr int64_t applications = 60;

// A steady load on `sap` of `per_second` messages a second from `since` to `until`.
view_load steady(uint32_t sap, int64_t per_second, int64_t since, int64_t until = 0) {
    sap_load load;
    load.sap = sap;
    load.rate_milli = per_second * 1000;
    load.size = 256;
    load.drain_milli = 2 * per_second * 1000;
    load.since = since;
    load.until = until;
    return {0, load};
}

TEST(SendFailureFilter, CountsTheLoadsSendsItNamesSinceItWasLoadedAndKpings) {
    // SAP 27's messages: from SAP 27, opcode 4096 + 64 * 26 = 5760; SAP 100 serves no
    // application, so its messages carry no opcode.
    const std::vector<view_load> loads = {steady(27, 100, 0), steady(28, 10, 5), steady(100, 7, 0),
                                          steady(27, 50, 20, 30)};
    struct counter_case {
        const char *what;
        send_fault fault;
        int64_t loaded, now, counter;
    } cases[] = {
        {"destination SAP 27, loaded at 10", {3, -1, 27, -1, "EPIPE"}, 10, 20, 100 * 10},
        {"loaded before the load began: counted from its start",
         {1, -1, 28, -1, "EBUSY"},
         0,
         8,
         10 * 3},
        {"loaded after a load ended: none of it", {1, -1, 27, -1, "EBUSY"}, 40, 40, 0},
        {"a load that ended: what it sent while loaded",
         {1, -1, 27, -1, "EBUSY"},
         25,
         40,
         100 * 15 + 50 * 5},
        {"source SAP and opcode of SAP 27's application",
         {4, 27, -1, 5760, "EBUSY"},
         0,
         10,
         100 * 10},
        {"another opcode", {4, 27, -1, 5761, "EBUSY"}, 0, 10, 0},
        {"an opcode filter and a SAP without application",
         {1, -1, 100, 4096 + 64 * 99, "EBUSY"},
         0,
         10,
         0},
        {"kping's sends counted with the loads'", {3, -1, 28, -1, "EBUSY", 4}, 0, 6, 10 * 1 + 4},
        {"no time passed", {1, -1, 27, -1, "EBUSY"}, 10, 10, 0},
    };
    for (const counter_case &c : cases) {
        EXPECT_EQ(c.counter, fault_counter(loads, applications, c.fault, c.loaded, c.now))
            << c.what;
    }
}

std::string send_failures_line(const std::string &text) {
    for (const std::string &line : kiv_test::lines_of(text)) {
        if (line.rfind("send failures", 0) == 0) {
            return line;
        }
    }
    return "<no send failures line>";
}

// A device at 2026-01-01 00:00:00 with its clock frozen, for the filters' counts.
bool made_frozen(const kiv_test::scratch_root &root) {
    return kiv_test::run_program(KIV_DEVROOT_PROGRAM,
                                 {root.dir(), "--time", "1767225600", "--frozen"})
               .status == 0;
}

kiv_test::tool_run kivsh_on(const kiv_test::scratch_root &root, const std::string &command) {
    return kiv_test::run_program(KIVSH_PROGRAM, {"--root", root.dir(), "-c", command});
}

TEST(SendFailureFilter, KpingAndTheLoadShareOneCountThatEveryHostReads) {
    kiv_test::scratch_root root;
    ASSERT_TRUE(made_frozen(root));
    auto kivsh = [&](const std::string &command) { return kivsh_on(root, command); };
    ASSERT_EQ(0, kivsh("kiv fault send-failure error epipe every 3 dest-sap 27").status);
    ASSERT_EQ(0, kivsh("simulate load sap 27 rate 10 size 128 drain 100").status);
    // The filter's count: the load's 10 sends a second, then kping's requests.
    struct step {
        const char *command;
        const char *failed; // what kping reports failed, "" for none
        const char *failures;
    } steps[] = {
        {"simulate clock advance 1", "", "send failures       : 3"}, // 10 sends
        {"kping node sup dest-sap 27 count 2 interval 0", "seq=2", "send failures       : 4"}, // 12
        {"kping node sup dest-sap 27 count 1 interval 0", "", "send failures       : 4"},      // 13
        {"kping node sup dest-sap 27 count 2 interval 0", "seq=2", "send failures       : 5"}, // 15
        {"simulate clock advance 2", "", "send failures       : 11"},                          // 35
        {"no kiv fault send-failure", "", "send failures       : 11"},
        {"simulate clock advance 5", "", "send failures       : 11"},
    };
    for (const step &s : steps) {
        const kiv_test::tool_run run = kivsh(s.command);
        const std::string failed_line = std::string("Request failed for ") + s.failed;
        EXPECT_EQ(*s.failed != 0, run.out.find(failed_line) != std::string::npos)
            << s.command << ":\n"
            << run.out;
        const std::string shown = kivsh("show system internal kiv memory").out;
        EXPECT_EQ(s.failures, send_failures_line(shown)) << "kivsh, after " << s.command;
        EXPECT_EQ(s.failures, send_failures_line(root.read("/proc/orvo/sw/kiv/mem/stats")))
            << "the tree, after " << s.command;
        cli_cmd_ctx ctx{};
        ctx.kiv_handle = -1;
        EXPECT_EQ(s.failures,
                  send_failures_line(kiv_test::captured_stdout([&] { kiv_cli_show_memory(&ctx); })))
            << "a host of its own, after " << s.command;
    }
}

TEST(SendFailureFilter, KpingRunsAtOnceFailTheSendsThatTheDeviceCounts) {
    kiv_test::scratch_root root;
    ASSERT_TRUE(made_frozen(root));
    auto kivsh = [&](const std::string &command) { return kivsh_on(root, command); };
    ASSERT_EQ(0, kivsh("kiv fault send-failure error epipe every 5 dest-sap 63").status);
    // Three runs of four sends that overlap in time: twelve sends, of which the 5th and
    // the 10th fail, whichever run makes them.
    std::vector<std::future<kiv_test::tool_run>> runs;
    for (int run = 0; run < 3; ++run) {
        runs.push_back(std::async(std::launch::async,
                                  [&] { return kivsh("kping node sup count 4 interval 100"); }));
    }
    size_t failed = 0;
    for (auto &run : runs) {
        const std::string out = run.get().out;
        for (size_t at = out.find("Request failed"); at != std::string::npos;
             at = out.find("Request failed", at + 1)) {
            ++failed;
        }
    }
    EXPECT_EQ(2u, failed) << "failures that the runs reported";
    EXPECT_EQ("send failures       : 2",
              send_failures_line(kivsh("show system internal kiv memory").out));
}

TEST(SendFailureFilter, KeepsItsKpingCountInItsWordAndReadsAWordWithoutOne) {
    const send_fault fault{5, 27, -1, 9, "ENOMEM", 12};
    send_fault back;
    ASSERT_TRUE(read_send_fault_word(send_fault_word(fault), back));
    EXPECT_EQ("~fail:5:27:-1:9:ENOMEM:12", send_fault_word(back));
    ASSERT_TRUE(read_send_fault_word("~fail:5:27:-1:9:ENOMEM", back)) << "a word of before";
    EXPECT_EQ(0, back.kping_sends);
    EXPECT_EQ("ENOMEM", back.error);
    EXPECT_FALSE(read_send_fault_word("~fail:0:27:-1:9:ENOMEM:0", back)) << "every 0";
    EXPECT_FALSE(read_send_fault_word("~fail:5:27:-1:9:ENOMEM:-3", back)) << "a negative count";
}

TEST(SendFailureFilter, RewritesItsCountersAndRecordsInPlace) {
    loaded_hook hook;
    hook.sections = "before_kiv_send\t4\treturn(EPIPE)\t~fail:3:-1:27:-1:EPIPE:0\n"
                    "start_trx\t2\tstart_trx\t~trx:1811\t~kping:4:1:63:56:2\n"
                    "after_kiv_send\t2\tprint_tx_trx\n";
    hook.faults = {{3, -1, 27, -1, "EPIPE", 7}};
    hook.kping_records = {{4, 1, 63, 56, 2}, {9, 1500, 63, 56, 3}};
    EXPECT_EQ("before_kiv_send\t4\treturn(EPIPE)\t~fail:3:-1:27:-1:EPIPE:7\n"
              "start_trx\t2\tstart_trx\t~trx:1811\t~kping:4:1:63:56:2\t~kping:9:1500:63:56:3\n"
              "after_kiv_send\t2\tprint_tx_trx\n",
              sections_of(hook));
}

TEST(TransactionFilter, RecordsTheSendsOfItsOpcodeSinceItWasLoadedNewestFirst) {
    // SAP 12's application's first opcode is 4800; SAP 13's 4864.
    const std::vector<view_load> loads = {steady(12, 20, 0), steady(13, 5, 0)};
    loaded_hook hook;
    hook.loaded = 3;
    hook.trx_opcodes = {4800};
    const transaction_record r = transactions_of(loads, applications, hook, 4800, 6, 2);
    EXPECT_EQ(20 * 3, r.total);
    ASSERT_EQ(2u, r.newest.size()) << "at most the lines asked for";
    EXPECT_EQ(6, r.newest[0].second);
    EXPECT_EQ(5, r.newest[1].second);
    EXPECT_EQ(20, r.newest[0].count);
    EXPECT_EQ(12, r.newest[0].dsap);
    EXPECT_FALSE(r.newest[0].kping);

    hook.trx_opcodes = {kping_request_opcode};
    hook.kping_records = {{4, 2000, 12, 56, 3}, {0, 0, 0, 0, 500}}; // 500 folded, unlisted
    const transaction_record k =
        transactions_of(loads, applications, hook, kping_request_opcode, 6, 8);
    EXPECT_EQ(503, k.total) << "kping's requests only: no load sends opcode 1811";
    ASSERT_EQ(1u, k.newest.size());
    EXPECT_TRUE(k.newest[0].kping);
    EXPECT_EQ(4, k.newest[0].second);
}

TEST(TransactionFilter, TakesTheOpcodeOfTheStartSectionOnly) {
    struct opcode_case {
        const char *what;
        std::string text;
        int64_t opcode; // of the start_trx section, -1: none
    } cases[] = {
        {"the start section as the CLI writes it",
         "[start_trx] { if (send.opcode == 7 ) { start_trx (kivbuf, sap_desc); } }", 7},
        {"no start_trx call", "[start_trx] { if (send.opcode == 7 ) { break; } }", -1},
        {"a sum, not the opcode",
         "[start_trx] { if (1 + send.opcode == 7 ) { start_trx (kivbuf, sap_desc); } }", -1},
        {"the received opcode",
         "[start_trx] { if (recv.opcode == 7 ) { start_trx (kivbuf, sap_desc); } }", -1},
        {"hexadecimal",
         "[start_trx] { if (send.opcode == 0x713) { start_trx (kivbuf, sap_desc); } }", 0x713},
    };
    for (const opcode_case &c : cases) {
        filter_script script;
        filter_error error;
        ASSERT_TRUE(parse_filter_script(c.text, script, error)) << c.what << ": " << error.message;
        ASSERT_EQ(1u, script.sections.size()) << c.what;
        EXPECT_EQ(c.opcode, script.sections[0].trx_opcode) << c.what;
    }
}

} // namespace
