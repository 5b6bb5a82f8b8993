// SPDX-License-Identifier: Apache-2.0
#include "kivsh/line_split.h"

#include "kivsh/grammar.h"
#include "kivsh/messages.h"

#include <array>
#include <cstdint>

namespace kivsh {
namespace {

using message::invalid_input;

// Turns one line into the words of its command and, for each "|", the words of a filter, in a
// single pass from left to right. A table built at compile time says how far a run of ordinary
// bytes goes, so that words are copied in runs, and only the bytes that end a run are decided one
// by one. Two pointers carry the state: the list that takes new words, and the word still growing,
// null between words. When the split fails, the words found before the error stay in the result.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
constexpr bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// What a byte is to the splitter, looked up once per byte.
enum byte_class : uint8_t {
    plain = 1,  // goes into an unquoted word as it is
    quoted = 2, // goes into a quoted word as it is
};

// A control character gets no class, so both scans stop at it. A byte above 0x7f is only `quoted`.
// A backslash is only `plain`: outside quotes it is an ordinary character, inside it has to be
// looked at.
constexpr std::array<uint8_t, 256> byte_classes() {
    std::array<uint8_t, 256> classes{};
    for (unsigned c = 0; c < classes.size(); ++c) {
        const auto u = static_cast<unsigned char>(c);
        if (is_control(u)) {
            continue;
        }
        if (c != '"' && c != '\\') {
            classes[c] |= quoted;
        }
        if (c <= 0x7f && !is_blank(static_cast<char>(u)) && c != '|' && c != '?' && c != '"') {
            classes[c] |= plain;
        }
    }
    return classes;
}

constexpr std::array<uint8_t, 256> classes = byte_classes();

bool is_plain(unsigned char c) {
    return (classes[c] & plain) != 0;
}
bool is_quoted_plain(unsigned char c) {
    return (classes[c] & quoted) != 0;
}

// Empties `out` and keeps what it holds room for: a script splits one line after another.
void reset(split_line &out) {
    out.command.clear();
    out.filters.clear();
    out.pipe_pos.clear();
    out.help = false;
    out.help_partial = false;
    out.comment = false;
}

// Whether the words of a filter so far hold the beginning of a pattern.
bool pattern_begun(const std::vector<word> &filter) {
    // "| include" alone is one word, so a "?" there asks for help; in "| include a?" the pattern
    // is the second word.
    if (filter.size() < 2) {
        return false;
    }
    std::vector<const filter_word *> named = filter_words_named(filter[0].text, filter[0].quoted);
    return named.size() == 1 &&
           (named[0]->kind == filter_kind::include || named[0]->kind == filter_kind::exclude ||
            named[0]->kind == filter_kind::begin);
}

} // namespace

std::optional<line_error> split(const std::string &line, split_line &out, question_mark question) {
    reset(out);
    if (line.size() > max_line_length) {
        return line_error{0, false,
                          message::line_too_long + std::to_string(line.size()) +
                              " characters (at most " + std::to_string(max_line_length) + ")."};
    }
    std::size_t first = 0;
    while (first < line.size() && is_blank(line[first])) {
        ++first;
    }
    if (first == line.size() || line[first] == '#') {
        out.comment = true;
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
    std::vector<word> *target = &out.command;
    word *building = nullptr; // the last of *target while it grows
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = byte(i);
        if (is_control(c) || c > 0x7f) {
            return line_error{i, true, invalid_input};
        }
        // The blank only closes the word; the next character that belongs to one opens a new
        // entry.
        if (is_blank(line[i])) {
            building = nullptr;
            continue;
        }
        // A "|" needs no blanks around it: "a|b" gives the command "a" and a filter "b". With
        // nothing after it, the filter stays an empty list.
        if (line[i] == '|') {
            building = nullptr;
            out.pipe_pos.push_back(i);
            out.filters.emplace_back();
            target = &out.filters.back();
            continue;
        }
        if (line[i] == '?' && question == question_mark::help &&
            (target == &out.command || !pattern_begun(*target))) {
            // Whatever follows the "?" is not looked at. "sh?" keeps "sh" as a word and sets
            // `help_partial`; "sh ?" does not.
            out.help = true;
            out.help_partial = building != nullptr;
            return std::nullopt;
        }
        if (building == nullptr) {
            building = &target->emplace_back(word{{}, i, false});
        }
        // The first character is taken without asking the table, since a "?" that is text gets
        // here and is not `plain`. The loop's own increment explains `end - 1`.
        if (line[i] != '"') {
            std::size_t end = i + 1;
            while (end < line.size() && is_plain(byte(end))) {
                ++end;
            }
            building->text.append(line, i, end - i);
            i = end - 1;
            continue;
        }
        // Quotes join what touches them: ab"c d"e is the one word "abc de", and "" is a word with
        // empty text.
        building->quoted = true;
        std::size_t open = i;
        for (++i;; ++i) {
            std::size_t end = i;
            while (end < line.size() && is_quoted_plain(byte(end))) {
                ++end;
            }
            building->text.append(line, i, end - i);
            i = end;
            if (i == line.size()) {
                return line_error{open, true, message::unterminated_quote};
            }
            if (is_control(byte(i))) {
                return line_error{i, true, invalid_input};
            }
            if (line[i] == '"') {
                break;
            }
            // A backslash: it takes the quote or backslash after it as they are.
            if (i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                ++i;
            }
            // Adds the escaped character, or the backslash itself when it escapes nothing, so "\d"
            // in a pattern keeps both characters.
            building->text += line[i];
        }
    }
    return std::nullopt;
}

} // namespace kivsh
