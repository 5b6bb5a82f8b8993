// SPDX-License-Identifier: Apache-2.0
#include "kivsh/pattern.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace kivsh {
namespace {

// How much of an offending fragment the error line quotes.
constexpr std::size_t quoted_fragment = 40;

// `text` cut to `limit` bytes on a character boundary, with "..." when cut.
std::string shortened(const std::string &text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + "...";
}

std::string reason(const re2::RE2 &re) {
    if (re.error_code() == re2::RE2::ErrorPatternTooLarge) {
        return "too large";
    }
    std::string why = re.error();
    const std::string &arg = re.error_arg();
    // RE2 ends its reasons with ": " and the fragment; quote a long fragment shortened.
    if (!arg.empty() && why.size() > arg.size() &&
        why.compare(why.size() - arg.size(), arg.size(), arg) == 0) {
        why.resize(why.size() - arg.size());
        why += shortened(arg, quoted_fragment);
    }
    return shortened(why, 2 * quoted_fragment);
}

// Sizes saturate here: far above any budget, far below overflow.
constexpr double size_bound = 1e12;

// One group (or the whole pattern) while it is read.
struct group_size {
    double branches = 0; // the branches before the current one, and one per "|"
    double sequence = 0; // the current branch so far
    double last = 0;     // its last atom, the one that a repetition repeats
};

void add_atom(group_size &g, double size) {
    g.sequence = std::min(g.sequence + size, size_bound);
    g.last = size;
}

// Multiplies the last atom: it stands `copies` times (and a loop costs one more).
void repeat_last(group_size &g, double copies) {
    const double more = g.last * (copies - 1) + 1;
    g.sequence = std::min(g.sequence + more, size_bound);
    g.last = std::min(g.last * copies, size_bound);
}

double closed(const group_size &g) {
    return std::min(g.branches + g.sequence, size_bound);
}

// "{N}", "{N,}" or "{N,M}" at `at`: how many copies it stands for, and where it ends;
// nothing when it is not a counted repetition (then "{" is a character).
std::optional<std::pair<double, std::size_t>> counted(std::string_view text, std::size_t at) {
    auto number = [&](std::size_t &i, double &out) {
        const std::size_t from = i;
        for (out = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            out = std::min(out * 10 + (text[i] - '0'), size_bound);
        }
        return i > from;
    };
    std::size_t i = at + 1;
    double least = 0;
    double most = 0;
    if (!number(i, least)) {
        return std::nullopt;
    }
    most = least;
    if (i < text.size() && text[i] == ',') {
        ++i;
        if (!number(i, most)) {
            most = least + 1;
        }
    }
    if (i >= text.size() || text[i] != '}') {
        return std::nullopt;
    }
    return std::make_pair(std::max({least, most, 1.0}), i);
}

// Where the bracket expression that opens at `at` ends (its "]"), or the text's end.
std::size_t bracket_end(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '^') {
        ++i;
    }
    if (i < text.size() && text[i] == ']') { // a first "]" is a member
        ++i;
    }
    for (; i < text.size() && text[i] != ']'; ++i) {
        if (text[i] == '[' && i + 1 < text.size() &&
            (text[i + 1] == ':' || text[i + 1] == '.' || text[i + 1] == '=')) {
            const std::size_t close = text.find(std::string{text[i + 1], ']'}, i + 2);
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
    }
    return std::min(i, text.size());
}

} // namespace

std::size_t expanded_size(std::string_view text) {
    std::vector<group_size> open(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        group_size &g = open.back();
        switch (text[i]) {
        case '\\':
            i += i + 1 < text.size() ? 1 : 0;
            add_atom(g, 1);
            break;
        case '[':
            i = bracket_end(text, i);
            add_atom(g, 1);
            break;
        case '(':
            open.emplace_back();
            break;
        case ')':
            if (open.size() > 1) {
                const double inner = closed(open.back());
                open.pop_back();
                add_atom(open.back(), inner);
            } else {
                add_atom(g, 1);
            }
            break;
        case '|':
            g.branches = std::min(g.branches + g.sequence + 1, size_bound);
            g.sequence = 0;
            g.last = 0;
            break;
        case '*':
        case '+':
        case '?':
            repeat_last(g, 1);
            break;
        case '{':
            if (std::optional<std::pair<double, std::size_t>> copies = counted(text, i)) {
                repeat_last(g, copies->first);
                i = copies->second;
            } else {
                add_atom(g, 1);
            }
            break;
        default:
            add_atom(g, 1);
            break;
        }
    }
    while (open.size() > 1) { // unclosed: the compiler says so
        const double inner = closed(open.back());
        open.pop_back();
        add_atom(open.back(), inner);
    }
    return static_cast<std::size_t>(closed(open.back()));
}

pattern::pattern() = default;
pattern::pattern(pattern &&) noexcept = default;
pattern &pattern::operator=(pattern &&) noexcept = default;
pattern::~pattern() = default;

bool pattern::compile(const std::string &text, int64_t budget_bytes, std::string &error) {
    // POSIX extended syntax as RE2 reads it, with \d \w \s and \b; a line has no newline.
    // Bytes, not UTF-8 characters: a "." is one instruction, and any text compiles.
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_posix_syntax(true);
    options.set_perl_classes(true);
    options.set_word_boundary(true);
    options.set_one_line(true);
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(budget_bytes);
    re_ = std::make_unique<re2::RE2>(text, options);
    if (re_->ok() && re_->ProgramSize() <= pattern_max_instructions) {
        return true;
    }
    error = re_->ok() ? "too large" : reason(*re_);
    re_.reset();
    return false;
}

bool pattern::found_in(std::string_view line) const {
    return re_ && re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re_);
}

} // namespace kivsh
