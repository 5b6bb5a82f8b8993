// SPDX-License-Identifier: Apache-2.0
// The kping server as the client library reaches it: requests of opcode 1810 to SAP 63
// of a node, replies matched by their request-reply token.
#include "model/sap_rows.h"
#include "model/store.h"
#include "model/topology.h"
#include "model/traffic.h"
#include "platform/kiv_client.h"
#include "sim_test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kiv_test;
using bytes = std::vector<uint8_t>;

namespace {

// Builds control requests byte by byte, sends them through the client calls to the simulated
// server and compares the raw reply bytes, so the wire layout itself is under test. The helpers at
// the top pair up: the request builders feed exchange, and what it returns is held against
// status_reply or against entries joined by concat. Each scratch_root is a fresh simulated state,
// and the requests made under it share one set of server tables, so their order decides the
// expected statuses. Where the protocol can't set up or show something, the tests open the store
// under the same root and write or read rows directly.
constexpr uint32_t server_alias = 0xfe000000u;

// The SAP sits at offset 8 here but at offset 4 in the unbind and set-option requests, because a
// bind carries an extra word after the action. Fields not written, such as the two bytes after
// opt_flags and the last four, stay zero.
bytes bind_request(uint32_t sap, uint16_t opt_flags = 0, uint32_t bind_flag = 0) {
    bytes req(44, 0);
    put<uint32_t>(req, 0, 1);
    put<uint32_t>(req, 4, 4);
    put<uint32_t>(req, 8, sap);
    put<uint32_t>(req, 12, 1); // vers
    put<uint16_t>(req, 16, opt_flags);
    put<int32_t>(req, 20, 1024); // qlen
    put<uint32_t>(req, 24, 0);   // uuid
    put<uint32_t>(req, 28, 0);   // node
    put<uint32_t>(req, 32, 15);  // buff_sum
    put<uint32_t>(req, 36, bind_flag);
    return req;
}

bytes unbind_request(uint32_t sap) {
    bytes req(44, 0);
    put<uint32_t>(req, 0, 2);
    put<uint32_t>(req, 4, sap);
    return req;
}

// Value and bit are separate words: value 1 sets the bit and 0 clears it, as the tests do with
// 0x2000 and with the fast kind. A bit of 0 is answered with status 22.
bytes set_option_request(uint32_t sap, uint32_t value, uint32_t bit) {
    bytes req(44, 0);
    put<uint32_t>(req, 0, 4);
    put<uint32_t>(req, 4, sap);
    put<uint32_t>(req, 8, value);
    put<uint32_t>(req, 12, bit);
    return req;
}

// For actions that need no arguments, such as 3 (gsync) and 9 (show). The request still has the
// full 44 bytes, since a short one is refused with status 22.
bytes action_request(uint32_t action) {
    bytes req(44, 0);
    put<uint32_t>(req, 0, action);
    return req;
}

// One exchange as the CLI makes it: bind a control handle, send, take every reply
// that carries the request's token, release the handle.
std::vector<bytes> exchange(const bytes &request, uint32_t node = server_alias) {
    int handle = kiv_bind(4, -1, &kiv_sap_opt_default, "kps_ctl");
    EXPECT_GE(handle, 0);
    kiv_addr to{node, 63};
    kiv_msg sent{};
    bytes send_opt(80, 0);
    put<uint32_t>(send_opt, 0, 1);
    put<uint32_t>(send_opt, 32, 1);
    EXPECT_EQ(0, kiv_send(handle, &to, 1810, request.data(), static_cast<uint32_t>(request.size()),
                          &sent, 0, reinterpret_cast<const kiv_send_opt *>(send_opt.data())))
        << "errno " << errno;
    // The receive option names the token at offset 12, so only replies to this request are taken.
    // The token has to be read from the sent message before that message is dropped.
    bytes recv_opt(40, 0);
    put<uint32_t>(recv_opt, 0, 1);
    put<uint32_t>(recv_opt, 12, kiv_rr_token_get(&sent));
    kiv_drop(handle, &sent);
    std::vector<bytes> replies;
    kiv_msg reply{};
    // A show can answer with several chunks, so the loop runs until a receive fails. Each payload
    // is copied out before its message is dropped, because a dropped message no longer has one.
    while (kiv_recv(handle, &reply, reinterpret_cast<const kiv_recv_opt *>(recv_opt.data())) == 0) {
        const auto *payload = static_cast<const uint8_t *>(kiv_payload_get(&reply));
        replies.emplace_back(payload, payload + kiv_payload_len_get(&reply));
        kiv_drop(handle, &reply);
    }
    // The loop ends on any failure; this check tells running out of replies apart from a real
    // error. It comes before the unbind, which could change errno.
    EXPECT_EQ(ENOMSG, errno);
    EXPECT_EQ(0, kiv_unbind(handle, 0));
    return replies;
}

bytes status_reply(uint8_t status) {
    return {status, 0, 0, 0};
}

// A count or more-flag field: decimal text, NUL bytes after it.
bytes number_field(const std::string &text) {
    // The text may have at most 8 characters, as the copy has no bound of its own. "500" becomes
    // three digits and five NUL bytes.
    bytes field(8, 0);
    std::copy(text.begin(), text.end(), field.begin());
    return field;
}

// The fields from sap on are those of a bind request moved down by 4 bytes: sap from 8 to 4,
// opt_flags from 16 to 12, flags from 36 to 32. The version, queue length and buff_sum are the
// constants bind_request sends, so this only describes SAPs bound with that helper or filled in
// with the same values.
bytes entry_bytes(uint32_t lnode, uint32_t sap, uint16_t opt_flags, uint32_t flags,
                  uint32_t q_hdl) {
    bytes entry(40, 0);
    put<uint32_t>(entry, 0, lnode);
    put<uint32_t>(entry, 4, sap);
    put<uint32_t>(entry, 8, 1);
    put<uint16_t>(entry, 12, opt_flags);
    put<int32_t>(entry, 16, 1024);
    put<uint32_t>(entry, 20, 0);
    put<uint32_t>(entry, 24, 0);
    put<uint32_t>(entry, 28, 15);
    put<uint32_t>(entry, 32, flags);
    put<uint32_t>(entry, 36, q_hdl);
    return entry;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The count and more-flag texts of a show chunk.
std::pair<std::string, std::string> chunk_counts(const bytes &chunk) {
    // Takes all 8 bytes of the field; going through c_str() on return cuts the text at its first
    // NUL, so "1" compares equal to "1" and not to a padded string. The chunk must hold both
    // 8-byte fields.
    std::string count(reinterpret_cast<const char *>(chunk.data()), 8);
    std::string more(reinterpret_cast<const char *>(chunk.data() + chunk.size() - 8), 8);
    return {count.c_str(), more.c_str()};
}

// Puts `count` SAPs (1..count) into the local server's table directly.
void fill_table(const std::string &root, uint32_t count) {
    // Node 257 is 0x101, the node the alias reaches. The old rows go first, and the entries column
    // is set to the same count as the rows inserted. The first statement that fails stops the rest
    // and turns into EIO.
    const int error = kiv_sim::with_store(root, kiv_sim::access::write, [&](kiv_sim::store &db) {
        bool ok = db.sql("DELETE FROM kping_saps WHERE node = 257").run() &&
                  db.sql("INSERT OR REPLACE INTO kping_servers(node, next_q_hdl, gsyncs, "
                         "last_gsync, entries) VALUES(257, 9000, 0, 0, ?1)")
                      .bind(1, count)
                      .run();
        for (uint32_t sap = 1; ok && sap <= count; ++sap) {
            ok = db.sql("INSERT INTO kping_saps(node, sap, vers, opt_flags, qlen, uuid, opt_node, "
                        "buff_sum, flags, q_hdl) VALUES(257, ?1, 1, 0, 1024, 0, 0, 15, 0, ?2)")
                     .bind(1, sap)
                     .bind(2, 8192 + sap)
                     .run();
        }
        return ok ? 0 : EIO;
    });
    // A fatal assertion needs a void function, and it leaves only this helper: the calling test
    // goes on after a failure here.
    ASSERT_EQ(0, error);
}

} // namespace

TEST(KpingServer, ControlRequestsAnswerWithOneStatusByte) {
    scratch_root root;
    // The steps run in order on one table, and later ones depend on earlier ones: the second bind
    // of 1005 gets 17 because the first succeeded, and the second unbind gets 2 because the first
    // removed the SAP. Status 17 means the SAP is taken, whether by the server or by an
    // application, 2 that the server has no such SAP, and 22 that the request is malformed.
    struct step {
        const char *what;
        bytes request;
        uint8_t status;
    } steps[] = {
        {"bind 1005", bind_request(1005), 0},
        {"bind 1005 again", bind_request(1005), 17},
        {"bind 0", bind_request(0), 22},
        {"bind 27, an application's SAP", bind_request(27), 17},
        {"set option on 1005", set_option_request(1005, 1, 0x10), 0},
        {"set option with no bit", set_option_request(1005, 1, 0), 22},
        {"set option on 1006, not bound", set_option_request(1006, 1, 0x10), 2},
        {"gsync", action_request(3), 0},
        {"unknown action 7", action_request(7), 22},
        {"unbind 1005", unbind_request(1005), 0},
        {"unbind 1005 again", unbind_request(1005), 2},
        {"short request", bytes{1, 0, 0, 0}, 22},
    };
    for (const step &s : steps) {
        EXPECT_EQ(std::vector<bytes>{status_reply(s.status)}, exchange(s.request)) << s.what;
    }
}

TEST(KpingServer, ShowListsTheTableByteForByte) {
    scratch_root root;
    // 1007 is bound before 1005 on purpose: it gets q_hdl 8193 and 1005 gets 8194, while the
    // listing shows 1005 first, so sorting by SAP can't be mistaken for bind order.
    exchange(bind_request(1007, KIV_SAP_KIND_PERSISTENT, 1));
    exchange(bind_request(1005, KIV_SAP_KIND_FAST));
    // The option bit shows up only in the entry's flags, 0x1000 | 0x2000; opt_flags keeps the
    // 0x1000 given at bind. Likewise the 0x100 in the flags of 1007 goes with its bind flag of 1.
    exchange(set_option_request(1005, 1, 0x2000));
    // Rows come in SAP order; q_hdl numbers are handed out in bind order from 8193.
    const bytes expected =
        concat({number_field("2"), entry_bytes(0x101, 1005, 0x1000, 0x1000 | 0x2000, 8194),
                entry_bytes(0x101, 1007, 0x0001, 0x0001 | 0x100, 8193), number_field("0")});
    EXPECT_EQ(std::vector<bytes>{expected}, exchange(action_request(9)));
}

// An empty table still gets an answer of 16 bytes, count and more-flag with no entries between
// them, so a client isn't left without a reply.
TEST(KpingServer, AnEmptyTableIsOneChunkWithCountZero) {
    scratch_root root;
    EXPECT_EQ(std::vector<bytes>{concat({number_field("0"), number_field("0")})},
              exchange(action_request(9)));
}

TEST(KpingServer, ShowSplitsTheTableIntoChunksOfAtMost500) {
    // The edges are the full chunks: 500 and 1000 SAPs must end on a full chunk with more-flag
    // "0", not on a "1" followed by an empty chunk.
    struct chunking {
        uint32_t saps;
        std::vector<std::pair<std::string, std::string>> chunks; // count, more-flag
    } cases[] = {
        {499, {{"499", "0"}}},
        {500, {{"500", "0"}}},
        {501, {{"500", "1"}, {"1", "0"}}},
        {1000, {{"500", "1"}, {"500", "0"}}},
        {1201, {{"500", "1"}, {"500", "1"}, {"201", "0"}}},
    };
    for (const chunking &c : cases) {
        scratch_root root;
        fill_table(root.dir(), c.saps);
        std::vector<bytes> replies = exchange(action_request(9));
        std::vector<std::pair<std::string, std::string>> counts;
        // Runs on across the chunks of one case, so a row lost or repeated where one chunk ends
        // and the next begins breaks the sequence.
        uint32_t next_sap = 1;
        for (const bytes &chunk : replies) {
            counts.push_back(chunk_counts(chunk));
            // A chunk is two 8-byte fields around 40-byte entries: 499 rows make 16 + 499 * 40 =
            // 19976 bytes. The division rounds down, so the next check multiplies back to catch a
            // partial entry.
            const size_t rows = (chunk.size() - 16) / 40;
            ASSERT_EQ(16 + rows * 40, chunk.size()) << c.saps << " SAPs";
            for (size_t i = 0; i < rows; ++i) {
                // Skips the 8-byte count and the entries before this one, then reads the SAP at
                // offset 4 of the entry.
                EXPECT_EQ(next_sap++, get<uint32_t>(chunk.data(), 8 + i * 40 + 4));
            }
        }
        EXPECT_EQ(c.chunks, counts) << c.saps << " SAPs";
        EXPECT_EQ(c.saps + 1, next_sap) << "every row once, in order";
    }
}

TEST(KpingServer, SixHundredBindsListAsSixHundredRowsInTwoChunks) {
    scratch_root root;
    // Fills the table through real binds instead of fill_table, so rows the server wrote itself
    // are chunked too: 600 give 500 and 100. It stops at the first bind refused.
    for (uint32_t sap = 1001; sap <= 1600; ++sap) {
        ASSERT_EQ(std::vector<bytes>{status_reply(0)}, exchange(bind_request(sap))) << sap;
    }
    std::vector<bytes> replies = exchange(action_request(9));
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ((std::pair<std::string, std::string>{"500", "1"}), chunk_counts(replies[0]));
    EXPECT_EQ((std::pair<std::string, std::string>{"100", "0"}), chunk_counts(replies[1]));
}

TEST(KpingServer, EveryNodeHasItsOwnTableAndTheAliasNamesTheLocalOne) {
    scratch_root root;
    // This status isn't checked here; the unbind on 0x302 at the end answers 0 only if the bind
    // took hold and the binds on the other node left it alone.
    exchange(bind_request(1009), 0x302);
    EXPECT_EQ(std::vector<bytes>{status_reply(0)}, exchange(bind_request(1009), 0x101));
    EXPECT_EQ(std::vector<bytes>{status_reply(17)}, exchange(bind_request(1009), server_alias));
    EXPECT_EQ(std::vector<bytes>{status_reply(0)}, exchange(unbind_request(1009), 0x302));
}

TEST(KpingServer, RepliesAreMatchedToTheirRequestByToken) {
    scratch_root root;
    int handle = kiv_bind(4, -1, nullptr, "kps_ctl");
    kiv_addr to{server_alias, 63};
    // Both requests bind the same SAP, so their replies differ: 0 for the first, 17 for the
    // second. That makes it visible which reply a receive returned.
    bytes first = bind_request(1011), second = bind_request(1011);
    kiv_msg sent_first{}, sent_second{};
    ASSERT_EQ(0, kiv_send(handle, &to, 1810, first.data(), 44, &sent_first, 0, nullptr));
    ASSERT_EQ(0, kiv_send(handle, &to, 1810, second.data(), 44, &sent_second, 0, nullptr));
    const uint32_t token_first = kiv_rr_token_get(&sent_first);
    const uint32_t token_second = kiv_rr_token_get(&sent_second);
    ASSERT_NE(token_first, token_second);

    bytes want(40, 0);
    put<uint32_t>(want, 0, 1);
    put<uint32_t>(want, 12, token_second);
    kiv_msg reply{};
    // Asks for the second reply while the first is still waiting; taking replies in order of
    // arrival would give status 0 here.
    ASSERT_EQ(0, kiv_recv(handle, &reply, reinterpret_cast<const kiv_recv_opt *>(want.data())));
    EXPECT_EQ(17, static_cast<const uint8_t *>(kiv_payload_get(&reply))[0]) << "the second bind";
    kiv_drop(handle, &reply);
    // The first reply is still unread, yet a receive for the used token must find nothing. It is
    // collected afterwards with its own token, which shows that it wasn't discarded.
    EXPECT_EQ(-1, kiv_recv(handle, &reply, reinterpret_cast<const kiv_recv_opt *>(want.data())));
    EXPECT_EQ(ENOMSG, errno);
    put<uint32_t>(want, 12, token_first);
    ASSERT_EQ(0, kiv_recv(handle, &reply, reinterpret_cast<const kiv_recv_opt *>(want.data())));
    EXPECT_EQ(0, static_cast<const uint8_t *>(kiv_payload_get(&reply))[0]) << "the first bind";
    kiv_drop(handle, &reply);
    EXPECT_EQ(nullptr, kiv_payload_get(&reply)) << "a dropped reply has no payload";
    EXPECT_EQ(0, kiv_unbind(handle, 0));
}

TEST(KpingServer, SendsWhereNothingListensFail) {
    scratch_root root;
    int handle = kiv_bind(4, -1, nullptr, "kps_ctl");
    bytes req = action_request(3);
    // An unknown node, or node 0, gives EHOSTUNREACH; a node that exists but has nothing bound at
    // the SAP gives ECONNREFUSED.
    struct destination {
        kiv_addr to;
        int error;
    } cases[] = {
        {{0x0999, 63}, EHOSTUNREACH},
        {{0, 63}, EHOSTUNREACH},
        {{server_alias, 64}, ECONNREFUSED},
        {{0x101, 9999}, ECONNREFUSED},
    };
    for (const destination &d : cases) {
        kiv_msg sent{};
        // Cleared each time so that the error left by the previous case can't satisfy the check.
        errno = 0;
        EXPECT_EQ(-1, kiv_send(handle, &d.to, 1810, req.data(), 44, &sent, 0, nullptr))
            << std::hex << d.to.node << "/" << std::dec << d.to.sap;
        EXPECT_EQ(d.error, errno) << std::hex << d.to.node << "/" << std::dec << d.to.sap;
    }
    kiv_msg sent{};
    kiv_addr service{0x101, 27};
    // The counterpart to the failures: SAP 27 belongs to an application, and the send succeeds
    // though the opcode is not the server's 1810.
    EXPECT_EQ(0, kiv_send(handle, &service, 4096, req.data(), 44, &sent, 0, nullptr))
        << "a SAP bound on the node takes the message";
    EXPECT_EQ(0, kiv_unbind(handle, 0));
}

namespace {

// The SAP that a view of the device shows, read straight from the state: "" when the
// view has no such SAP, else its owner, pid, kind and soft queue length limit.
std::string device_sap(const std::string &root, const char *view_dir, uint32_t sap) {
    std::string shown;
    const int error = kiv_sim::with_store(root, kiv_sim::access::read, [&](kiv_sim::store &db) {
        for (const kiv_sim::tree_view &view : kiv_sim::tree_views()) {
            kiv_sim::sap_record r;
            // A failed read_sap leaves the text empty and isn't an error of the store, so callers
            // can expect "" for a SAP that is gone.
            if (std::string(view.dir) == view_dir && kiv_sim::read_sap(db, view, sap, r) == 0) {
                shown = r.desc + " pid " + std::to_string(r.pid) + " kind " +
                        std::to_string(r.kind) + " soft_len " + std::to_string(r.soft_len);
            }
        }
        return 0;
    });
    EXPECT_EQ(0, error);
    return shown;
}

} // namespace

TEST(KpingServer, TheServersSapsAreSapsOfTheNodesViewOwnedByTheServer) {
    scratch_root root;
    const std::string server = "kping_server pid 611";
    // All cases share one root. SAP 1005 is bound on two nodes with different kinds, and each view
    // must show its own. The expected soft_len of 1024 is the queue length that bind_request
    // sends.
    struct bind_case {
        const char *what;
        uint32_t node;
        bytes request;
        uint8_t status;
        const char *view; // where the SAP shows, and as what
        std::string shows;
    } cases[] = {
        {"fast on sup", 0x101, bind_request(1005, KIV_SAP_KIND_FAST), 0, "sup",
         server + " kind 4096 soft_len 1024"},
        {"persistent on the line card", 0x302, bind_request(1005, KIV_SAP_KIND_PERSISTENT), 0, "lc",
         server + " kind 1 soft_len 1024"},
        {"sup-2, whose SAPs no view shows", 0x201, bind_request(1006), 0, "sup", ""},
        {"an application's SAP", 0x101, bind_request(27), 17, "sup",
         "gw-redundancy pid 19958 kind 2 soft_len 0"},
    };
    for (const bind_case &c : cases) {
        EXPECT_EQ(std::vector<bytes>{status_reply(c.status)}, exchange(c.request, c.node))
            << c.what;
        // Offset 8 holds the SAP in bind requests only, so each case here has to be a bind.
        const uint32_t sap = get<uint32_t>(c.request.data(), 8);
        EXPECT_EQ(c.shows, device_sap(root.dir(), c.view, sap)) << c.what;
    }
    // The option's fast bit is the SAP's kind; releasing the SAP leaves the
    // application's SAPs as they were.
    EXPECT_EQ(std::vector<bytes>{status_reply(0)},
              exchange(set_option_request(1005, 0, KIV_SAP_KIND_FAST), 0x101));
    EXPECT_EQ(server + " kind 0 soft_len 1024", device_sap(root.dir(), "sup", 1005));
    // Status 2 and not 0: the refused bind of 27 left nothing in the server's table, so the server
    // has nothing to release.
    EXPECT_EQ(std::vector<bytes>{status_reply(2)}, exchange(unbind_request(27), 0x101));
    EXPECT_NE("", device_sap(root.dir(), "sup", 27)) << "the application keeps its SAP";
}

TEST(KpingServer, AnUnboundServerSapLeavesNoSapNoLoadAndTheCountAsItWas) {
    scratch_root root;
    const kiv_sim::tree_view &sup = kiv_sim::tree_views()[0];
    // Gives -1 when the row is missing or the store can't be read. The check for one more SAP
    // after the bind would then fail, as -1 + 1 is not -1.
    auto saps_bound = [&] {
        int64_t saps = -1;
        kiv_sim::with_store(root.dir(), kiv_sim::access::read, [&](kiv_sim::store &db) {
            kiv_sim::query q = db.sql("SELECT saps FROM view_totals WHERE view = 0");
            saps = q.row() ? q.integer(0) : -1;
            return 0;
        });
        return saps;
    };
    // A fresh root already holds SAPs of applications, so the count is compared with its starting
    // value and not with a fixed number.
    const int64_t before = saps_bound();
    exchange(bind_request(1005));
    EXPECT_EQ(before + 1, saps_bound());
    // The load is written while the SAP is bound, so that the unbind has something to remove;
    // without it the last check would pass on a load that never existed.
    ASSERT_EQ(0, kiv_sim::with_store(root.dir(), kiv_sim::access::write, [&](kiv_sim::store &db) {
                  kiv_sim::sap_load load;
                  load.sap = 1005;
                  load.rate_milli = 5000;
                  load.size = 100;
                  return kiv_sim::write_load(db, sup, load) ? 0 : EIO;
              }));
    EXPECT_EQ(std::vector<bytes>{status_reply(0)}, exchange(unbind_request(1005)));
    EXPECT_EQ(before, saps_bound());
    EXPECT_EQ("", device_sap(root.dir(), "sup", 1005));
    // Starts as -1 so that a store that fails to open can't pass for ENOENT, which has to come
    // from read_load.
    int load = -1;
    kiv_sim::with_store(root.dir(), kiv_sim::access::read, [&](kiv_sim::store &db) {
        kiv_sim::sap_load found;
        load = kiv_sim::read_load(db, sup, 1005, found);
        return 0;
    });
    EXPECT_EQ(ENOENT, load) << "a SAP bound again later starts without the old load";
}
