// SPDX-License-Identifier: Apache-2.0
// The kping server command and its control exchange, through the fake client library:
// requests are checked byte by byte and replies are built byte by byte.
#include "kping/record_bytes.h"
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kiv_test {
namespace {

using bytes = std::vector<uint8_t>;
using build_fn = std::function<void(test_ctx &)>;

// The token the fake hands out for a sent request. The receive options must carry it, so the tests
// can tell that a reply is awaited for that very request.
constexpr uint32_t token_value = 0x1badcafe;
// The fake records one send as a single byte string: 8 bytes of address, 44 of request and 80 of
// options, cut apart again by the sent_ helpers. The sizes are written out as numbers, so a
// changed layout in the library shows as a difference.
constexpr std::size_t addr_size = 8;
// Requests have this one size for every action; the bytes an action does not use are expected to
// be 0.
constexpr std::size_t req_size = 44;
constexpr std::size_t send_opt_size = 80;

// ---- Replies and requests, byte by byte --------------------------------------------

queued_reply status_reply(uint8_t code) {
    // Only the first byte is the server's code. The 0xEE bytes behind it make a wider read
    // visible: a code of 0 read as a 32-bit word would no longer be 0.
    return queued_reply{0, 0, bytes{code, 0xEE, 0xEE, 0xEE}, false};
}

// A table row as the server sends it, 40 bytes: lnode at 0, sap at 4, the 24 option bytes at 8,
// flags at 32 and q_hdl at 36. The printed row has another order, with flags and q_hdl before the
// options.
struct sap_entry {
    uint32_t lnode;
    uint32_t sap;
    sap_opt_fields opt;
    uint32_t flags;
    uint32_t q_hdl;
};

// The field is 8 bytes wide with NUL padding, not a terminated string: "2" is followed by seven
// NULs, but a text of eight digits has no NUL, and anything longer is cut.
void put_text8(bytes &out, std::size_t offset, const std::string &text) {
    for (std::size_t i = 0; i < 8; ++i) {
        put<uint8_t>(out, offset + i, i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }
}

// A table chunk: the count text, the entries, the more-flag text.
bytes chunk(const std::string &count, const std::vector<sap_entry> &entries,
            const std::string &more) {
    bytes out;
    put_text8(out, 0, count);
    std::size_t at = 8;
    for (const sap_entry &e : entries) {
        put<uint32_t>(out, at + 0, e.lnode);
        put<uint32_t>(out, at + 4, e.sap);
        put_sap_opt(out, at + 8, e.opt);
        put<uint32_t>(out, at + 32, e.flags);
        put<uint32_t>(out, at + 36, e.q_hdl);
        at += 40;
    }
    // The flag has no fixed place; it follows the last entry, at 8 + 40 * n. Without entries that
    // is offset 8, with two it is 88 and the chunk is 96 bytes long.
    put_text8(out, at, more);
    return out;
}

queued_reply chunk_reply(const bytes &payload) {
    return queued_reply{0, 0, payload, false};
}

// Parts of one kiv_send call as the fake recorded them.
bytes sent_addr(const kiv_call &send) {
    return bytes(send.bytes.begin(), send.bytes.begin() + addr_size);
}
bytes sent_request(const kiv_call &send) {
    return bytes(send.bytes.begin() + addr_size, send.bytes.begin() + addr_size + req_size);
}
bytes sent_options(const kiv_call &send) {
    // Everything that is left, not a fixed 80 bytes, so surplus or missing option bytes fail the
    // comparison.
    return bytes(send.bytes.begin() + addr_size + req_size, send.bytes.end());
}

bytes addr_bytes(uint32_t node, uint32_t sap) {
    bytes out(addr_size);
    put<uint32_t>(out, 0, node);
    put<uint32_t>(out, 4, sap);
    return out;
}

// The vector starts as zeros, so whatever is not written here is required to be 0 as well. The SAP
// sits at offset 8 in a bind, behind a second word; unbind and set option have it at 4. The
// options fill 12 to 35 and the bind flag follows at 36.
bytes bind_request(uint32_t sap, uint16_t opt_flags, uint32_t bind_flag) {
    bytes out(req_size);
    put<uint32_t>(out, 0, 1);
    put<uint32_t>(out, 4, 4);
    put<uint32_t>(out, 8, sap);
    sap_opt_fields opt;
    opt.flags = opt_flags;
    put_sap_opt(out, 12, opt);
    put<uint32_t>(out, 36, bind_flag);
    return out;
}

// The persistent flag is a 16-bit field here, so bytes 10 and 11 belong to the zeros. It is a
// plain 0 or 1, outside any option block.
bytes unbind_request(uint32_t sap, uint16_t persistent) {
    bytes out(req_size);
    put<uint32_t>(out, 0, 2);
    put<uint32_t>(out, 4, sap);
    put<uint16_t>(out, 8, persistent);
    return out;
}

bytes set_option_request(uint32_t sap, uint32_t value, uint32_t bit) {
    bytes out(req_size);
    put<uint32_t>(out, 0, 4);
    put<uint32_t>(out, 4, sap);
    put<uint32_t>(out, 8, value);
    put<uint32_t>(out, 12, bit);
    return out;
}

// Used for gsync (3), show (9) and an action without a layout of its own; the SAP and the switches
// must leave no trace in the other 40 bytes.
bytes action_only_request(uint32_t action) {
    bytes out(req_size);
    put<uint32_t>(out, 0, action);
    return out;
}

bytes expected_send_options() {
    bytes out(send_opt_size);
    put<uint32_t>(out, 0, 1);
    put<uint32_t>(out, 32, 1);
    return out;
}

// The token goes to offset 12; a receive with any other token, or with a stray non-zero byte,
// differs from this.
bytes expected_recv_options(uint32_t token) {
    bytes out(40);
    put<uint32_t>(out, 0, 1);
    put<uint32_t>(out, 12, token);
    return out;
}

// Replies must be queued before this runs, and after any reset_fake. The token is set here so that
// each run through this helper has the same one.
run_result run_server(const build_fn &tokens) {
    test_ctx ctx;
    tokens(ctx);
    fake().rr_token = token_value;
    return call(kiv_cli_run_kping_server, ctx);
}

// The calls of one successful exchange with a one-part reply. The sent message is dropped once its
// token has been read, and the reply once its payload and length have, which accounts for the two
// kiv_drop entries; the handle goes last.
const std::vector<std::string> one_exchange = {
    "kiv_bind",  "kiv_send",        "kiv_rr_token_get",    "kiv_drop",
    "kiv_recv",  "kiv_payload_get", "kiv_payload_len_get", "kiv_drop",
    "kiv_unbind"};

// ---- Requests ------------------------------------------------------------------------

TEST(KpingServerExchange, BindSendsOneRequestPerSapOnItsOwnHandle) {
    // Two replies for ",5,,7,": the empty items must cause no exchange.
    fake().replies = {status_reply(0), status_reply(0)};
    run_result result = run_server(
        [](test_ctx &c) { c.keyword(KIV_TOK_KPS_BIND).text(KIV_TOK_KPS_SAPS, ",5,,7,"); });
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    // The whole sequence is expected twice over, so the first handle is released before the second
    // is bound.
    std::vector<std::string> expected_calls = one_exchange;
    expected_calls.insert(expected_calls.end(), one_exchange.begin(), one_exchange.end());
    EXPECT_EQ(fake().names(), expected_calls);

    std::vector<kiv_call> binds = fake().calls_of("kiv_bind");
    std::vector<kiv_call> sends = fake().calls_of("kiv_send");
    std::vector<kiv_call> recvs = fake().calls_of("kiv_recv");
    std::vector<kiv_call> unbinds = fake().calls_of("kiv_unbind");
    ASSERT_EQ(binds.size(), 2u);
    ASSERT_EQ(sends.size(), 2u);
    ASSERT_EQ(recvs.size(), 2u);
    ASSERT_EQ(unbinds.size(), 2u);
    const uint32_t saps[] = {5, 7};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(binds[i].args, (std::vector<int64_t>{4, -1, 1}));
        EXPECT_EQ(binds[i].text, "kps_ctl");
        EXPECT_EQ(binds[i].bytes, sap_opt_bytes({})) << hex_dump(binds[i].bytes);

        int64_t handle = 7 + static_cast<int64_t>(i); // the fake's handles count from 7
        EXPECT_EQ(sends[i].args, (std::vector<int64_t>{handle, 1, 1810, 1, 44, 1, 0, 1}));
        EXPECT_EQ(sent_addr(sends[i]), addr_bytes(0xfe000000, 63));
        EXPECT_EQ(sent_request(sends[i]), bind_request(saps[i], 0, 0))
            << "SAP " << saps[i] << "\n"
            << hex_dump(sent_request(sends[i]));
        EXPECT_EQ(sent_options(sends[i]), expected_send_options())
            << hex_dump(sent_options(sends[i]));
        // The reply must be read on the handle that sent the request, not on the other SAP's.
        EXPECT_EQ(recvs[i].args[0], handle);
        EXPECT_EQ(recvs[i].bytes, expected_recv_options(token_value)) << hex_dump(recvs[i].bytes);
        EXPECT_EQ(unbinds[i].args, (std::vector<int64_t>{handle, 0}));
    }
    EXPECT_EQ(fake().live_handles(), 0);
}

struct request_case {
    const char *name;
    build_fn tokens;
    bytes request;
};

TEST(KpingServerExchange, RequestBytesForEachAction) {
    // In a bind, fast sets option flag 0x1000 and persistent sets 0x1. The row with both expects
    // 0x1 and not 0x1001, because persistent replaces fast.
    const request_case cases[] = {
        {"bind", [](test_ctx &c) { c.keyword(KIV_TOK_KPS_BIND).text(KIV_TOK_KPS_SAPS, "9"); },
         bind_request(9, 0, 0)},
        {"bind fast",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPS_BIND).keyword(KIV_TOK_KPS_FAST).text(KIV_TOK_KPS_SAPS, "9");
         },
         bind_request(9, 0x1000, 0)},
        {"bind persistent wins over fast",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPS_FAST)
                 .keyword(KIV_TOK_KPS_PERSISTENT)
                 .keyword(KIV_TOK_KPS_BIND)
                 .text(KIV_TOK_KPS_SAPS, "9");
         },
         bind_request(9, 1, 0)},
        {"bind persistent",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPS_PERSISTENT)
                 .keyword(KIV_TOK_KPS_BIND)
                 .text(KIV_TOK_KPS_SAPS, "9");
         },
         bind_request(9, 1, 0)},
        {"bind with bind flag",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPS_BIND).keyword(KIV_TOK_KPS_BIND_FLAG).text(KIV_TOK_KPS_SAPS, "9");
         },
         bind_request(9, 0, 1)},
        {"unbind", [](test_ctx &c) { c.keyword(KIV_TOK_KPS_UNBIND).text(KIV_TOK_KPS_SAPS, "9"); },
         unbind_request(9, 0)},
        {"unbind persistent",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPS_UNBIND)
                 .keyword(KIV_TOK_KPS_PERSISTENT)
                 .text(KIV_TOK_KPS_SAPS, "9");
         },
         unbind_request(9, 1)},
        {"unbind ignores fast and bind flag",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPS_UNBIND)
                 .keyword(KIV_TOK_KPS_FAST)
                 .keyword(KIV_TOK_KPS_BIND_FLAG)
                 .text(KIV_TOK_KPS_SAPS, "9");
         },
         unbind_request(9, 0)},
        {"set option",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPS_OPTION)
                 .number(KIV_TOK_KPS_OPTION_VALUE, 7)
                 .keyword(KIV_TOK_KPS_BIT_0X10)
                 .text(KIV_TOK_KPS_SAPS, "9");
         },
         set_option_request(9, 7, 0x10)},
        {"set option ignores fast and persistent",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPS_OPTION)
                 .keyword(KIV_TOK_KPS_FAST)
                 .keyword(KIV_TOK_KPS_PERSISTENT)
                 .number(KIV_TOK_KPS_OPTION_VALUE, 7)
                 .keyword(KIV_TOK_KPS_BIT_PROMISCUOUS)
                 .text(KIV_TOK_KPS_SAPS, "9");
         },
         set_option_request(9, 7, 0x2)},
        {"the last option bit wins",
         [](test_ctx &c) {
             // The bit is replaced, not merged: 0x1000 followed by 0x1 leaves 0x1. Without a value
             // token the value sent is 0.
             c.keyword(KIV_TOK_KPS_OPTION)
                 .keyword(KIV_TOK_KPS_BIT_FAST)
                 .keyword(KIV_TOK_KPS_BIT_PERSISTENT)
                 .text(KIV_TOK_KPS_SAPS, "9");
         },
         set_option_request(9, 0, 0x1)},
        {"the last action wins",
         [](test_ctx &c) {
             // Action tokens overwrite one another, so only the set option request goes out, not
             // three requests.
             c.keyword(KIV_TOK_KPS_BIND)
                 .keyword(KIV_TOK_KPS_GSYNC)
                 .keyword(KIV_TOK_KPS_OPTION)
                 .keyword(KIV_TOK_KPS_BIT_0X2000)
                 .text(KIV_TOK_KPS_SAPS, "9");
         },
         set_option_request(9, 0, 0x2000)},
        {"gsync ignores the SAP list and switches",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPS_GSYNC)
                 .keyword(KIV_TOK_KPS_FAST)
                 .number(KIV_TOK_KPS_OPTION_VALUE, 7)
                 .text(KIV_TOK_KPS_SAPS, "1,2");
         },
         action_only_request(3)},
        {"gsync", [](test_ctx &c) { c.keyword(KIV_TOK_KPS_GSYNC); }, action_only_request(3)},
    };
    for (const request_case &c : cases) {
        // The rows share one test and one fake, so replies and records of the previous row have to
        // go first.
        reset_fake();
        fake().replies = {status_reply(0)};
        run_result result = run_server(c.tokens);
        EXPECT_EQ(result.status, 0) << c.name << "\n" << describe(result);
        std::vector<kiv_call> sends = fake().calls_of("kiv_send");
        ASSERT_EQ(sends.size(), 1u) << c.name;
        EXPECT_EQ(sent_request(sends[0]), c.request)
            << c.name << "\n got:\n"
            << hex_dump(sent_request(sends[0])) << "\n want:\n"
            << hex_dump(c.request);
        // The control handle is always bound with the plain default options.
        EXPECT_EQ(fake().calls_of("kiv_bind")[0].bytes, sap_opt_bytes({})) << c.name;
        EXPECT_EQ(fake().live_handles(), 0) << c.name;
    }
}

TEST(KpingServerExchange, OptionBitTokens) {
    // The second number is the word expected at offset 12. The persistent and fast bits, 0x1 and
    // 0x1000, are the same values that the switches of those names set in a bind's option flags.
    const std::pair<uint32_t, uint32_t> bits[] = {
        {KIV_TOK_KPS_BIT_PROMISCUOUS, 0x2}, {KIV_TOK_KPS_BIT_PERSISTENT, 0x1},
        {KIV_TOK_KPS_BIT_0X10, 0x10},       {KIV_TOK_KPS_BIT_FAST, 0x1000},
        {KIV_TOK_KPS_BIT_0X2000, 0x2000},   {KIV_TOK_KPS_BIT_0X4000, 0x4000},
        {KIV_TOK_KPS_BIT_0X8000, 0x8000}};
    for (const auto &[id, bit] : bits) {
        uint32_t token = id;
        reset_fake();
        fake().replies = {status_reply(0)};
        run_server([token](test_ctx &c) {
            c.keyword(KIV_TOK_KPS_OPTION).keyword(token).text(KIV_TOK_KPS_SAPS, "3");
        });
        std::vector<kiv_call> sends = fake().calls_of("kiv_send");
        ASSERT_EQ(sends.size(), 1u) << "token " << token;
        EXPECT_EQ(sent_request(sends[0]), set_option_request(3, 0, bit)) << "token " << token;
    }
}

TEST(KpingServerExchange, ServerNodeTokenRedirectsEveryRequest) {
    fake().replies = {status_reply(0), status_reply(0)};
    run_result result = run_server([](test_ctx &c) {
        c.keyword(KIV_TOK_KPS_UNBIND)
            .number(KIV_TOK_KPS_ADDRESS, 0x101)
            .text(KIV_TOK_KPS_SAPS, "1,2");
    });
    EXPECT_EQ(result.status, 0) << describe(result);
    std::vector<kiv_call> sends = fake().calls_of("kiv_send");
    ASSERT_EQ(sends.size(), 2u);
    for (const kiv_call &send : sends) {
        // The token changes the node alone; the server's SAP stays 63.
        EXPECT_EQ(sent_addr(send), addr_bytes(0x101, 63)) << hex_dump(sent_addr(send));
    }
}

// ---- The SAP list ----------------------------------------------------------------------

struct sap_list_case {
    const char *name;
    std::vector<std::string> lists; // one token 115 each
    std::vector<uint32_t> saps;
};

TEST(KpingServerCommand, SapListParsing) {
    // Items are read like C integers: leading blanks and a sign are taken, reading stops at the
    // first other character, and values outside the signed 32-bit range stop at its ends. A
    // negative number goes out as its unsigned pattern, -3 as 0xfffffffd, which is 2^32 - 3. An
    // empty item is dropped, but a blank or a letter counts as 0.
    const sap_list_case cases[] = {
        {"two numbers", {"5,7"}, {5, 7}},
        {"empty items give nothing", {",5,,7,"}, {5, 7}},
        {"an item without digits reads 0", {"5,x,7"}, {5, 0, 7}},
        {"leading blanks and signs", {" 12,+4,-3"}, {12, 4, 0xfffffffd}},
        {"reading stops at a non-digit", {"8abc,9 1"}, {8, 9}},
        {"lists of several tokens are appended", {"1,2", "3"}, {1, 2, 3}},
        {"a blank item reads 0", {"4, ,6"}, {4, 0, 6}},
        {"out of range numbers stop at the bound", {"99999999999"}, {0x7fffffff}},
        {"the highest number is kept", {"2147483647"}, {0x7fffffff}},
        {"one past the highest stops at it", {"2147483648"}, {0x7fffffff}},
        {"the lowest number is kept", {"-2147483648"}, {0x80000000}},
        {"one below the lowest stops at it", {"-2147483649"}, {0x80000000}},
    };
    for (const sap_list_case &c : cases) {
        reset_fake();
        for (std::size_t i = 0; i < c.saps.size(); ++i) {
            fake().replies.push_back(status_reply(0));
        }
        run_result result = run_server([&](test_ctx &ctx) {
            ctx.keyword(KIV_TOK_KPS_BIND);
            for (const std::string &list : c.lists) {
                ctx.text(KIV_TOK_KPS_SAPS, list);
            }
        });
        EXPECT_EQ(result.status, 0) << c.name << "\n" << describe(result);
        std::vector<uint32_t> sent;
        for (const kiv_call &send : fake().calls_of("kiv_send")) {
            // Offset 8 is the SAP's place in a bind request; the other requests with a SAP have it
            // elsewhere.
            sent.push_back(get<uint32_t>(sent_request(send), 8));
        }
        EXPECT_EQ(sent, c.saps) << c.name;
    }
}

// The list ends in a comma, and an empty last item counts for nothing: "1,2,3," has three numbers.
// Text added after it becomes one more item.
std::string numbers_list(int count) {
    std::string list;
    for (int i = 1; i <= count; ++i) {
        list += std::to_string(i) + ",";
    }
    return list;
}

TEST(KpingServerCommand, SapListHoldsAtMost255Numbers) {
    for (int i = 0; i < 255; ++i) {
        fake().replies.push_back(status_reply(0));
    }
    run_result accepted = run_server(
        [](test_ctx &c) { c.keyword(KIV_TOK_KPS_BIND).text(KIV_TOK_KPS_SAPS, numbers_list(255)); });
    EXPECT_EQ(accepted.status, 0) << describe(accepted);
    EXPECT_EQ(fake().calls_of("kiv_send").size(), 255u);
    EXPECT_EQ(fake().live_handles(), 0);

    // The limit covers the numbers of all list tokens together, so 255 in one token and one in the
    // next is too many. The "x" would read as 0 but takes a place like any other item.
    const std::vector<std::string> too_many[] = {
        {numbers_list(256)},
        {numbers_list(255), "256"},
        {numbers_list(255) + "x"},
    };
    for (const std::vector<std::string> &lists : too_many) {
        reset_fake();
        run_result result = run_server([&](test_ctx &c) {
            c.keyword(KIV_TOK_KPS_BIND);
            for (const std::string &list : lists) {
                c.text(KIV_TOK_KPS_SAPS, list);
            }
        });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Too many dest saps.\n") << describe(result);
        // The refusal comes before the first exchange, so no SAP of the long list gets bound.
        EXPECT_TRUE(fake().calls.empty());
    }
}

// ---- The handler's lines and statuses --------------------------------------------------

struct handler_case {
    const char *name;
    build_fn tokens;
    std::vector<queued_reply> replies;
    int status;
    std::string err_tail; // the handler's own line, after any report of the exchange
    std::size_t exchanges;
};

TEST(KpingServerCommand, LinesAndStatuses) {
    // All tokens are read before the action starts, so a bad token after KIV_TOK_KPS_GSYNC still
    // means no request. An empty SAP list is a success without work for bind and unbind but an
    // error for set option, which takes exactly one SAP. Whatever non-zero code the exchange
    // gives, the command answers 1.
    const handler_case cases[] = {
        {"no tokens", [](test_ctx &) {}, {}, 0, "", 0},
        {"an id outside the table",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_BIND).keyword(KIV_TOK_KPING_BROADCAST); },
         {},
         1,
         "Invalid argument.\n",
         0},
        {"an id below the table",
         [](test_ctx &c) { c.keyword(KIV_TOK_FAULT_QLIMIT).keyword(KIV_TOK_KPS_GSYNC); },
         {},
         1,
         "Invalid argument.\n",
         0},
        {"a null token",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_GSYNC).null_token(); },
         {},
         1,
         "Invalid argument.\n",
         0},
        {"a server node without its integer",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_GSYNC).no_value(KIV_TOK_KPS_ADDRESS); },
         {},
         1,
         "Invalid argument.\n",
         0},
        {"a SAP list without its string",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_BIND).no_value(KIV_TOK_KPS_SAPS); },
         {},
         1,
         "Invalid argument.\n",
         0},
        {"bind with no SAP", [](test_ctx &c) { c.keyword(KIV_TOK_KPS_BIND); }, {}, 0, "", 0},
        {"unbind with only commas",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_UNBIND).text(KIV_TOK_KPS_SAPS, ",,"); },
         {},
         0,
         "",
         0},
        {"no action token",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_FAST).text(KIV_TOK_KPS_SAPS, "4"); },
         {},
         0,
         "",
         0},
        {"set option with two SAPs",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_OPTION).text(KIV_TOK_KPS_SAPS, "4,5"); },
         {},
         1,
         "kping set options only allows one sap a time.\n",
         0},
        {"set option with no SAP",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_OPTION).keyword(KIV_TOK_KPS_BIT_PERSISTENT); },
         {},
         1,
         "kping set options needs one sap.\n",
         0},
        {"set option failing",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_OPTION).text(KIV_TOK_KPS_SAPS, "9"); },
         {status_reply(2)},
         1,
         "Error when doing sap option set for 9.\n",
         1},
        {"gsync failing",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_GSYNC); },
         {status_reply(5)},
         1,
         "Error when doing gsync.\n",
         1},
        {"show SAPs failing",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_SHOW); },
         {queued_reply{-1, EIO, {}, false}},
         1,
         "Error when showing saps information.\n",
         1},
        {"unbind failing on the first SAP",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPS_UNBIND).text(KIV_TOK_KPS_SAPS, "-4,5"); },
         {status_reply(1)},
         1,
         "Error when doing bind/unbind for sap -4.\n",
         1},
    };
    for (const handler_case &c : cases) {
        reset_fake();
        fake().replies.assign(c.replies.begin(), c.replies.end());
        run_result result = run_server(c.tokens);
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << describe(result);
        // The exchange prints its own report first, with text the table does not repeat, so just
        // the end is compared.
        EXPECT_TRUE(result.err.ends_with(c.err_tail)) << c.name << "\n" << describe(result);
        // Every string ends with an empty one, so a row that expects silence needs this check of
        // its own.
        if (c.err_tail.empty()) {
            EXPECT_EQ(result.err, "") << c.name;
        }
        EXPECT_EQ(fake().calls_of("kiv_send").size(), c.exchanges) << c.name;
        EXPECT_EQ(fake().live_handles(), 0) << c.name;
    }
}

TEST(KpingServerCommand, BindStopsAtTheFirstFailingSap) {
    // The third reply is a success that must stay unused; if the list went on after the failure,
    // SAP 3 would be sent and show up below.
    fake().replies = {status_reply(0), status_reply(3), status_reply(0)};
    run_result result = run_server(
        [](test_ctx &c) { c.keyword(KIV_TOK_KPS_BIND).text(KIV_TOK_KPS_SAPS, "1,2,3"); });
    EXPECT_EQ(result.status, 1);
    // The text after the code comes from strerror and can differ between platforms, so it is left
    // out of the comparison.
    EXPECT_TRUE(result.err.starts_with("Failed with ret value of kping_server: 3: "))
        << describe(result);
    EXPECT_TRUE(result.err.ends_with("\nError when doing bind/unbind for sap 2.\n"))
        << describe(result);
    std::vector<uint32_t> sent;
    for (const kiv_call &send : fake().calls_of("kiv_send")) {
        sent.push_back(get<uint32_t>(sent_request(send), 8));
    }
    // No request to undo SAP 1 follows the failure of SAP 2.
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(fake().bound, 2);
    // The failed exchange has to release its handle too.
    EXPECT_EQ(fake().unbound, 2);
}

// ---- The SAP table ----------------------------------------------------------------------

const char table_header[] = "#kping_server SAPs Status:\n"
                            "lnode\tsap\tflags\tq_hdl\tOption{\tvers,\tflags,\tqlen,\tuuid,"
                            "\tnode,\tbuff_sum}\n";

// The three entries probe the number formats. entry_b has a SAP above the signed range beside a
// qlen of -1, and entry_c puts 4294967295, the highest 32-bit value, in uuid and flags; a mix-up
// of signed and unsigned would change the printed row.
const sap_entry entry_a{0x301, 5, {1, 0x1000, 1024, 196, 0xfe000000, 15}, 3, 11};
const sap_entry entry_b{0x302, 4000000000u, {2, 0xffff, -1, 0, 0, 0}, 0, 0};
const sap_entry entry_c{0xffffffff, 0, {0, 1, 0, 4294967295u, 0x1, 7}, 4294967295u, 9};

// lnode, the option flags and the node are hexadecimal, the rest decimal. A second tab stands
// where the header has "Option{".
const char row_a[] = "0x301\t5\t3\t11\t\t1\t0x1000\t1024\t196\t0xfe000000\t15\n";
const char row_b[] = "0x302\t4000000000\t0\t0\t\t2\t0xffff\t-1\t0\t0x0\t0\n";
const char row_c[] = "0xffffffff\t0\t4294967295\t9\t\t0\t0x1\t0\t4294967295\t0x1\t7\n";

run_result show_saps() {
    return run_server([](test_ctx &c) { c.keyword(KIV_TOK_KPS_SHOW); });
}

TEST(KpingServerTable, ChunksArePrintedUntilTheMoreFlagIsZero) {
    // The flag "1" makes the command receive again without sending again; the header is printed
    // once, ahead of all chunks.
    fake().replies = {chunk_reply(chunk("2", {entry_a, entry_b}, "1")),
                      chunk_reply(chunk("1", {entry_c}, "0"))};
    run_result result = show_saps();
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, std::string(table_header) + row_a + row_b + row_c);
    EXPECT_EQ(result.err, "");

    std::vector<kiv_call> sends = fake().calls_of("kiv_send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sent_request(sends[0]), action_only_request(9));
    std::vector<kiv_call> recvs = fake().calls_of("kiv_recv");
    ASSERT_EQ(recvs.size(), 2u);
    for (const kiv_call &recv : recvs) {
        EXPECT_EQ(recv.bytes, expected_recv_options(token_value)) << hex_dump(recv.bytes);
    }
    // The sent request and both chunks are released.
    EXPECT_EQ(fake().calls_of("kiv_drop").size(), 3u);
    EXPECT_EQ(fake().live_handles(), 0);
}

struct table_case {
    const char *name;
    std::vector<bytes> chunks;
    std::string rows;
};

TEST(KpingServerTable, CountAndMoreFlagTexts) {
    // Count and flag are read as numbers within their 8 bytes. "-7" is not 0 and asks for another
    // chunk; "x" has no digits, reads 0 and ends the table. The 500 entries are the most one chunk
    // may hold, in 8 + 500 * 40 + 8 = 20016 bytes.
    const table_case cases[] = {
        {"an empty table", {chunk("0", {}, "0")}, ""},
        {"a count of eight digits has no NUL", {chunk("00000001", {entry_a}, "0")}, row_a},
        {"blanks and a plus sign before the count", {chunk(" +1", {entry_b}, "00000000")}, row_b},
        {"any non-zero more-flag asks for more",
         {chunk("1", {entry_a}, "-7"), chunk("1", {entry_c}, "x")},
         std::string(row_a) + row_c},
        {"500 entries in one chunk",
         {chunk("500", std::vector<sap_entry>(500, entry_a), "0")},
         [] {
             std::string rows;
             for (int i = 0; i < 500; ++i) {
                 rows += row_a;
             }
             return rows;
         }()},
    };
    for (const table_case &c : cases) {
        reset_fake();
        for (const bytes &payload : c.chunks) {
            fake().replies.push_back(chunk_reply(payload));
        }
        run_result result = show_saps();
        EXPECT_EQ(result.status, 0) << c.name << "\n" << describe(result);
        EXPECT_EQ(result.out, table_header + c.rows) << c.name;
        EXPECT_EQ(fake().calls_of("kiv_recv").size(), c.chunks.size()) << c.name;
    }
}

// ---- Reports of the exchange ------------------------------------------------------------

struct exchange_case {
    const char *name;
    // Sets up the failure in the fake; it has to run after reset_fake and before the call.
    std::function<void()> script;
    uint32_t action;
    int status;
    std::string report; // the perror line
    // Whether a handle was obtained, and so whether kiv_unbind must be called once or not at all.
    bool bound;
    // 0 when nothing was sent, 1 when only the sent message exists, 2 when a reply came as well.
    std::size_t drops; // messages released
    std::string out = "";
};

// Goes straight to the library's exchange, past the token handling, so its raw result is seen and
// not the command's 0 or 1.
int call_do_action(uint32_t action) {
    kiv_addr server{0xfe000000u, 63};
    return kping_server_do_action(action, &server, 9, 0, 0, 0, 0, 0);
}

bytes short_of(bytes payload, std::size_t cut) {
    // cut must not exceed the payload's size, as the unsigned subtraction would wrap.
    payload.resize(payload.size() - cut);
    return payload;
}

TEST(KpingServerExchange, EveryFailureIsReportedAndTheHandleReleased) {
    const std::string header = table_header;
    // The result tells the kinds of failure apart: a failed bind gives the errno, a failed send
    // its own negative value, a server failure the server's code, and the rest -1.
    const exchange_case cases[] = {
        {"bind fails",
         [] {
             fake().on_bind = [](int, int, const kiv_sap_opt *, const char *) {
                 return fail_with(EPERM);
             };
         },
         1, EPERM, "Unable to bind: Operation not permitted\n", false, 0},
        {"send fails",
         [] {
             fake().on_send = [](int, const kiv_addr *, uint32_t, const void *, uint32_t) {
                 // errno and the return value both read 5 here but differ in sign and in use:
                 // errno goes into the report, -5 becomes the result.
                 errno = EIO;
                 return -5;
             };
         },
         1, -5, "KIV send error (errno=5): Input/output error\n", true, 0},
        {"recv fails",
         [] {
             fake().replies = {queued_reply{-1, ETIMEDOUT, {}, false}};
         },
         2, -1, "Failed to recv: Connection timed out\n", true, 1},
        {"null payload",
         [] {
             fake().replies = {queued_reply{0, 0, {}, true}};
         },
         3, -1, "get NULL payload: ", true, 2},
        // The server's code is the errno of its report: a failure never reads "Success".
        {"server failure code", [] { fake().replies = {status_reply(3)}; }, 1, 3,
         std::string("Failed with ret value of kping_server: 3: ") + std::strerror(3) + "\n", true,
         2},
        {"server failure code 22", [] { fake().replies = {status_reply(22)}; }, 1, 22,
         "Failed with ret value of kping_server: 22: Invalid argument\n", true, 2},
        {"server failure code 255", [] { fake().replies = {status_reply(255)}; }, 4, 255,
         std::string("Failed with ret value of kping_server: 255: ") + std::strerror(255) + "\n",
         true, 2},
        {"empty status reply",
         [] {
             // One payload byte exists, but the reported length is 0, so the code of 0 in it must
             // not pass as success.
             fake().replies = {queued_reply{0, 0, {0}, false, 0}};
         },
         1, -1, "Truncated or corrupt payload from kping_server: Bad message\n", true, 2},
        {"unbind fails after success",
         [] {
             fake().replies = {status_reply(0)};
             // The action itself succeeded; a failing unbind still turns the result into -1.
             fake().on_unbind = [](int, int) { return fail_with(EBADF); };
         },
         2, -1, "Failed to unbind: Bad file descriptor\n", true, 2},
        {"count above 500", [] { fake().replies = {chunk_reply(chunk("501", {}, "0"))}; }, 9, -1,
         "Too many entries in payload, data corruption might be: ", true, 2, header},
        {"negative count", [] { fake().replies = {chunk_reply(chunk("-1", {}, "0"))}; }, 9, -1,
         "Truncated or corrupt payload from kping_server: Bad message\n", true, 2, header},
        {"chunk shorter than its entries",
         [] {
             // Two entries make 96 bytes; 9 fewer leave 87, one short of the end of the second
             // entry at 88.
             fake().replies = {chunk_reply(short_of(chunk("2", {entry_a, entry_b}, "0"), 9))};
         },
         9, -1, "Truncated or corrupt payload from kping_server: Bad message\n", true, 2, header},
        {"chunk without its more-flag",
         [] { fake().replies = {chunk_reply(short_of(chunk("1", {entry_a}, "0"), 1))}; }, 9, -1,
         "Truncated or corrupt payload from kping_server: Bad message\n", true, 2, header},
        {"chunk shorter than its count",
         [] {
             // Two bytes cannot hold the 8-byte count, although they would read as 0.
             fake().replies = {chunk_reply(bytes{'0', 0})};
         },
         9, -1, "Truncated or corrupt payload from kping_server: Bad message\n", true, 2, header},
        {"show SAPs prints its headers before the first reply",
         [] {
             fake().replies = {queued_reply{-1, EIO, {}, false}};
         },
         9, -1, "Failed to recv: Input/output error\n", true, 1, header},
        {"failure after a first chunk keeps its rows",
         [] {
             // Rows printed before the failure stay; they are not held back until the last chunk
             // is in.
             fake().replies = {chunk_reply(chunk("1", {entry_a}, "1")),
                               queued_reply{-1, EINTR, {}, false}};
         },
         9, -1, "Failed to recv: Interrupted system call\n", true, 2, header + row_a},
    };
    for (const exchange_case &c : cases) {
        reset_fake();
        c.script();
        uint32_t action = c.action;
        run_result result = run_captured([action] { return call_do_action(action); });
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << describe(result);
        EXPECT_TRUE(result.err.starts_with(c.report)) << c.name << "\n" << describe(result);
        // One report for one failure: the later steps of the clean-up must not add lines.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(fake().calls_of("kiv_bind").size(), 1u) << c.name;
        EXPECT_EQ(fake().calls_of("kiv_unbind").size(), c.bound ? 1u : 0u) << c.name;
        EXPECT_EQ(fake().calls_of("kiv_drop").size(), c.drops) << c.name;
    }
}

TEST(KpingServerExchange, NullServerAddressSendsNothing) {
    // The address is checked before kiv_bind, so not even a handle is taken; the wording of the
    // report is left open.
    run_result result =
        run_captured([] { return kping_server_do_action(3, nullptr, 0, 0, 0, 0, 0, 0); });
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err, "");
    EXPECT_TRUE(fake().calls.empty());
}

TEST(KpingServerExchange, UnknownActionCarriesOnlyItsWord) {
    fake().replies = {status_reply(0)};
    // Action 5 has no layout of its own, so the SAP 9 that call_do_action passes must not appear.
    // Its reply is still read as a status.
    run_result result = run_captured([] { return call_do_action(5); });
    EXPECT_EQ(result.status, 0) << describe(result);
    std::vector<kiv_call> sends = fake().calls_of("kiv_send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sent_request(sends[0]), action_only_request(5));
}

} // namespace
} // namespace kiv_test
