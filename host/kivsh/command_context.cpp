// SPDX-License-Identifier: Apache-2.0
#include "kivsh/command_context.h"

#include <cstdio>

namespace kivsh {
namespace {

// The result holds printable ASCII without raw quotes or control bytes, so a token's text stays on
// one line of the --explain output. A quote or backslash gets a backslash before it, and bytes
// outside 0x20 to 0x7e become \x and two hex digits: a newline turns into \x0a.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, byte 0xc3 would be negative and print as ffffffc3; as unsigned
        // char it prints as c3.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string describe_token(const matched_token &token) {
    std::string line = "token " + std::to_string(token.id);
    switch (token.kind) {
    case emit::number:
        line += " number " + std::to_string(token.number);
        // A negative number may have been typed as a large unsigned one, so its bit pattern is
        // shown too: 4294967295 is stored as -1 and printed as "-1 (0xffffffff)".
        if (token.number < 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, " (0x%08x)", static_cast<uint32_t>(token.number));
            line += hex;
        }
        return line;
    case emit::text:
        return line + " text " + quoted(token.text);
    default:
        return line + " keyword";
    }
}

} // namespace

command_context::command_context(const std::vector<matched_token> &tokens, bool negated,
                                 const call_options &options) {
    // Two passes keep the typed order inside both groups: A, B (front), C, D (front) become B, D,
    // A, C.
    for (const matched_token &token : tokens) {
        if (token.front) {
            ordered_.push_back(token);
        }
    }
    for (const matched_token &token : tokens) {
        if (!token.front) {
            ordered_.push_back(token);
        }
    }
    if (ordered_.size() > CLI_MAX_TOKENS) {
        ordered_.resize(CLI_MAX_TOKENS); // the matcher refuses longer commands first
    }
    // Sized once: the records and values must not move after their addresses are taken.
    records_.resize(ordered_.size());
    // A short string may keep its characters inside the std::string object, so a reallocation here
    // would break record.value. The token count is enough for both vectors, since a token adds to
    // one of them at most.
    texts_.reserve(ordered_.size());
    numbers_.reserve(ordered_.size());
    for (std::size_t i = 0; i < ordered_.size(); ++i) {
        const matched_token &token = ordered_[i];
        cli_token &record = records_[i];
        record.token_id = token.id;
        if (token.kind == emit::text) {
            texts_.push_back(token.text);
            record.value = texts_.back().data();
        } else if (token.kind == emit::number) {
            numbers_.push_back(token.number);
            record.value = &numbers_.back();
        } else {
            record.value = nullptr;
        }
        ctx_.tokens[i] = &record;
    }
    ctx_.token_count = static_cast<uint8_t>(ordered_.size());
    ctx_.negation = negated ? 1 : 0;
    ctx_.kiv_handle = options.kiv_handle;
    ctx_.kiv_bind_mode = options.bind_mode;
}

std::optional<matched_token> parse_literal_token(const std::string &text, std::string &error) {
    // The first separator decides, so "5=a#b" is token 5 with the text "a#b".
    std::size_t split = text.find_first_of("=#");
    std::string id_text = text.substr(0, split);
    std::optional<int64_t> id = parse_number(id_text);
    if (id_text.empty() || id_text[0] == '-' || !id || *id > 0xffffffffLL) {
        error = "'" + text + "': a token is ID, ID=TEXT or ID#NUMBER";
        return std::nullopt;
    }
    matched_token token{static_cast<uint32_t>(*id), emit::keyword, {}, 0, false};
    if (split == std::string::npos) {
        return token;
    }
    std::string value = text.substr(split + 1);
    if (text[split] == '=') {
        token.kind = emit::text;
        token.text = value;
        return token;
    }
    std::optional<int64_t> number = parse_number(value);
    // Signed and unsigned spellings of a 32-bit value are both taken: -1 and 4294967295 end as the
    // same int32_t, -1, after the mask and casts below.
    if (!number || *number < -2147483648LL || *number > 0xffffffffLL) {
        error = "'" + text + "': the number must fit 32 bits";
        return std::nullopt;
    }
    token.kind = emit::number;
    token.number = static_cast<int32_t>(static_cast<uint32_t>(*number & 0xffffffffLL));
    return token;
}

std::string explain(const char *handler, const command_context &ctx, bool negated,
                    const call_options &options) {
    std::string out = std::string("handler ") + handler + "\n";
    out += std::string("negation ") + (negated ? "1" : "0") + "\n";
    // The defaults of call_options, -1 and 0, mean that the option was not given, so they print no
    // line.
    if (options.kiv_handle != -1) {
        out += "kiv_handle " + std::to_string(options.kiv_handle) + "\n";
    }
    if (options.bind_mode != 0) {
        out += "kiv_bind_mode " + std::to_string(options.bind_mode) + "\n";
    }
    for (const matched_token &token : ctx.ordered()) {
        out += describe_token(token) + "\n";
    }
    return out;
}

} // namespace kivsh
