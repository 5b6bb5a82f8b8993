// SPDX-License-Identifier: Apache-2.0
// The shared pool as the client library maps it, the buffer printer, and the drop of
// special buffers.
#include "model/pool.h"
#include "platform/kiv_client.h"
#include "sim_test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kiv_test;

namespace {

// Checks the shared pool from the client library's side: that its blocks cover it end to end, what
// the buffer printer accepts, and which buffers a drop of special buffers frees. A walk over the
// mapped pool copies block offsets and headers into a vector; the tests pick a buffer or a SAP
// from that copy, call the library and compare the outcome with it. The copy does not follow later
// changes, so the pool is walked again after a drop. A scratch_root comes first in each test,
// because KIV_SYSROOT must name the fresh root before the library is called.
struct block {
    size_t offset;
    kiv_sim::pool_header header;
};

// The size arrives as an int and is cast to size_t for the walk, so a negative one would become a
// huge length. Tests therefore assert the size before they call this.
std::vector<block> blocks_of_pool() {
    const auto *pool = static_cast<const uint8_t *>(kiv_shared_pool_get());
    const int size = kiv_shared_pool_size();
    std::vector<block> blocks;
    kiv_sim::for_each_block(pool, static_cast<size_t>(size),
                            [&](size_t offset, const kiv_sim::pool_header &h) {
                                blocks.push_back({offset, h});
                            });
    return blocks;
}

} // namespace

TEST(SharedPool, IsAChainOfBlocksCoveringThePool) {
    scratch_root root;
    const int size = kiv_shared_pool_size();
    ASSERT_EQ(4 << 20, size);
    ASSERT_NE(nullptr, kiv_shared_pool_get());
    size_t covered = 0, in_use = 0;
    for (const block &b : blocks_of_pool()) {
        // `covered` is the end of the previous block, so a gap or an overlap shows at the next
        // block's offset. A missing tail has no next block and only shows in the sum after the
        // loop.
        EXPECT_EQ(covered, b.offset) << "blocks follow one another";
        covered += b.header.block_len;
        in_use += b.header.in_use;
    }
    EXPECT_EQ(static_cast<size_t>(size), covered);
    EXPECT_GT(in_use, 100u) << "a busy device holds buffers";
}

TEST(SharedPool, PrintsAValidBufferAndNothingElse) {
    scratch_root root;
    ASSERT_GT(kiv_shared_pool_size(), 0);
    auto *pool = static_cast<uint8_t *>(kiv_shared_pool_get());
    const std::vector<block> blocks = blocks_of_pool();
    ASSERT_TRUE(blocks.front().header.in_use) << "offset 0 holds a buffer";
    const uint32_t payload = blocks.front().header.payload_len;

    int rc = 0;
    std::string out = captured_stdout([&] { rc = kiv_print_buffer(pool, 64); });
    std::vector<std::string> lines = lines_of(out);
    // One heading line and 64 / 16 = 4 rows of bytes, at 0000, 0010, 0020 and 0030.
    ASSERT_EQ(5u, lines.size()) << out;
    EXPECT_EQ(0u, lines[0].rfind("kivbuf 0x00000000: sap ", 0)) << lines[0];
    EXPECT_EQ(0u, lines[1].rfind("  0000: 6b 69 76 20 6d 73 67 20 ", 0))
        << "\"kiv msg \": " << lines[1];
    EXPECT_EQ(0u, lines[4].rfind("  0030: ", 0)) << lines[4];
    EXPECT_EQ(64, rc) << "the bytes dumped";

    out = captured_stdout([&] { rc = kiv_print_buffer(pool, payload + 100); });
    EXPECT_EQ(static_cast<int>(payload), rc) << "never past the buffer's own bytes";
    EXPECT_NE(std::string::npos, out.find("bytes asked for; the buffer holds")) << out;

    const auto free_block = std::find_if(blocks.begin(), blocks.end(),
                                         [](const block &b) { return b.header.in_use == 0; });
    ASSERT_NE(blocks.end(), free_block);
    // A free block is told apart from a bad address by the result: 1 here, 0 for the addresses
    // below.
    out = captured_stdout([&] { rc = kiv_print_buffer(pool + free_block->offset, 64); });
    EXPECT_EQ(1, rc);
    EXPECT_NE(std::string::npos, out.find("free block")) << out;

    const size_t size = static_cast<size_t>(kiv_shared_pool_size());
    uint8_t outside = 0;
    // Inside the first block, 64 * 3 + 32 = 224 bytes into the pool, the pool's last byte, a
    // variable outside the pool, and null: none is the start of a block.
    for (void *address :
         {static_cast<void *>(pool + 8), static_cast<void *>(pool + size_t{64} * 3 + 32),
          static_cast<void *>(pool + size - 1), static_cast<void *>(&outside),
          static_cast<void *>(nullptr)}) {
        out = captured_stdout([&] { rc = kiv_print_buffer(address, 64); });
        EXPECT_EQ(0, rc) << address;
        EXPECT_EQ("", out) << address;
    }
}

TEST(SharedPool, DroppingSpecialBuffersFreesThemAndTheSapFollows) {
    scratch_root root;
    ASSERT_GT(kiv_shared_pool_size(), 0);
    // A SAP of the supervisor that holds special buffers.
    uint32_t sap = 0;
    size_t held = 0;
    for (const block &b : blocks_of_pool()) {
        // `sap == 0` means none chosen yet, so the first match wins. The test counts a buffer as
        // special when a bit of 0xF000 is set in its flags.
        if (b.header.in_use && b.header.vnode == 0 && (b.header.flags & 0xF000) != 0 && sap == 0) {
            sap = b.header.dst_sap;
        }
    }
    ASSERT_NE(0u, sap);
    // A second walk is needed because the SAP is known only after the first, and the count must be
    // taken before anything is dropped.
    for (const block &b : blocks_of_pool()) {
        held += b.header.in_use && b.header.vnode == 0 && b.header.dst_sap == sap &&
                (b.header.flags & 0xF000) != 0;
    }
    // Adds up the buffers that the SAP's own record reports. The record is handled as raw bytes,
    // with the SAP at offset 0 and a 1 at offset 4 as the request.
    auto sap_buffers = [&] {
        std::vector<uint8_t> info(228, 0);
        put<uint32_t>(info, 0, sap);
        put<uint32_t>(info, 4, 1);
        int handle = kiv_bind(2, -1, nullptr, "sim-test-client");
        EXPECT_EQ(0,
                  kiv_sap_info_get_for_sap(handle, reinterpret_cast<kiv_sap_info *>(info.data())));
        kiv_unbind(handle, 0);
        uint32_t total = get<uint32_t>(info.data(), 208); // in transit
        for (int q = 1; q < 5; ++q) {
            // q runs from 1 to 4, which reads offsets 64, 68, 72 and 76; the figure at offset 60
            // is left out.
            total += get<uint32_t>(info.data(), 60 + 4 * q); // the queues that hold buffers back
        }
        return total;
    };
    const uint32_t before = sap_buffers();

    // The last argument limits the count, and 0 there means no limit. With 5 buffers held, the
    // three calls return 1, 4 and 0.
    EXPECT_EQ(1, kiv_drop_all_special_by_sap(1, 0, sap, 0, 0, 1)) << "at most one";
    EXPECT_EQ(static_cast<int>(held - 1), kiv_drop_all_special_by_sap(1, 0, sap, 0, 0, 0));
    EXPECT_EQ(0, kiv_drop_all_special_by_sap(1, 0, sap, 0, 0, 0)) << "nothing left to drop";
    EXPECT_EQ(before - held + static_cast<uint32_t>(0), sap_buffers() + 0)
        << "the SAP's figures lose what was dropped";
    for (const block &b : blocks_of_pool()) {
        if (b.header.vnode == 0 && b.header.dst_sap == sap) {
            EXPECT_TRUE(b.header.in_use == 0 || (b.header.flags & 0xF000) == 0) << b.offset;
        }
    }
    EXPECT_EQ(-1, kiv_drop_all_special_by_sap(1, 0, 301, 0, 0, 0));
    EXPECT_EQ(EINVAL, errno) << "a SAP that is not bound";
    EXPECT_EQ(-1, kiv_drop_all_special_by_sap(1, 0, sap, 0, -1, 0));
    EXPECT_EQ(EINVAL, errno);
}

TEST(SharedPool, AgeSelectionDropsOnlyOldBuffers) {
    scratch_root root;
    ASSERT_GT(kiv_shared_pool_size(), 0);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    uint32_t sap = 0;
    for (const block &b : blocks_of_pool()) {
        // The SAP must hold at least one buffer aged 400 seconds or more, or the drop by age would
        // have nothing to select.
        if (sap == 0 && b.header.in_use && b.header.vnode == 0 && (b.header.flags & 0xF000) &&
            now - b.header.alloc_sec >= 400) {
            sap = b.header.dst_sap;
        }
    }
    ASSERT_NE(0u, sap) << "some special buffers are old";
    size_t old = 0, young = 0;
    for (const block &b : blocks_of_pool()) {
        if (b.header.in_use && b.header.vnode == 0 && b.header.dst_sap == sap &&
            (b.header.flags & 0xF000)) {
            (now - b.header.alloc_sec >= 400 ? old : young)++;
        }
    }
    // The drop by age has to come first: the unrestricted drop after it returns exactly the young
    // count only if the first one left those buffers alone.
    EXPECT_EQ(static_cast<int>(old), kiv_drop_all_special_by_sap(1, 0, sap, 0x0018, 400, 0));
    EXPECT_EQ(static_cast<int>(young), kiv_drop_all_special_by_sap(1, 0, sap, 0, 0, 0));
}
