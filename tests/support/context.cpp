// SPDX-License-Identifier: Apache-2.0
#include "support/context.h"

#include <cstring>
#include <stdexcept>

namespace kiv_test {
namespace {

// Builds the parse context as one block of filler bytes with fields written over it at fixed
// offsets, and hands it out as a cli_cmd_ctx pointer. The chained calls append a token pointer to
// the array at offset 856 and then rewrite the count byte at offset 0. Tokens, strings and numbers
// are owned by the same test_ctx, so the pointer from get() is good only while that object lives.
constexpr std::size_t ctx_bytes = ctx_tokens_offset + CLI_MAX_TOKENS * sizeof(void *);
constexpr std::size_t token_bytes = token_value_offset + sizeof(void *);
constexpr unsigned char host_filler = 0xA5; // host-owned bytes the library must not use

template <typename T> void put(void *base, std::size_t offset, T value) {
    std::memcpy(static_cast<unsigned char *>(base) + offset, &value, sizeof value);
}

// Rounds up to whole 8-byte words, so 24 bytes take 3 words and 25 take 4, and the block is
// aligned for uint64_t.
std::unique_ptr<uint64_t[]> filled_block(std::size_t bytes) {
    std::size_t words = (bytes + 7) / 8;
    auto block = std::make_unique<uint64_t[]>(words);
    std::memset(block.get(), host_filler, words * 8);
    return block;
}

} // namespace

test_ctx::test_ctx() : bytes_(filled_block(ctx_bytes)) {
    put<uint8_t>(bytes_.get(), 0, 0);
    put<uint32_t>(bytes_.get(), 12, 0);
    put<uint32_t>(bytes_.get(), 28, 0);
    put<int32_t>(bytes_.get(), 40, -1);
}

test_ctx &test_ctx::add(uint32_t id, const void *value) {
    if (count_ >= CLI_MAX_TOKENS) {
        throw std::length_error("a context holds at most 255 tokens");
    }
    auto token = filled_block(token_bytes);
    put<uint32_t>(token.get(), 0, id);
    put<const void *>(token.get(), token_value_offset, value);
    // The context keeps the raw address. Moving the unique_ptr into tokens_ afterwards leaves the
    // heap block where it is.
    put<const void *>(bytes_.get(), ctx_tokens_offset + count_ * sizeof(void *), token.get());
    tokens_.push_back(std::move(token));
    ++count_;
    put<uint8_t>(bytes_.get(), 0, static_cast<uint8_t>(count_));
    return *this;
}

test_ctx &test_ctx::keyword(uint32_t id) {
    // A keyword's value is not read; point it somewhere harmless but not null.
    numbers_.push_back(0x5A5A5A5A);
    // Growing a deque at its end does not move its elements, so addresses given to earlier tokens
    // stay valid.
    return add(id, &numbers_.back());
}

test_ctx &test_ctx::text(uint32_t id, std::string value) {
    texts_.push_back(std::move(value));
    // Taken after the move, since a short string keeps its characters inside the object itself.
    return add(id, texts_.back().c_str());
}

test_ctx &test_ctx::number(uint32_t id, int32_t value) {
    numbers_.push_back(value);
    return add(id, &numbers_.back());
}

test_ctx &test_ctx::no_value(uint32_t id) {
    return add(id, nullptr);
}

test_ctx &test_ctx::null_token() {
    if (count_ >= CLI_MAX_TOKENS) {
        throw std::length_error("a context holds at most 255 tokens");
    }
    put<const void *>(bytes_.get(), ctx_tokens_offset + count_ * sizeof(void *), nullptr);
    ++count_;
    put<uint8_t>(bytes_.get(), 0, static_cast<uint8_t>(count_));
    return *this;
}

test_ctx &test_ctx::negated(uint32_t negation) {
    put<uint32_t>(bytes_.get(), 12, negation);
    return *this;
}

test_ctx &test_ctx::lent_handle(int32_t handle) {
    put<int32_t>(bytes_.get(), 40, handle);
    return *this;
}

test_ctx &test_ctx::bind_mode(uint32_t mode) {
    put<uint32_t>(bytes_.get(), 28, mode);
    return *this;
}

cli_cmd_ctx *test_ctx::get() {
    return reinterpret_cast<cli_cmd_ctx *>(bytes_.get());
}

} // namespace kiv_test
