// SPDX-License-Identifier: Apache-2.0
// The parse context that kivsh hands to a handler, built from matched tokens in the
// layout of <kiv/cli_ctx.h>, and its description for --explain.
#pragma once

#include "kivsh/matcher.h"

#include <kiv/cli_ctx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivsh {

struct call_options {
    int32_t kiv_handle = -1;
    uint32_t bind_mode = 0;
};

// Owns the context, its token records and every value they point to, so that the
// pointers stay valid for the whole call. Tokens marked `front` come first.
class command_context {
  public:
    command_context(const std::vector<matched_token> &tokens, bool negated,
                    const call_options &options);
    command_context(const command_context &) = delete;
    command_context &operator=(const command_context &) = delete;

    cli_cmd_ctx *get() { return &ctx_; }
    // The tokens in the order that the handler sees them.
    const std::vector<matched_token> &ordered() const { return ordered_; }

  private:
    cli_cmd_ctx ctx_{};
    std::vector<matched_token> ordered_;
    std::vector<cli_token> records_;
    std::vector<std::string> texts_;
    std::vector<int32_t> numbers_;
};

// One literal token of --call: "ID" (no value, the pointer is null), "ID=TEXT" or
// "ID#NUMBER". Empty with `error` set when the text is none of these.
std::optional<matched_token> parse_literal_token(const std::string &text, std::string &error);

// What --explain prints for one command.
std::string explain(const char *handler, const command_context &ctx, bool negated,
                    const call_options &options);

} // namespace kivsh
