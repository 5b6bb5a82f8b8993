// SPDX-License-Identifier: Apache-2.0
// The opcode registry: the request record as the client library sees it, byte by
// byte, and the loop that prints each part while more is to come.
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

using token_list = std::function<void(test_ctx &)>;

// The record's layout: fields after the buffer pointer move with the pointer's width.
constexpr std::size_t ptr = sizeof(void *);
// The fields are packed without padding, which is why kind starts at the odd offset 17 and the
// pointer at 21. These numbers are written out rather than taken from the struct, so a change to
// its layout makes the tests fail.
constexpr std::size_t at_lnode = 0, at_kind = 17, at_buf = 21;
// With 8-byte pointers these offsets are 29, 33 and 37; with 4-byte pointers they are 25, 29 and
// 33.
constexpr std::size_t at_buf_len = 21 + ptr, at_more = 25 + ptr, at_last = 29 + ptr;
constexpr std::size_t record_size = 33 + ptr; // 37 on the device
// Both the value expected in the record's length field and the number of bytes a fake answer may
// write.
constexpr std::size_t text_size = 65536;

// Copies the bytes out because fields at offsets such as 17 and 21 are not aligned, and reading
// them through a cast pointer would be undefined. The offset is not checked, so the caller has to
// verify the size of the recorded bytes first.
template <typename T> T get(const std::vector<uint8_t> &bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The same read on the live request, for use inside a fake call while the handler's record still
// exists.
template <typename T> T get(const kiv_app_registry_req *req, std::size_t offset) {
    T value{};
    std::memcpy(&value, reinterpret_cast<const uint8_t *>(req) + offset, sizeof value);
    return value;
}

template <typename T> void put(kiv_app_registry_req *req, std::size_t offset, T value) {
    std::memcpy(reinterpret_cast<uint8_t *>(req) + offset, &value, sizeof value);
}

// Returns the handler's own buffer, not a copy. Writing through it is how a fake answer delivers
// its text.
char *text_of(kiv_app_registry_req *req) {
    return get<char *>(req, at_buf);
}

// One scripted answer of the client library: its result, errno, the text it writes
// (none when null) and the value it leaves in `more`.
struct part {
    // A negative value stands for failure, and error is put into errno only in that case.
    int result;
    int error;
    const char *text;
    int32_t more;
};

// Installs a fake that plays the parts in order, one per call. The lambda owns a copy of the list
// and its own position, so both outlive this function, and it is mutable because the position
// moves on with each call.
void answer_with(std::vector<part> parts) {
    fake().on_get_app_registry = [parts, next = std::size_t{0}](kiv_app_registry_req *req) mutable {
        // A call too many is reported as a test failure, and more is set to 0 so that the
        // handler's loop ends instead of running forever.
        if (next >= parts.size()) {
            ADD_FAILURE() << "called again after the last scripted part";
            put<int32_t>(req, at_more, 0);
            return fail_with(EIO);
        }
        const part &p = parts[next++];
        // Without a text the buffer keeps what the previous call left in it, which the row on the
        // uncleared buffer depends on.
        if (p.text != nullptr) {
            std::strcpy(text_of(req), p.text);
        }
        // This is written for failing parts too, since the handler decides by it whether to go on
        // after an error.
        put<int32_t>(req, at_more, p.more);
        if (p.result < 0) {
            errno = p.error;
        }
        return p.result;
    };
}

// Checks the record at fixed offsets. The name sup-3 overrides the earlier lc keyword, so the
// logical node is requested with selector 1 and vnode 3, and its result must land in the first
// four bytes. The remote keyword gives kind 2.
TEST(OpcodeRegistry, RequestRecordByteByByte) {
    std::vector<uint8_t> text_at_first_call;
    fake().on_get_app_registry = [&](kiv_app_registry_req *req) {
        const char *text = text_of(req);
        // The text has to be copied during the call: the recorded request holds just the pointer,
        // and the next line overwrites the start of the buffer.
        text_at_first_call.assign(text, text + text_size);
        std::strcpy(text_of(req), "registry");
        return 0;
    };
    test_ctx ctx;
    ctx.keyword(KIV_TOK_LC).text(KIV_TOK_NODE_NAME, "sup-3").keyword(KIV_TOK_OPCODES_REMOTE);
    run_result result = call(kiv_cli_show_opc_reg, ctx);

    // The node must be resolved before the registry is asked. Stopping here on a mismatch also
    // protects the indexed accesses below.
    ASSERT_EQ(fake().names(),
              (std::vector<std::string>{"kiv_ext_lnode_vnode_to_lnode", "kiv_get_app_registry"}));
    EXPECT_EQ(fake().calls[0].args, (std::vector<int64_t>{1, 3}));
    const std::vector<uint8_t> &bytes = fake().calls[1].bytes;
    ASSERT_EQ(bytes.size(), record_size);
    EXPECT_EQ(get<uint32_t>(bytes, at_lnode), 0x103u); // the fake's logical node for sup-3
    // Bytes 4 to 16, between the logical node and the kind, have to be zero.
    for (std::size_t i = 4; i < at_kind; ++i) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
    EXPECT_EQ(get<uint32_t>(bytes, at_kind), 2u);
    EXPECT_NE(get<void *>(bytes, at_buf), nullptr);
    EXPECT_EQ(get<uint32_t>(bytes, at_buf_len), text_size);
    EXPECT_EQ(get<int32_t>(bytes, at_more), 0);
    EXPECT_EQ(get<uint32_t>(bytes, at_last), 0u);

    ASSERT_EQ(text_at_first_call.size(), text_size);
    EXPECT_TRUE(std::all_of(text_at_first_call.begin(), text_at_first_call.end(), [](uint8_t b) {
        return b == 0;
    })) << "the text buffer is zero-filled before the first call";
    EXPECT_EQ(result.out, "registry\n");
    EXPECT_EQ(result.status, 0);
}

struct kind_case {
    const char *what;
    std::vector<uint32_t> keywords;
    uint32_t kind;
};

// A later keyword replaces the kind and is not combined with it: local followed by all gives 16,
// not 17. Tokens that name no kind leave it at 0.
TEST(OpcodeRegistry, LastKindKeywordWins) {
    const std::vector<kind_case> cases = {
        {"none", {}, 0},
        {"all", {KIV_TOK_OPCODES_ALL}, 16},
        {"local", {KIV_TOK_OPCODES_LOCAL}, 1},
        {"remote", {KIV_TOK_OPCODES_REMOTE}, 2},
        {"local then all", {KIV_TOK_OPCODES_LOCAL, KIV_TOK_OPCODES_ALL}, 16},
        {"all then local", {KIV_TOK_OPCODES_ALL, KIV_TOK_OPCODES_LOCAL}, 1},
        {"other ids", {KIV_TOK_SUP, 50}, 0},
    };
    for (const kind_case &c : cases) {
        // The fake is shared between rows, so without this reset the calls of earlier rows would
        // break the count of one.
        reset_fake();
        test_ctx ctx;
        for (uint32_t id : c.keywords) {
            ctx.keyword(id);
        }
        call(kiv_cli_show_opc_reg, ctx);
        std::vector<kiv_call> calls = fake().calls_of("kiv_get_app_registry");
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(get<uint32_t>(calls[0].bytes, at_kind), c.kind) << c.what;
    }
}

struct node_case {
    const char *what;
    token_list tokens;
    std::vector<int64_t> lnode_args; // selector, vnode
};

// The selector uses the same numbers as kshow's -N: 4 for no node, 1 for sup, 2 for lc and 0 for
// an unknown name. A name also replaces an earlier keyword when it is unknown, so sup followed by
// linecard gives 0.
TEST(OpcodeRegistry, NodeGivesTheLogicalNodeArguments) {
    const std::vector<node_case> cases = {
        {"no node", [](test_ctx &) {}, {4, 0}},
        {"sup keyword", [](test_ctx &c) { c.keyword(KIV_TOK_SUP); }, {1, 0}},
        {"lc keyword", [](test_ctx &c) { c.keyword(KIV_TOK_LC); }, {2, 0}},
        {"unknown name",
         [](test_ctx &c) { c.keyword(KIV_TOK_SUP).text(KIV_TOK_NODE_NAME, "linecard"); },
         {0, 0}},
        {"last name wins",
         [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-2").text(KIV_TOK_NODE_NAME, "sup-9"); },
         {1, 9}},
    };
    for (const node_case &c : cases) {
        reset_fake();
        test_ctx ctx;
        c.tokens(ctx);
        call(kiv_cli_show_opc_reg, ctx);
        std::vector<kiv_call> calls = fake().calls_of("kiv_ext_lnode_vnode_to_lnode");
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].args, c.lnode_args) << c.what;
    }
}

struct loop_case {
    const char *what;
    std::vector<part> parts;
    std::string out;
    int status;
};

// Only the sign of more counts, not its size: the values 2, 1 and 0 lead to three calls, and -1
// ends the loop just as 0 does. An error line takes the place of the failed part's text, and the
// loop goes on if more is positive. One failure makes the final status 1 even when the last part
// succeeds.
TEST(OpcodeRegistry, CallsAgainWhileMoreIsPositive) {
    const std::vector<loop_case> cases = {
        {"one part", {{0, 0, "alpha", 0}}, "alpha\n", 0},
        {"three parts",
         {{0, 0, "alpha", 2}, {0, 0, "beta", 1}, {0, 0, "gamma", 0}},
         "alpha\nbeta\ngamma\n",
         0},
        {"negative more stops", {{0, 0, "alpha", -1}}, "alpha\n", 0},
        {"first call fails with more 0",
         {{-1, 5, nullptr, 0}},
         "error fetching KIV registry information, ret_val -1, errno 5\n",
         1},
        {"a failing call in the middle goes on",
         {{0, 0, "alpha", 1}, {-3, 22, nullptr, 1}, {0, 0, "gamma", 0}},
         "alpha\nerror fetching KIV registry information, ret_val -3, errno 22\ngamma\n",
         1},
        {"the buffer is not cleared between calls",
         {{0, 0, "alpha", 1}, {0, 0, nullptr, 0}},
         "alpha\nalpha\n",
         0},
    };
    for (const loop_case &c : cases) {
        reset_fake();
        answer_with(c.parts);
        run_result result = call(kiv_cli_show_opc_reg);
        EXPECT_EQ(result.out, c.out) << c.what << "\n" << describe(result);
        EXPECT_EQ(result.status, c.status) << c.what;
        // The output alone would not reveal a script that was cut short without a word, so the
        // number of calls must match the number of parts.
        EXPECT_EQ(fake().calls_of("kiv_get_app_registry").size(), c.parts.size()) << c.what;
    }
}

TEST(OpcodeRegistry, UnterminatedTextIsPrintedWithinTheBuffer) {
    fake().on_get_app_registry = [](kiv_app_registry_req *req) {
        // Fills the buffer to its last byte and leaves no terminator, so the handler has to limit
        // the print by the buffer's length. The expected output is all 65536 characters and one
        // newline.
        std::memset(text_of(req), 'x', text_size);
        return 0;
    };
    run_result result = call(kiv_cli_show_opc_reg);
    EXPECT_EQ(result.out, std::string(text_size, 'x') + "\n");
}

TEST(OpcodeRegistry, NullContextDoesNotCrash) {
    child_result child = run_in_child([] { return kiv_cli_show_opc_reg(nullptr); });
    EXPECT_TRUE(child.exited) << "signal " << child.signal;
}

} // namespace
} // namespace kiv_test
