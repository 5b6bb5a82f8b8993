// SPDX-License-Identifier: Apache-2.0
// Writes the handler fuzzer's seed inputs: a walk of kivsh's grammar gives, for every
// handler, command lines from each branch with numbers at the ends of their ranges; the
// matcher turns each line into the tokens that kivsh would pass. The six helpers get a
// few calls of their own. The same lines, some with "?", a filter or a completion
// cursor, seed the line fuzzer. Usage: seed_corpus HANDLER_DIR LINE_DIR
#include "export_names.h"
#include "fuzz_input.h"
#include "kivsh/grammar.h"
#include "kivsh/grammar_walk.h"
#include "kivsh/matcher.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using kivsh::row;
using kivsh::table;

// A path stops growing after 14 steps from the root, which ends the walk even where a table leads
// back to itself.
constexpr int max_depth = 14;
constexpr int lines_per_handler = 48;
constexpr int visits_per_table = 64; // keeps the walk linear in the grammar's size

// State shared by the whole recursion. `per_handler` counts the lines that end at a handler, by
// name, and `visits` counts expansions of a table separately for the plain and the "no" form, so
// that one form cannot use up the other's share. `lines` holds the finished command lines as
// words.
struct walk {
    std::map<std::string, int> per_handler;
    std::map<std::pair<const table *, bool>, int> visits;
    std::vector<std::vector<std::string>> lines;
};

// Values to try for a row's argument. An empty result makes visit() go no further through that
// row.
std::vector<std::string> samples(const row &r) {
    if (r.emits == kivsh::emit::number) {
        std::vector<std::string> out{std::to_string(r.min), std::to_string(r.max)};
        // The middle value is added only strictly inside the range: 1 to 10 gives 1, 10 and 5,
        // while 0 to 5 gives just 0 and 5.
        if (r.min < 5 && r.max > 5) {
            out.emplace_back("5");
        }
        return out;
    }
    std::vector<std::string> out;
    // Words that the row itself offers come first, at most two, and are taken without asking
    // `check`.
    if (r.offers != nullptr) {
        for (const std::string &w : r.offers()) {
            if (out.size() < 2) {
                out.push_back(w);
            }
        }
    }
    // Fixed words fill up to two values, but only those that the row's check accepts; a row
    // without a check takes "sup" and "x.fil".
    for (const char *w : {"sup", "x.fil", "abc"}) {
        if (out.size() < 2 && (r.check == nullptr || r.check(w))) {
            out.emplace_back(w);
        }
    }
    return out;
}

// Depth-first walk. `words` is the path so far and is the same on return as on entry, since each
// push has its pop; `negated` goes down by value, so a "no" row does not affect its siblings.
void visit(const table &t, std::vector<std::string> &words, bool negated, int depth, walk &w) {
    // A line is recorded before the limits below are tested, so a command that ends exactly at the
    // depth limit still counts. The handler's counter moves only when the current form is allowed,
    // as it is tested last.
    if (t.end != nullptr && t.end->handler != nullptr &&
        (t.end->allowed & (negated ? kivsh::no_form : kivsh::plain_form)) != 0 &&
        w.per_handler[t.end->handler->name]++ < lines_per_handler) {
        w.lines.push_back(words);
    }
    // The depth is tested first, so a path cut off by depth does not use up one of the table's
    // visits.
    if (depth >= max_depth || w.visits[{&t, negated}]++ >= visits_per_table) {
        return;
    }
    // Rows of the tables chained by `also` are walked as if they stood in `t`, but only `t.end`
    // decides whether a line may end here.
    for (const table *at = &t; at != nullptr; at = at->also) {
        for (const row &r : at->rows) {
            // A second negating row on the same path is skipped, and so is a row that leads to no
            // further table.
            if ((r.negate && negated) || r.next == nullptr) {
                continue;
            }
            if (r.word != nullptr) {
                words.emplace_back(r.word);
            }
            if (r.has_arg()) {
                for (const std::string &value : samples(r)) {
                    words.push_back(value);
                    visit(*r.next, words, negated || r.negate, depth + 1, w);
                    words.pop_back();
                }
            } else {
                visit(*r.next, words, negated || r.negate, depth + 1, w);
            }
            if (r.word != nullptr) {
                words.pop_back();
            }
        }
    }
}

// The bytes after a token depend on its kind: 32 bits for a number, the text for a text, nothing
// for the other kinds, which are written as keywords.
void put_token(kiv_fuzz::writer &out, const kivsh::matched_token &t) {
    switch (t.kind) {
    case kivsh::emit::number:
        out.token(t.id, kiv_fuzz::number);
        out.u32(static_cast<uint32_t>(t.number));
        break;
    case kivsh::emit::text:
        out.token(t.id, kiv_fuzz::text);
        out.text(t.text);
        break;
    default:
        out.token(t.id, kiv_fuzz::keyword);
        break;
    }
}

// An input for one matched line: the handler, the plain root, the tokens in the order
// kivsh passes them (front tokens first), no files, default answers.
std::vector<uint8_t> encode(const kivsh::match_result &m) {
    kiv_fuzz::writer out;
    out.u8(static_cast<uint8_t>(kiv_fuzz::export_index(m.end->handler->name)));
    out.u8(0);
    out.u8(m.negated ? kiv_fuzz::negation_one : 0);
    // This count has to equal the number of tokens that follow. The two passes below keep that, as
    // each token is either front or not: a, b (front), c is written as b, a, c.
    out.u8(static_cast<uint8_t>(m.tokens.size()));
    for (bool front : {true, false}) {
        for (const kivsh::matched_token &t : m.tokens) {
            if (t.front == front) {
                put_token(out, t);
            }
        }
    }
    out.u8(0);
    return out.bytes();
}

struct helper_seed {
    const char *name;
    std::vector<std::pair<uint8_t, std::string>> args; // kind, and the text or the number
};

// The same layout for a helper call. The tokens carry id 0, because an argument is known by its
// position.
std::vector<uint8_t> encode(const helper_seed &h) {
    kiv_fuzz::writer out;
    out.u8(static_cast<uint8_t>(kiv_fuzz::export_index(h.name)));
    out.u8(0);
    out.u8(0);
    out.u8(static_cast<uint8_t>(h.args.size()));
    for (const auto &[kind, value] : h.args) {
        out.token(0, kind);
        if (kind == kiv_fuzz::number) {
            // Numbers are kept as decimal text and read as unsigned, since 4261412864 does not fit
            // a signed 32-bit integer.
            out.u32(static_cast<uint32_t>(std::stoul(value)));
        } else if (kind == kiv_fuzz::text) {
            out.text(value);
        }
    }
    out.u8(0);
    return out.bytes();
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed first, even after a short write, and a failed close counts as a failure
    // because buffered bytes may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: seed_corpus HANDLER_DIR LINE_DIR\n", stderr);
        return 2;
    }
    std::string dir = argv[1];
    std::string line_dir = argv[2];
    walk w;
    std::vector<std::string> words;
    visit(kivsh::command_root(), words, false, 0, w);
    using kiv_fuzz::number;
    using kiv_fuzz::text;
    const helper_seed helpers[] = {
        {"get_lnode_id_from_node_name", {{text, "sup-3"}}},
        {"get_lnode_id_from_node_name", {{text, "lc"}}},
        {"kiv_cli_set_value", {{number, "1"}, {text, "l_watermark"}, {number, "70"}}},
        {"kiv_cli_print_proc_entry", {{number, "2"}, {text, "Queue limit"}, {text, "qlimit"}}},
        {"kiv_cli_collect_set", {{text, "collect_interval"}, {number, "30"}}},
        {"kiv_cli_collect_print", {{text, "Interval"}, {text, "collect_interval"}}},
        {"kping_server_do_action",
         {{number, "1"}, {number, "4261412864"}, {number, "63"}, {number, "12"}}},
        {"kping_server_do_action", {{number, "9"}}},
    };
    int written = 0;
    int lines = 0;
    const char *const endings[] = {"", " ?", " | include a+b", " | begin \"x|y\" | count", "?"};
    for (const std::vector<std::string> &line : w.lines) {
        std::vector<kivsh::word> split;
        std::string typed;
        for (const std::string &t : line) {
            // The words go to the matcher as the walk made them, without passing through kivsh's
            // own splitting.
            split.push_back({t, 0, false});
            typed += (typed.empty() ? "" : " ") + t;
        }
        // The first byte sets the line fuzzer's mode and cursor. With `lines` at 7, the byte is 7,
        // so the mode is 7 % 3 = 1 (script), the cursor stands at 2/85 of the line and the ending
        // is number 2, " | include a+b".
        std::string text = std::string(1, static_cast<char>(lines % 256)) + typed +
                           endings[lines % (sizeof endings / sizeof endings[0])];
        // The counter moves only after a successful write, so file numbers have no gaps and a
        // failed number is used again.
        lines += write_file(line_dir + "/grammar-" + std::to_string(lines),
                            std::vector<uint8_t>(text.begin(), text.end()))
                     ? 1
                     : 0;
        kivsh::match_result m = kivsh::match_words(kivsh::command_grammar(), split);
        // `m.end` is read only after a complete match. A line that does not match gets no handler
        // seed, though its line seed is already written.
        if (m.result != kivsh::match_result::complete || m.end->handler == nullptr) {
            continue;
        }
        written += write_file(dir + "/grammar-" + std::to_string(written), encode(m)) ? 1 : 0;
    }
    for (const helper_seed &h : helpers) {
        // Numbering goes on from the grammar seeds, so `written` is the total of both kinds.
        written += write_file(dir + "/helper-" + std::to_string(written), encode(h)) ? 1 : 0;
    }
    std::printf("%d seeds in %s, %d in %s\n", written, dir.c_str(), lines, line_dir.c_str());
    // Single failed writes only lower the counts; the exit status is 1 when either folder got no
    // seed at all, as when it does not exist.
    return written > 0 && lines > 0 ? 0 : 1;
}
