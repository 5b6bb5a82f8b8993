// SPDX-License-Identifier: Apache-2.0
// Builds a parse context byte for byte as a host lays it out: fields are written at
// their offsets with memcpy, never through the library's struct, so that a wrong
// offset in the public header shows up as a failing test.
#pragma once

#include <kiv/cli_ctx.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace kiv_test {

inline constexpr std::size_t ctx_tokens_offset = 856;
inline constexpr std::size_t token_value_offset = 16;

class test_ctx {
  public:
    test_ctx();

    test_ctx &keyword(uint32_t id);                 // value not read
    test_ctx &text(uint32_t id, std::string value); // NUL-terminated string
    test_ctx &number(uint32_t id, int32_t value);   // pointer to a 32-bit word
    test_ctx &no_value(uint32_t id);                // value pointer null
    test_ctx &null_token();                         // a null entry in the token array
    test_ctx &negated(uint32_t negation = 1);
    test_ctx &lent_handle(int32_t handle);
    test_ctx &bind_mode(uint32_t mode);

    cli_cmd_ctx *get();
    int count() const { return count_; }

  private:
    test_ctx &add(uint32_t id, const void *value);

    std::unique_ptr<uint64_t[]> bytes_;
    std::deque<std::unique_ptr<uint64_t[]>> tokens_;
    std::deque<std::string> texts_;
    std::deque<int32_t> numbers_;
    int count_ = 0;
};

} // namespace kiv_test
