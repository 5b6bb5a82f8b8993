// SPDX-License-Identifier: Apache-2.0
// The SAP detail report: one item per report token, from records that the fake client
// library fills byte by byte at the service's offsets.
#include "support/kiv_test.h"
#include "support/record_bytes.h"

#include <kiv/tokens.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace kiv_test {
namespace {

// Writes a 16-byte time stamp: 64-bit seconds, then 64-bit microseconds. The stamps at offsets 9
// and 25 of the watermark record therefore lie side by side.
void put_time(std::vector<uint8_t> &bytes, std::size_t offset, int64_t sec, int64_t usec) {
    put<int64_t>(bytes, offset, sec);
    put<int64_t>(bytes, offset + 8, usec);
}

constexpr std::size_t sap_info_size = 228;
// Made of 57 bytes before the peaks and fifty entries of 22 bytes: 57 + 50 * 22 = 1157. A longer
// peak list would run past the record.
constexpr std::size_t wm_info_size = 1157;
// One packed entry without padding: 8 bytes of seconds, 8 of microseconds, 4 for the byte total
// and 2 for the queue number.
constexpr std::size_t peak_size = 22;
constexpr std::size_t first_peak = 57;

// Every field holds a value of its own, and the bytes that are not read hold 0xEE, so a
// field read from a wrong offset shows. Queues in record order: recv, log, pers, nper, sync.
std::vector<uint8_t> distinct_sap_info() {
    std::vector<uint8_t> b(sap_info_size, 0xEE);
    // The record starts with the SAP, then the node at 4, the flags at 8 and the vnode at 10. Flag
    // 0x0001 is what makes the kind line say persistent.
    put<uint32_t>(b, 0, 7);
    put<uint32_t>(b, 4, 4);
    put<uint16_t>(b, 8, 0x0001);
    put<uint8_t>(b, 10, 0);
    put<int32_t>(b, 11, 1111);
    // The text field covers bytes 15 to 55, right up to the number at 56. Clearing it first leaves
    // a terminator after the eight characters copied in.
    std::memset(b.data() + 15, 0, 41);
    std::memcpy(b.data() + 15, "sap-text", 8);
    put<int32_t>(b, 56, 5656);
    // Four arrays of five 32-bit values: current length, current bytes, peak length, peak bytes.
    // The value tells its place: 603 is the current length of entry 2, pers, stored at 60 + 4 * 2
    // = 68. Bytes 100 to 103 belong to none of the arrays and keep 0xEE.
    for (int q = 0; q < 5; ++q) {
        put<int32_t>(b, 60 + 4 * q, 601 + q);
        put<int32_t>(b, 80 + 4 * q, 801 + q);
        put<int32_t>(b, 104 + 4 * q, 1041 + q);
        put<int32_t>(b, 124 + 4 * q, 1241 + q);
    }
    put<int32_t>(b, 144, 44);
    put<int32_t>(b, 148, 148);
    put<int32_t>(b, 152, 152);
    put<int32_t>(b, 156, 156);
    // Stands after four signed limits and counts. Bytes 164 to 167 behind it keep the filler, so
    // the 64-bit counters start at 168.
    put<uint32_t>(b, 160, 0xAB);
    // The byte count sent comes before the message count sent at 176, while for received traffic
    // messages at 192 come before bytes at 200. The printed report lists messages first in both
    // pairs, so a mix-up shows.
    put<int64_t>(b, 168, 168000000000);
    put<int64_t>(b, 176, 176000000000);
    // Above 2147483647, so printing it as a signed 32-bit number would give a negative value. The
    // two transit counters at 208 and 212 test the same.
    put<uint32_t>(b, 184, 3000000000u);
    put<int32_t>(b, 188, 188);
    put<int64_t>(b, 192, 192000000000);
    put<int64_t>(b, 200, 200000000000);
    put<uint32_t>(b, 208, 4000000208u);
    put<uint32_t>(b, 212, 4000000212u);
    return b;
}

void put_peak(std::vector<uint8_t> &b, int index, int64_t sec, int64_t usec, uint32_t bytes,
              uint16_t queue) {
    // Entry 0 starts at byte 57, and entry 3 at 57 + 22 * 3 = 123.
    std::size_t at = first_peak + peak_size * index;
    put_time(b, at, sec, usec);
    put<uint32_t>(b, at + 16, bytes);
    put<uint16_t>(b, at + 20, queue);
}

// Four entries to examine: one with seconds 0 (left out everywhere), a queue number
// outside 1..5, totals whose sum passes 32 bits, and a fifth entry beyond the count.
std::vector<uint8_t> peak_wm_info() {
    // Zero-filled, so entries that are not set have seconds 0 and count as empty.
    std::vector<uint8_t> b(wm_info_size, 0);
    // Offset 9 holds the peak time of recv_q and offset 25 that of sync_q. These two queues are
    // the ones whose table rows show a time.
    put_time(b, 9, 1700000000, 123456);
    put_time(b, 25, 1700000061, 42000);
    // The threshold in percent; the threshold in bytes, the interval in seconds and the number of
    // peaks follow, 4 bytes apart.
    put<int32_t>(b, 41, 41);
    put<int32_t>(b, 45, 4545);
    put<int32_t>(b, 49, 49);
    put<int32_t>(b, 53, 4);
    put_peak(b, 0, 86400, 999, 4000000000u, 4);
    // Has microseconds but no seconds, so it is left out. Its 7 bytes would otherwise become the
    // minimum, which the table expects to be 100.
    put_peak(b, 1, 0, 500000, 7, 1);
    put_peak(b, 2, 86461, 5000, 100, 9);
    put_peak(b, 3, 1700000000, 999999, 3000000000u, 3);
    // Would print and lower the minimum to 1 if the count of 4 were not respected.
    put_peak(b, 4, 1, 0, 1, 1);
    return b;
}

void answer_info(std::vector<uint8_t> bytes) {
    // The bytes are moved into the lambda, so the answer owns them and remains usable after the
    // caller's vector is gone. The same answer serves repeated queries.
    fake().on_sap_info_get_for_sap = [bytes = std::move(bytes)](int, kiv_sap_info *info) {
        fill_bytes(info, bytes);
        return 0;
    };
}

void answer_wm(std::vector<uint8_t> bytes) {
    fake().on_sap_info_get_wm = [bytes = std::move(bytes)](int, kiv_sap_wm_info *wm) {
        fill_bytes(wm, bytes);
        return 0;
    };
}

class SapReport : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        // Copied into a string at once, because the pointer from getenv may no longer hold after
        // setenv changes the variable.
        saved_tz_ = tz == nullptr ? "" : tz;
        // Kept apart from the value, since an unset TZ and an empty one are different states and
        // TearDown has to restore the right one.
        had_tz_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        // The C library keeps its own copy of the zone, so tzset follows whichever branch is
        // taken; later tests in the process would otherwise still see this test's zone.
        if (had_tz_) {
            ::setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // The command word, the SAP number, then the report tokens.
    static test_ctx report(uint32_t sap, std::initializer_list<uint32_t> tokens) {
        test_ctx ctx;
        // The command expects the SAP number in the second token, behind the command word. The
        // cast lets SAP numbers pass through the token's signed 32-bit value.
        ctx.keyword(KIV_TOK_HOST_ANY_NODE).number(KIV_TOK_SAP, static_cast<int32_t>(sap));
        for (uint32_t token : tokens) {
            ctx.keyword(token);
        }
        return ctx;
    }

    static run_result show(uint32_t sap, std::initializer_list<uint32_t> tokens) {
        // The context is a local that lives until the call returns, which is as long as the
        // command needs it.
        test_ctx ctx = report(sap, tokens);
        return call(kiv_cli_show_sap, ctx);
    }

  private:
    std::string saved_tz_;
    bool had_tz_ = false;
};

// The text that distinct_sap_info must produce. The order is that of the report, not of the
// record: the soft limit from offset 148 is printed before the percentage from offset 144.
const char distinct_counters[] = "msg  tx: 176000000000\n"
                                 "byte tx: 168000000000\n"
                                 "msg  rx: 192000000000\n"
                                 "byte rx: 200000000000\n"
                                 "\n"
                                 "opc sent to myself: 156\n"
                                 "max_q_size q_len limit (soft q limit): 148\n"
                                 "max_q_size q_bytes limit (soft q limit): 44%\n"
                                 "max_q_size ever reached: 3000000000\n"
                                 "max_fast_q_size (hard q limit): 152\n"
                                 "rebind count: 188\n"
                                 "Waiting for response: 0x000000AB\n"
                                 "buf in transit: 4000000208\n"
                                 "bytes in transit: 4000000212\n";

struct item_case {
    uint32_t token;
    const char *expected;
};

const item_case item_cases[] = {
    {KIV_TOK_SAP_UUID, "5656\n"},
    {KIV_TOK_SAP_PID, "1111\n"},
    {KIV_TOK_SAP_DESCRIPTION, "sap-text\n"},
    {KIV_TOK_SAP_REBIND_COUNT, "188\n"},
    {KIV_TOK_SAP_KIND, "sap 7 is a persistent sap\n"},
    {KIV_TOK_SAP_COUNTERS, distinct_counters},
};

TEST_F(SapReport, EachTokenPrintsItsFieldOfTheRecord) {
    for (const item_case &c : item_cases) {
        reset_fake();
        // Installed again in each round, because reset_fake has dropped the answer of the round
        // before.
        answer_info(distinct_sap_info());
        run_result result = show(7, {c.token});
        EXPECT_EQ(result.out, c.expected) << "token " << c.token << "\n" << describe(result);
        EXPECT_EQ(result.status, 0) << "token " << c.token;
        // One query per printed item, so the item shows the record as it is at that moment.
        EXPECT_EQ(fake().calls_of("kiv_sap_info_get_for_sap").size(), 1u) << "token " << c.token;
    }
}

TEST_F(SapReport, QueryRecordCarriesSapNodeAndVnode) {
    // VDC numbers count from one and vnodes from zero, so an answer of 3 must reach the query as
    // vnode 2, checked below at offset 10.
    fake().on_get_q_vdc = [](int) { return 3; };
    show(7, {KIV_TOK_SAP_UUID});
    std::vector<kiv_call> queries = fake().calls_of("kiv_sap_info_get_for_sap");
    ASSERT_EQ(queries.size(), 1u);
    // The bytes of the request record as the library received it. The command fills in the SAP,
    // node and vnode before the query, and the same record type carries the answer back.
    const std::vector<uint8_t> &sent = queries[0].bytes;
    ASSERT_EQ(sent.size(), sap_info_size);
    EXPECT_EQ(get<uint32_t>(sent, 0), 7u);
    // Node 4 is what the command uses when no token names a node.
    EXPECT_EQ(get<uint32_t>(sent, 4), 4u);
    EXPECT_EQ(get<uint8_t>(sent, 10), 2u);
}

TEST_F(SapReport, SeveralTokensPrintInOrderEachAfterItsOwnQuery) {
    answer_info(distinct_sap_info());
    // Five tokens, of which two are not report items. They are passed over without output or
    // query, which leaves the three queries counted below.
    run_result result = show(7, {KIV_TOK_SAP_KIND, KIV_TOK_BASKET_CONTENT, 101,
                                 KIV_TOK_SAP_COUNTERS, KIV_TOK_SAP_REBIND_COUNT});
    EXPECT_EQ(result.out, std::string("sap 7 is a persistent sap\n") + distinct_counters + "188\n")
        << describe(result);
    EXPECT_EQ(fake().calls_of("kiv_sap_info_get_for_sap").size(), 3u);
}

TEST_F(SapReport, TokensOutsideTheReportMakeNoQuery) {
    run_result result =
        show(7, {KIV_TOK_BASKET_CONTENT, 101, KIV_TOK_STATE_HISTORY, KIV_TOK_BUFFERS_ALL, 32});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(fake().calls_of("kiv_sap_info_get_for_sap").empty());
}

TEST_F(SapReport, UnterminatedTextStopsAtTheEndOfItsField) {
    std::vector<uint8_t> info = distinct_sap_info();
    // Fills the 41 bytes up to offset 55, leaving no terminator. Printing it as a plain C string
    // would run on into the number stored at 56.
    std::memset(info.data() + 15, 'x', 41);
    answer_info(info);
    run_result result = show(7, {KIV_TOK_SAP_DESCRIPTION});
    EXPECT_EQ(result.out, std::string(41, 'x') + "\n");
}

struct kind_case {
    uint16_t flags;
    const char *line;
};

// The rules in order: bit 0x0001 makes it persistent, else 0x1000 fast, else 0x0002 promiscous,
// else zero regular. What remains is unknown and printed with four hex digits. 0x1003 has all
// three bits and is persistent; 0x1002 has the last two and is fast.
const kind_case kind_cases[] = {
    {0x0000, "sap 9 is a regular sap\n"},
    {0x0001, "sap 9 is a persistent sap\n"},
    {0x1003, "sap 9 is a persistent sap\n"},
    {0x1000, "sap 9 is a fast sap\n"},
    {0x1002, "sap 9 is a fast sap\n"},
    {0x0002, "sap 9 is a promiscous sap\n"},
    {0x0006, "sap 9 is a promiscous sap\n"},
    {0x0004, "sap 9 is a sap of unknown kind 0x0004\n"},
    {0x8ff0, "sap 9 is a sap of unknown kind 0x8ff0\n"},
};

TEST_F(SapReport, KindLineTakesTheFirstRuleThatApplies) {
    for (const kind_case &c : kind_cases) {
        reset_fake();
        std::vector<uint8_t> info = distinct_sap_info();
        put<uint16_t>(info, 8, c.flags);
        answer_info(info);
        // The record holds SAP 7 while the command asks for 9, so the expected lines show that the
        // number comes from the command and not from the answer.
        run_result result = show(9, {KIV_TOK_SAP_KIND});
        EXPECT_EQ(result.out, c.line) << "flags " << std::hex << c.flags;
    }
}

struct limits_case {
    int32_t length_limit;
    int32_t bytes_pct;
    int32_t hard_limit;
    uint32_t response;
    const char *length_text;
    const char *bytes_text;
    const char *hard_text;
    const char *response_text;
};

// For the length and hard limits, -1 reads as Zero and 0 as Unbounded, and other values, even -2,
// are printed as numbers. The percentage has just one special value, 0 for Unbounded, so its -1
// prints as -1%. A response of 0 is none; otherwise it has eight upper-case hex digits.
const limits_case limits_cases[] = {
    {-1, 0, -1, 0, "Zero", "Unbounded", "Zero", "none"},
    {0, 75, 0, 0xAB, "Unbounded", "75%", "Unbounded", "0x000000AB"},
    {500, -1, 500, 0xFFFFFFFFu, "500", "-1%", "500", "0xFFFFFFFF"},
    {-2, 100, 2147483647, 0x12345678u, "-2", "100%", "2147483647", "0x12345678"},
};

TEST_F(SapReport, LimitTextsFollowTheirRules) {
    for (const limits_case &c : limits_cases) {
        reset_fake();
        std::vector<uint8_t> info = distinct_sap_info();
        // Each column overwrites one field of the distinct record. The other lines keep their
        // known values, so the whole text can be compared.
        put<int32_t>(info, 148, c.length_limit);
        put<int32_t>(info, 144, c.bytes_pct);
        put<int32_t>(info, 152, c.hard_limit);
        put<uint32_t>(info, 160, c.response);
        answer_info(info);
        run_result result = show(7, {KIV_TOK_SAP_COUNTERS});
        std::string expected =
            std::string("msg  tx: 176000000000\n"
                        "byte tx: 168000000000\n"
                        "msg  rx: 192000000000\n"
                        "byte rx: 200000000000\n"
                        "\n"
                        "opc sent to myself: 156\n"
                        "max_q_size q_len limit (soft q limit): ") +
            c.length_text + "\nmax_q_size q_bytes limit (soft q limit): " + c.bytes_text +
            "\nmax_q_size ever reached: 3000000000\n"
            "max_fast_q_size (hard q limit): " +
            c.hard_text + "\nrebind count: 188\nWaiting for response: " + c.response_text +
            "\nbuf in transit: 4000000208\nbytes in transit: 4000000212\n";
        EXPECT_EQ(result.out, expected) << "length limit " << c.length_limit;
    }
}

TEST_F(SapReport, SapWithoutByteCountersShowsOnlyMessageCounts) {
    std::vector<uint8_t> info = distinct_sap_info();
    // A count of -1 in the byte-sent field marks a SAP without byte counters. The report then
    // drops both byte lines and everything after the counters, not just the one field.
    put<int64_t>(info, 168, -1);
    answer_info(info);
    run_result result = show(7, {KIV_TOK_SAP_COUNTERS});
    EXPECT_EQ(result.out, "msg  tx: 176000000000\nmsg  rx: 192000000000\n") << describe(result);
}

// The rows come in the order recv, nper, pers, log, sync, unlike the record, so nper_q shows 604
// from entry 3. Peaks keep the record's order. The average is (4000000000 + 100 + 3000000000) / 3,
// cut to 2333333366; the sum passes 32 bits and has to be added in 64.
const char table_with_peaks[] =
    "VDC(1)\n"
    "Queue    Current len/bytes        Peak len/bytes     TimeStamp\n"
    "recv_q:          601/801              1041/1241      2023-11-14 22:13:20.123  \n"
    "nper_q:          604/804              1044/1244     \n"
    "pers_q:          603/803              1043/1243     \n"
    "log_q :          602/802              1042/1242     \n"
    "sync_q:          605/805              1045/1245      2023-11-14 22:14:21.042  \n"
    "\n"
    "Most Recent Peaks:\n"
    "Queue    total_queues_bytes          TimeStamp\n"
    "log_q             4000000000          1970-01-02 00:00:00.000  \n"
    "unknown                  100          1970-01-02 00:01:01.005  \n"
    "nper_q            3000000000          2023-11-14 22:13:20.999  \n"
    "\n"
    "max_total_queues_bytes = 4000000000\n"
    "min_total_queues_bytes = 100\n"
    "average                = 2333333366\n"
    "threshold(41% 4545 bytes) interval(49 sec) max peak count(4)\n"
    "\n";

TEST_F(SapReport, QueueTableShowsCurrentAndPeakValuesWithTheRecentPeaks) {
    answer_info(distinct_sap_info());
    answer_wm(peak_wm_info());
    run_result result = show(7, {KIV_TOK_SAP_QUEUES});
    EXPECT_EQ(result.out, table_with_peaks) << describe(result);
    EXPECT_EQ(result.status, 0);

    std::vector<kiv_call> wm_queries = fake().calls_of("kiv_sap_info_get_wm");
    ASSERT_EQ(wm_queries.size(), 1u);
    // The whole request is compared, so leftover bytes from an uninitialised record would fail the
    // test. The vnode is 0 here and therefore cannot be told from the zero fill.
    std::vector<uint8_t> expected_sent(wm_info_size, 0);
    put<uint32_t>(expected_sent, 0, 7);
    put<uint32_t>(expected_sent, 4, 4);
    EXPECT_EQ(wm_queries[0].bytes, expected_sent) << "zero-filled, with SAP, node and vnode";
    // The watermark query runs on the same handle as the rest of the report, not on a second one.
    EXPECT_EQ(wm_queries[0].args[0], 7) << "the bound handle";
}

TEST_F(SapReport, QueueTableWithoutPeakDataListsLengthsOnly) {
    std::vector<uint8_t> info = distinct_sap_info();
    // Sets the peak length of recv_q to -1. That one field switches the item to the short list,
    // although the peak values of the other queues are still filled in.
    put<int32_t>(info, 104, -1);
    answer_info(info);
    run_result result = show(7, {KIV_TOK_SAP_QUEUES});
    EXPECT_EQ(result.out, "Queue Length\nrecv_q: 601\nnper_q: 604\npers_q: 603\nlog_q : 602\n"
                          "sync_q: 605\n")
        << describe(result);
    // Without peak data there is nothing to ask for, so the second query is skipped.
    EXPECT_TRUE(fake().calls_of("kiv_sap_info_get_wm").empty());
}

TEST_F(SapReport, NoPeakEntriesGiveZeroSummaryAndUnsetTimesStayBlank) {
    answer_info(distinct_sap_info());
    std::vector<uint8_t> wm = peak_wm_info();
    // The seconds alone decide whether a time is set. The 777000 microseconds do not count, and
    // the column is filled with blanks of the same width.
    put_time(wm, 9, 0, 777000); // no time recorded for recv_q
    // With no entries the summary must come out as zeros, which also means that the average may
    // not divide by the count.
    put<int32_t>(wm, 53, 0);
    answer_wm(wm);
    run_result result = show(7, {KIV_TOK_SAP_QUEUES});
    EXPECT_EQ(result.out,
              "VDC(1)\n"
              "Queue    Current len/bytes        Peak len/bytes     TimeStamp\n"
              "recv_q:          601/801              1041/1241                               \n"
              "nper_q:          604/804              1044/1244     \n"
              "pers_q:          603/803              1043/1243     \n"
              "log_q :          602/802              1042/1242     \n"
              "sync_q:          605/805              1045/1245      2023-11-14 22:14:21.042  \n"
              "\n"
              "Most Recent Peaks:\n"
              "Queue    total_queues_bytes          TimeStamp\n"
              "\n"
              "max_total_queues_bytes = 0\n"
              "min_total_queues_bytes = 0\n"
              "average                = 0\n"
              "threshold(41% 4545 bytes) interval(49 sec) max peak count(0)\n"
              "\n")
        << describe(result);
}

TEST_F(SapReport, PeaksWhoseSecondsAreZeroCountForNothing) {
    answer_info(distinct_sap_info());
    std::vector<uint8_t> wm = peak_wm_info();
    put<int32_t>(wm, 53, 3);
    // If the entries without seconds counted, this one would be the minimum with 1 and the next
    // the maximum with 999999, and the average would divide by three. The one dated entry gives 10
    // for all three values, while the count is still printed as 3.
    put_peak(wm, 0, 0, 0, 1, 1);
    put_peak(wm, 1, 0, 0, 999999, 2);
    put_peak(wm, 2, 86400, 0, 10, 5);
    answer_wm(wm);
    run_result result = show(7, {KIV_TOK_SAP_QUEUES});
    std::string expected_peaks = "Queue    total_queues_bytes          TimeStamp\n"
                                 "sync_q                   10          1970-01-02 00:00:00.000  \n"
                                 "\n"
                                 "max_total_queues_bytes = 10\n"
                                 "min_total_queues_bytes = 10\n"
                                 "average                = 10\n"
                                 "threshold(41% 4545 bytes) interval(49 sec) max peak count(3)\n";
    EXPECT_NE(result.out.find(expected_peaks), std::string::npos) << describe(result);
}

struct queue_name_case {
    uint16_t queue;
    const char *name;
};

// Peak entries number the queues in another order than the record's arrays: 2 is pers_q here,
// while entry 2 counted from one is log in the arrays. The name log_q carries a blank to match the
// width of the others, and numbers outside 1 to 5 print as unknown.
const queue_name_case queue_name_cases[] = {
    {1, "recv_q"}, {2, "pers_q"},  {3, "nper_q"},  {4, "log_q "},
    {5, "sync_q"}, {0, "unknown"}, {6, "unknown"}, {0xFFFF, "unknown"},
};

TEST_F(SapReport, PeakLineNamesTheQueueByItsNumber) {
    for (const queue_name_case &c : queue_name_cases) {
        reset_fake();
        answer_info(distinct_sap_info());
        std::vector<uint8_t> wm(wm_info_size, 0);
        // A single peak, so its line is followed directly by the blank line that closes the list,
        // which the expected text includes.
        put<int32_t>(wm, 53, 1);
        put_peak(wm, 0, 86400, 0, 100, c.queue);
        answer_wm(wm);
        run_result result = show(7, {KIV_TOK_SAP_QUEUES});
        std::string line = std::string("TimeStamp\n") + c.name + std::string(18, ' ') + "100" +
                           std::string(10, ' ') + "1970-01-02 00:00:00.000  \n\n";
        EXPECT_NE(result.out.find(line), std::string::npos) << "queue " << c.queue << "\n"
                                                            << describe(result);
    }
}

struct local_time_case {
    // In POSIX zone strings the sign is the reverse of the usual one: KIV-2 lies two hours east of
    // UTC and KIV+5 five hours west. So 22:13:20 UTC becomes 00:13:20 on the next day in the first
    // and 17:13:20 in the second.
    const char *tz;
    const char *recv_time; // 1700000000 s and 123456 us
    // The 999 microseconds are less than one millisecond and print as .000, since the fraction is
    // cut and not rounded up.
    const char *peak_time; // 86400 s and 999 us
};

const local_time_case local_time_cases[] = {
    {"UTC", "2023-11-14 22:13:20.123", "1970-01-02 00:00:00.000"},
    {"KIV-2", "2023-11-15 00:13:20.123", "1970-01-02 02:00:00.000"},
    {"KIV+5", "2023-11-14 17:13:20.123", "1970-01-01 19:00:00.000"},
};

TEST_F(SapReport, TimesAreShownInLocalTime) {
    for (const local_time_case &c : local_time_cases) {
        reset_fake();
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        answer_info(distinct_sap_info());
        answer_wm(peak_wm_info());
        run_result result = show(7, {KIV_TOK_SAP_QUEUES});
        // Searching from the peak values onward ties the time to the recv_q row; the same time
        // elsewhere in the text would not satisfy it.
        EXPECT_NE(result.out.find(std::string("1041/1241      ") + c.recv_time + "  \n"),
                  std::string::npos)
            << "TZ " << c.tz << "\n"
            << describe(result);
        EXPECT_NE(result.out.find(std::string("log_q             4000000000          ") +
                                  c.peak_time + "  \n"),
                  std::string::npos)
            << "TZ " << c.tz << "\n"
            << describe(result);
    }
}

// A record whose recv_q and sync_q times and one peak are all the same stamp.
std::vector<uint8_t> one_stamp_wm_info(int64_t sec, int64_t usec) {
    std::vector<uint8_t> wm(wm_info_size, 0);
    // With the same stamp in three places, one expected text can check the queue rows and the peak
    // line together.
    put_time(wm, 9, sec, usec);
    put_time(wm, 25, sec, usec);
    put<int32_t>(wm, 53, 1);
    put_peak(wm, 0, sec, usec, 777, 1);
    return wm;
}

struct zone_case {
    const char *tz;
    int64_t sec;
    const char *text; // with 250 ms
};

// The two queue times and the one peak's time, each printed as `when`.
void expect_stamps_read(const run_result &result, const std::string &when,
                        const std::string &context) {
    // The recv_q row is recognised by its peak values 1041/1241, and sync_q by 1045/1245 below.
    // Both come from distinct_sap_info, so callers must install that record.
    EXPECT_NE(result.out.find("1041/1241      " + when + "  \n"), std::string::npos)
        << "recv_q, " << context << "\n"
        << describe(result);
    EXPECT_NE(result.out.find("1045/1245      " + when + "  \n"), std::string::npos)
        << "sync_q, " << context << "\n"
        << describe(result);
    // The two line ends at the close require that this is the last peak, so the record must hold
    // exactly one.
    EXPECT_NE(result.out.find("recv_q                  777          " + when + "  \n\n"),
              std::string::npos)
        << "peak, " << context << "\n"
        << describe(result);
}

// Zones as POSIX strings, so that no zone file is needed: fixed offsets east and west,
// and the rules of central Europe with their summer time.
const zone_case zone_cases[] = {
    {"UTC-5", 1700000000, "2023-11-15 03:13:20.250"},
    {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000, "2023-11-14 23:13:20.250"},
    {"CET-1CEST,M3.5.0,M10.5.0/3", 1688169600, "2023-07-01 02:00:00.250"},
    {"KIV+5", 1688169600, "2023-06-30 19:00:00.250"},
    {"UTC", 1688169600, "2023-07-01 00:00:00.250"},
};

// Only the environment changes between the reports: each report reads the zone anew.
TEST_F(SapReport, EachReportShowsTheZoneThatTheEnvironmentNamesThen) {
    // The two central European rows share a zone string but differ in season: one hour is added in
    // November and two in July. A fixed offset for the zone would fail one of them.
    for (const zone_case &c : zone_cases) {
        reset_fake();
        ::setenv("TZ", c.tz, 1);
        // There is no tzset call after setenv here, unlike in the test above. The report itself
        // has to make the C library read TZ again, or it would show times in the zone of the row
        // before.
        answer_info(distinct_sap_info());
        answer_wm(one_stamp_wm_info(c.sec, 250000));
        run_result result = show(7, {KIV_TOK_SAP_QUEUES});
        expect_stamps_read(result, c.text, std::string("TZ ") + c.tz);
    }
}

// The item is one 4096-byte text: fifty peaks with 43-character times fill it, and the
// table ends at its 4095th character, within the peaks, without their summary.
TEST_F(SapReport, QueueTableLongerThanItsBufferIsCutAt4095Characters) {
    const int64_t last_second = 67767976233532799; // the last one of year 2147483647
    // INT64_MIN microseconds divided by 1000 gives -9223372036854775, which makes the time 43
    // characters long. Usual times take 23 characters and two blanks; this one overruns that
    // width, so no blanks follow it in the expected rows.
    const std::string when = "2147483647-12-31 23:59:59.-9223372036854775";
    answer_info(distinct_sap_info());
    std::vector<uint8_t> wm(wm_info_size, 0);
    put_time(wm, 9, last_second, INT64_MIN);
    put_time(wm, 25, last_second, INT64_MIN);
    put<int32_t>(wm, 53, 50);
    for (int i = 0; i < 50; ++i) {
        // A peak line with such a time is about 80 characters long. Fifty of them take some 4000,
        // and with the heading and the queue rows above them the text passes the limit.
        put_peak(wm, i, last_second, INT64_MIN, 4000000000u, 1);
    }
    answer_wm(wm);
    run_result result = show(7, {KIV_TOK_SAP_QUEUES});

    std::string uncut = "VDC(1)\n"
                        "Queue    Current len/bytes        Peak len/bytes     TimeStamp\n"
                        "recv_q:          601/801              1041/1241      " +
                        when +
                        "\n"
                        "nper_q:          604/804              1044/1244     \n"
                        "pers_q:          603/803              1043/1243     \n"
                        "log_q :          602/802              1042/1242     \n"
                        "sync_q:          605/805              1045/1245      " +
                        when +
                        "\n"
                        "\n"
                        "Most Recent Peaks:\n"
                        "Queue    total_queues_bytes          TimeStamp\n";
    for (int i = 0; i < 50; ++i) {
        uncut += "recv_q            4000000000          " + when + "\n";
    }
    // Guards the test itself: if the text were no longer than the limit, substr would return it
    // whole and the comparison would say nothing about the cut.
    ASSERT_GT(uncut.size(), 4095u);
    // 4095 characters and the terminator fill the 4096 bytes. The cut text ends in the middle of a
    // line, with no newline added.
    EXPECT_EQ(result.out, uncut.substr(0, 4095)) << describe(result);
}

struct late_time_case {
    int64_t sec;
    const char *text; // in UTC, with 250 ms
};

// Seconds that a 32-bit time_t cannot hold must still print as dates, and their peaks
// must still count in the summary.
const late_time_case late_time_cases[] = {
    {2147483647, "2038-01-19 03:14:07.250"},
    {2147483648, "2038-01-19 03:14:08.250"},
    {4102444800, "2100-01-01 00:00:00.250"},
    {253402300799, "9999-12-31 23:59:59.250"},
};

TEST_F(SapReport, TimesPast2038PrintAsDatesAndTheirPeaksCount) {
    for (const late_time_case &c : late_time_cases) {
        reset_fake();
        answer_info(distinct_sap_info());
        std::vector<uint8_t> wm(wm_info_size, 0);
        put_time(wm, 9, c.sec, 250000);
        // Must also print as .250, since 250999 microseconds are cut to whole milliseconds;
        // rounding would give .251.
        put_time(wm, 25, c.sec, 250999);
        put<int32_t>(wm, 53, 1);
        put_peak(wm, 0, c.sec, 250000, 777, 1);
        answer_wm(wm);
        // The literal 102 selects the queue table, the same item that the other tests request by
        // its named token.
        run_result result = show(7, {102});
        std::string when = c.text;
        expect_stamps_read(result, when, "time of " + std::to_string(c.sec) + " s");
        EXPECT_NE(result.out.find("recv_q                  777          " + when +
                                  "  \n\n"
                                  "max_total_queues_bytes = 777\n"
                                  "min_total_queues_bytes = 777\n"),
                  std::string::npos)
            << "peak at " << c.sec << " s\n"
            << describe(result);
    }
}

TEST_F(SapReport, PeakCountAboveTheRecordsFiftyEntriesReadsOnlyThose) {
    answer_info(distinct_sap_info());
    std::vector<uint8_t> wm(wm_info_size, 0);
    // The count claims 1000 entries while the record has room for 50. Entry 50, counted from zero,
    // would already start at byte 1157, one past the last byte.
    put<int32_t>(wm, 53, 1000);
    for (int i = 0; i < 50; ++i) {
        // Each entry is one second later than the one before, so the time 00:00:49 searched for
        // below can come from nothing but the fiftieth.
        put_peak(wm, i, 86400 + i, 0, 100, 1);
    }
    answer_wm(wm);
    run_result result = show(7, {KIV_TOK_SAP_QUEUES});
    std::size_t lines = 0;
    // Counts the peak lines by searching again one character behind the last match. The recv_q row
    // of the queue table has a colon after its name and does not match.
    for (std::size_t at = 0;
         (at = result.out.find("\nrecv_q            ", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 50u) << describe(result);
    EXPECT_NE(result.out.find("1970-01-02 00:00:49.000"), std::string::npos);
    // Fifty entries of 100 bytes average 100, so the division uses the entries read and not the
    // claimed 1000, which is still printed as it came.
    EXPECT_NE(result.out.find("average                = 100\n"
                              "threshold(0% 0 bytes) interval(0 sec) max peak count(1000)\n"),
              std::string::npos)
        << describe(result);
}

// The table still prints, and so does the item after it, but the report failed.
TEST_F(SapReport, FailingWatermarkQueryLeavesTimesAndPeaksEmptyAndFailsTheReport) {
    answer_info(distinct_sap_info());
    // Just the second query fails. The lengths and peak values come from the first one and are
    // still known, so the rows can be printed with blank times.
    fake().on_sap_info_get_wm = [](int, kiv_sap_wm_info *) { return fail_with(EIO); };
    run_result result = show(7, {KIV_TOK_SAP_QUEUES, KIV_TOK_SAP_UUID});
    // The error goes to standard output ahead of the table. The peaks heading and the summary are
    // left out entirely, unlike in the case of a count of zero, where both are printed.
    EXPECT_EQ(result.out,
              "kiv_cli_print_sap_info3: errno 5 fetching wm information for (node,vnode,sap) = "
              "(4,0,7)\n"
              "VDC(1)\n"
              "Queue    Current len/bytes        Peak len/bytes     TimeStamp\n"
              "recv_q:          601/801              1041/1241                               \n"
              "nper_q:          604/804              1044/1244     \n"
              "pers_q:          603/803              1043/1243     \n"
              "log_q :          602/802              1042/1242     \n"
              "sync_q:          605/805              1045/1245                               \n"
              "\n"
              "5656\n")
        << describe(result);
    EXPECT_EQ(result.status, 1);
}

struct failure_case {
    int error;
    const char *line;
};

// EINVAL has a line of its own about the binding, while EIO gets the general line with the errno.
// The numbers differ in order: the first names the SAP and then (node,vnode), the second puts all
// three in brackets.
const failure_case failure_cases[] = {
    {EINVAL, "Invalid input(errno 22): SAP 7 may not be bound to (node,vnode) = (4,0)\n"},
    {EIO, "kiv_cli_print_sap_info3: errno 5 fetching information for (node,vnode,sap) = "
          "(4,0,7)\n"},
};

TEST_F(SapReport, FailedQuerySkipsOnlyItsItem) {
    for (const failure_case &c : failure_cases) {
        reset_fake();
        // Counts the queries so that the first fails and the next succeeds. It is captured by
        // reference because the count has to last from one call of the lambda to the next.
        int queries = 0;
        int error = c.error;
        fake().on_sap_info_get_for_sap = [&queries, error](int, kiv_sap_info *info) {
            if (queries++ == 0) {
                return fail_with(error);
            }
            fill_bytes(info, distinct_sap_info());
            return 0;
        };
        run_result result = show(7, {KIV_TOK_SAP_RECV_Q, KIV_TOK_SAP_UUID});
        EXPECT_EQ(result.out, std::string(c.line) + "5656\n") << describe(result);
        // The failure of one item is remembered until the end; a later success must not overwrite
        // it with 0.
        EXPECT_EQ(result.status, 1) << "an item failed although the next one printed";
        EXPECT_EQ(fake().live_handles(), 0);
    }
}

TEST_F(SapReport, SapZeroIsNotImplementedAndFails) {
    run_result result = show(0, {KIV_TOK_SAP_UUID, KIV_TOK_SAP_QUEUES});
    // Printed once for the command, although two items were asked for. The empty call list below
    // shows that the check comes before the handle is bound.
    EXPECT_EQ(result.out, "Not implemented\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(SapReport, CommandWithoutSapNumberIsRefused) {
    test_ctx only_word;
    only_word.keyword(KIV_TOK_HOST_ANY_NODE);
    test_ctx number_without_value;
    // A valid report token follows, but it cannot stand in for the SAP number: the second position
    // has to hold one with a value.
    number_without_value.keyword(KIV_TOK_HOST_ANY_NODE)
        .no_value(KIV_TOK_SAP)
        .keyword(KIV_TOK_SAP_UUID);
    test_ctx null_second_token;
    null_second_token.keyword(KIV_TOK_HOST_ANY_NODE).null_token().keyword(KIV_TOK_SAP_UUID);
    // Pointers, because a braced list would otherwise copy the contexts. Each of the three must
    // give the same line before a handle is bound or a query made.
    for (test_ctx *ctx : {&only_word, &number_without_value, &null_second_token}) {
        reset_fake();
        run_result result = call(kiv_cli_show_sap, *ctx);
        EXPECT_EQ(result.out, "No SAP number given\n") << describe(result);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(fake().calls.empty());
    }
}

// What the node keywords and names make of node and vnode, and which lookups run.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields match the table columns
struct node_case {
    const char *name;
    uint32_t keyword; // 0: none
    const char *node_name;
    int vdc; // what kiv_get_q_vdc answers
    // The node and vnode expected in the query record, at offsets 4 and 10.
    uint32_t node;
    uint8_t vnode;
    // Whether kiv_my_addr_get is expected. The rows show it for node 1, whether chosen by keyword
    // or by name.
    bool asks_local_kind;
    bool asks_vdc;
};

// The vnode is the VDC less one, kept in 8 bits: 0 gives 255, INT32_MIN wraps to 255 and INT32_MAX
// gives 254. A node name sets the vnode itself, so sup-3 means vnode 3 without subtracting. Names
// that are not accepted give node 0, yet the query still runs.
const node_case node_cases[] = {
    {"no node", 0, nullptr, 1, 4, 0, false, true},
    {"no node, VDC 3", 0, nullptr, 3, 4, 2, false, true},
    {"VDC 0 wraps", 0, nullptr, 0, 4, 255, false, true},
    {"lowest VDC wraps", 0, nullptr, INT32_MIN, 4, 255, false, true},
    {"highest VDC wraps", 0, nullptr, INT32_MAX, 4, 254, false, true},
    {"sup keyword", KIV_TOK_SUP, nullptr, 2, 1, 1, true, true},
    {"lc keyword", KIV_TOK_LC, nullptr, 5, 2, 0, false, false},
    {"name sup-3", 0, "sup-3", 5, 1, 3, true, false},
    {"name lc", 0, "lc", 5, 2, 0, false, false},
    {"name not accepted", 0, "bogus", 5, 0, 0, false, false},
    {"name sup-20", 0, "sup-20", 5, 0, 255, false, false},
    {"name over keyword", KIV_TOK_LC, "sup", 5, 1, 0, true, false},
};

TEST_F(SapReport, NodeAndVnodeComeFromKeywordsNamesAndTheVdc) {
    for (const node_case &c : node_cases) {
        reset_fake();
        int vdc = c.vdc;
        // Each row sets its own VDC, even where it should not be asked for. In the row for lc, an
        // answer of 5 would show up as vnode 4 if it were used by mistake.
        fake().on_get_q_vdc = [vdc](int) { return vdc; };
        test_ctx ctx;
        ctx.keyword(KIV_TOK_HOST_ANY_NODE).number(KIV_TOK_SAP, 7);
        if (c.keyword != 0) {
            ctx.keyword(c.keyword);
        }
        if (c.node_name != nullptr) {
            // Added behind the keyword, so the last row has both: lc as a keyword and sup as a
            // name. The name decides, giving node 1.
            ctx.text(KIV_TOK_NODE_NAME, c.node_name);
        }
        ctx.keyword(KIV_TOK_SAP_UUID);
        run_result result = call(kiv_cli_show_sap, ctx);
        EXPECT_EQ(result.status, 0) << c.name;
        std::vector<kiv_call> queries = fake().calls_of("kiv_sap_info_get_for_sap");
        ASSERT_EQ(queries.size(), 1u) << c.name;
        EXPECT_EQ(get<uint32_t>(queries[0].bytes, 4), c.node) << c.name;
        EXPECT_EQ(get<uint8_t>(queries[0].bytes, 10), c.vnode) << c.name;
        EXPECT_EQ(fake().calls_of("kiv_my_addr_get").size(), c.asks_local_kind ? 1u : 0u) << c.name;
        EXPECT_EQ(fake().calls_of("kiv_get_q_vdc").size(), c.asks_vdc ? 1u : 0u) << c.name;
    }
}

TEST_F(SapReport, QueueTableHeadingCountsTheVnodeFromOne) {
    answer_info(distinct_sap_info());
    answer_wm(peak_wm_info());
    test_ctx ctx = report(7, {KIV_TOK_SAP_QUEUES});
    // The name comes after the queue token and still applies to it, so the tokens are read for the
    // node before the first item is printed.
    ctx.text(KIV_TOK_NODE_NAME, "sup-3");
    run_result result = call(kiv_cli_show_sap, ctx);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // checks that the output begins with the heading. Vnode 3 is shown as VDC 4.
    EXPECT_EQ(result.out.rfind("VDC(4)\n", 0), 0u) << describe(result);
}

struct local_kind_case {
    uint32_t address;
    bool line_card;
};

// In these rows the two that count as line cards are the ones whose lowest two bits are binary 10.
// 0x0102 and 0xFFFFFFFE have them, while 0x0100, 0x0101 and 0x0103 do not.
const local_kind_case local_kind_cases[] = {
    {0x0102, true}, {0xFFFFFFFEu, true}, {0x0101, false}, {0x0103, false}, {0x0100, false},
};

TEST_F(SapReport, SupervisorReportIsRefusedOnALineCard) {
    for (const local_kind_case &c : local_kind_cases) {
        reset_fake();
        answer_info(distinct_sap_info());
        uint32_t address = c.address;
        fake().on_my_addr_get = [address](int) { return address; };
        test_ctx ctx = report(7, {KIV_TOK_SAP_UUID});
        // The check depends on asking for the supervisor; without this keyword the address would
        // not be looked up, as the table of node cases shows.
        ctx.keyword(KIV_TOK_SUP);
        run_result result = call(kiv_cli_show_sap, ctx);
        if (c.line_card) {
            EXPECT_EQ(result.out, "Current node is linecard, to show saps on linecard, run\n"
                                  "\tshow system internal kiv lc sap ...\n")
                << std::hex << address;
            EXPECT_EQ(result.status, 1);
            EXPECT_TRUE(fake().calls_of("kiv_sap_info_get_for_sap").empty());
        } else {
            EXPECT_EQ(result.out, "5656\n") << std::hex << address;
            EXPECT_EQ(result.status, 0);
        }
        std::vector<kiv_call> kind_queries = fake().calls_of("kiv_my_addr_get");
        ASSERT_EQ(kind_queries.size(), 1u) << std::hex << address;
        EXPECT_EQ(kind_queries[0].args[0], 7) << "asked with the bound handle";
        // The refusal comes after the bind, because the address query needs a handle. The early
        // exit therefore has to release it just as the normal one does.
        EXPECT_EQ(fake().calls_of("kiv_unbind").size(), 1u) << std::hex << address;
        EXPECT_EQ(fake().live_handles(), 0) << std::hex << address;
    }
}

// Which handle the queries use, and who binds and releases it.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields match the table columns
struct handle_case {
    const char *name;
    // -1 means that the context lends no handle.
    int32_t lent;
    // Only the value 1 forbids binding; the row with 2 binds as usual. The mode matters just when
    // no handle is lent.
    uint32_t bind_mode;
    bool bind_fails;
    bool binds;
    int query_handle; // -1: no query is made
    bool releases;
    const char *err_prefix;
};

// Forbidden binding reports "Operation not permitted" without calling kiv_bind at all, while a
// failed bind reports the errno that the call left. A lent handle is used for the queries but
// never released, since it belongs to the host.
const handle_case handle_cases[] = {
    {"bound here", -1, 0, false, true, 7, true, ""},
    {"lent by the host", 12, 0, false, false, 12, false, ""},
    {"lent, bind forbidden", 12, 1, false, false, 12, false, ""},
    {"bind mode other than 1", -1, 2, false, true, 7, true, ""},
    {"bind forbidden", -1, 1, false, false, -1, false,
     "get_kiv_q_handle :: Bind Failed - Operation not permitted\n"},
    {"bind fails", -1, 0, true, true, -1, false,
     "get_kiv_q_handle :: Bind Failed - Resource temporarily unavailable\n"},
};

TEST_F(SapReport, HandleIsLentOrBoundAndOnlyABoundOneIsReleased) {
    for (const handle_case &c : handle_cases) {
        reset_fake();
        answer_info(distinct_sap_info());
        if (c.bind_fails) {
            fake().on_bind = [](int, int, const kiv_sap_opt *, const char *) {
                return fail_with(EAGAIN);
            };
        }
        test_ctx ctx = report(7, {KIV_TOK_SAP_UUID, KIV_TOK_SAP_PID});
        ctx.lent_handle(c.lent).bind_mode(c.bind_mode);
        run_result result = call(kiv_cli_show_sap, ctx);
        // Without a handle the two items are not tried, so the expected output is empty and the
        // status 1.
        bool has_handle = c.query_handle != -1;
        // Without a handle the bind failure is the report's one line.
        EXPECT_EQ(result.out, has_handle ? "5656\n1111\n" : "") << c.name << "\n"
                                                                << describe(result);
        EXPECT_EQ(result.status, has_handle ? 0 : 1) << c.name;
        EXPECT_EQ(result.err, c.err_prefix) << c.name << "\n" << describe(result);

        std::vector<kiv_call> binds = fake().calls_of("kiv_bind");
        ASSERT_EQ(binds.size(), c.binds ? 1u : 0u) << c.name;
        if (c.binds) {
            EXPECT_EQ(binds[0].args, (std::vector<int64_t>{2, -1, 0})) << c.name;
            EXPECT_EQ(binds[0].text, "LIB_SYSMGR_CLI") << c.name;
        }
        for (const char *fn : {"kiv_get_q_vdc", "kiv_sap_info_get_for_sap"}) {
            std::vector<kiv_call> queries = fake().calls_of(fn);
            // Both lookups must be absent when there is no handle; otherwise they would have been
            // made with -1.
            EXPECT_EQ(queries.empty(), !has_handle) << fn << ": " << c.name;
            for (const kiv_call &query : queries) {
                EXPECT_EQ(query.args[0], c.query_handle) << fn << ": " << c.name;
            }
        }
        std::vector<kiv_call> unbinds = fake().calls_of("kiv_unbind");
        ASSERT_EQ(unbinds.size(), c.releases ? 1u : 0u) << c.name;
        if (c.releases) {
            EXPECT_EQ(unbinds[0].args, (std::vector<int64_t>{c.query_handle, 0})) << c.name;
            // Releasing earlier would leave later queries with a dead handle, so the unbind has to
            // be the last call recorded.
            EXPECT_EQ(fake().names().back(), "kiv_unbind") << "released last: " << c.name;
        }
        EXPECT_EQ(fake().live_handles(), 0) << c.name;
    }
}

struct kshow_case {
    uint32_t token;
    std::vector<std::string> args;
};

// The queue argument uses the numbering of the peak entries, not the order of the record: log is
// 4, pers 2 and nper 3. The raw dump replaces -d and -q with -r 0.
const kshow_case kshow_cases[] = {
    {KIV_TOK_SAP_RECV_Q, {"-N", "1", "-V", "3", "-s", "9", "-d", "-q", "1"}},
    {KIV_TOK_SAP_LOG_Q, {"-N", "1", "-V", "3", "-s", "9", "-d", "-q", "4"}},
    {KIV_TOK_SAP_PERS_Q, {"-N", "1", "-V", "3", "-s", "9", "-d", "-q", "2"}},
    {KIV_TOK_SAP_NPER_Q, {"-N", "1", "-V", "3", "-s", "9", "-d", "-q", "3"}},
    {KIV_TOK_SAP_RAW, {"-N", "1", "-V", "3", "-s", "9", "-r", "0"}},
};

// kshow's failure is the item's, and so the report's.
TEST_F(SapReport, QueueDumpsRunKshowWithNodeVnodeSapAndQueue) {
    for (const kshow_case &c : kshow_cases) {
        // Code 3 shows that the exit code is not handed through: the command reports 1 for it.
        for (int exit_code : {0, 3}) {
            reset_fake();
            // A fresh root in each round, so the recorded tool calls are those of this run and can
            // be compared as one complete list.
            temp_root root;
            root.install_tool("kshow");
            root.tool_exit("kshow", exit_code);
            test_ctx ctx = report(9, {c.token});
            ctx.text(KIV_TOK_NODE_NAME, "sup-3");
            run_result result = call(kiv_cli_show_sap, ctx);
            EXPECT_EQ(root.tool_calls(), (std::vector<tool_call>{{"kshow", c.args}}))
                << "token " << c.token << "\n"
                << to_string(root.tool_calls());
            // Holds for both exit codes: what the tool wrote is shown even when it then fails.
            EXPECT_EQ(result.out, "kshow ran\n") << "token " << c.token;
            EXPECT_EQ(result.status, exit_code == 0 ? 0 : 1) << "kshow exit " << exit_code;
            // The dumps print nothing from the record, but the query still runs first, so a SAP
            // that cannot be queried does not start the tool.
            EXPECT_EQ(fake().calls_of("kiv_sap_info_get_for_sap").size(), 1u) << "queried first";
        }
    }
}

TEST_F(SapReport, KshowIsNotRunWhenTheQueryFails) {
    temp_root root;
    root.install_tool("kshow");
    fake().on_sap_info_get_for_sap = [](int, kiv_sap_info *) { return fail_with(EIO); };
    // Both kinds of dump are asked for, the queue dump and the raw one, and neither may start the
    // tool after its query has failed.
    run_result result = show(9, {KIV_TOK_SAP_RECV_Q, KIV_TOK_SAP_RAW});
    EXPECT_TRUE(root.tool_calls().empty()) << to_string(root.tool_calls());
    EXPECT_EQ(result.status, 1);
}

TEST_F(SapReport, UnusableRootRefusesOnlyCommandsThatRunKshow) {
    temp_root root;
    ::setenv("KIV_SYSROOT", "relative/root", 1);
    answer_info(distinct_sap_info());
    // The uuid item comes first and could be printed, but the root is checked before any item
    // runs. One token that needs the tool therefore refuses the whole command, before a handle is
    // bound.
    run_result refused = show(9, {KIV_TOK_SAP_UUID, KIV_TOK_SAP_RECV_Q});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err, "");
    EXPECT_TRUE(fake().calls.empty());

    // The root is still unusable here. Without a token that needs kshow it is not looked at, and
    // the report succeeds.
    run_result shown = show(9, {KIV_TOK_SAP_UUID});
    EXPECT_EQ(shown.out, "5656\n") << describe(shown);
    EXPECT_EQ(shown.status, 0);
}

TEST_F(SapReport, MalformedContextsDoNotCrash) {
    answer_info(distinct_sap_info());
    answer_wm(peak_wm_info());
    child_result null_ctx = run_in_child([] { return kiv_cli_show_sap(nullptr); });
    EXPECT_TRUE(null_ctx.exited) << "signal " << null_ctx.signal;
    EXPECT_EQ(null_ctx.run.status, 1);

    test_ctx full = report(7, {});
    // A null token and a node name without a value are placed among the report tokens. Both are
    // passed over, as the final status of 0 shows.
    full.null_token().no_value(KIV_TOK_NODE_NAME);
    // Fills the context to 255 tokens, switching between the two longest items by the parity of
    // the count. This puts many tables and counter lists into one report.
    while (full.count() < 255) {
        full.keyword(full.count() % 2 == 0 ? KIV_TOK_SAP_QUEUES : KIV_TOK_SAP_COUNTERS);
    }
    // Captures by reference, which works because the context outlives the child run.
    child_result crowded = run_in_child([&] { return kiv_cli_show_sap(full.get()); });
    EXPECT_TRUE(crowded.exited) << "signal " << crowded.signal;
    EXPECT_EQ(crowded.run.status, 0);
}

} // namespace
} // namespace kiv_test
