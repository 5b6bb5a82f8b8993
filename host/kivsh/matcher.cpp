// SPDX-License-Identifier: Apache-2.0
#include "kivsh/matcher.h"

#include "kivsh/messages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kivsh {
namespace {

using message::invalid_input;

// Walks the typed words through the positions of the grammar, one word a step, and collects the
// tokens for a handler on the way. Everything the walk learns is in one match_result: the place
// reached, an argument still owed, the "no" form, and the groups and the node taken so far. Help
// and completion repeat the same walk over the words before the cursor and then list what the
// place reached still allows. A failed walk names the word at fault, from which the error line and
// its caret are made.
forms current_form(bool negated) {
    return negated ? no_form : plain_form;
}

bool abbreviates(const std::string &typed, const char *keyword) {
    return shortens(typed, keyword);
}

// Declared ahead because the range error below needs it.
std::string range_text(const row &r);

std::string quoted_word(const char *word) {
    return std::string("\"") + (word != nullptr ? word : "") + "\"";
}

// Why a node name may not follow the node keyword before it: empty when it may.
std::string node_conflict(const row &r, const std::string &name, const match_result &m) {
    // Only a row that names a node is compared, and only when a node keyword came before it;
    // otherwise there is nothing to contradict.
    if (!r.names_node || m.node_keyword == nullptr ||
        node_of_name(name) == m.node_keyword->node_keyword) {
        return "";
    }
    return "node " + name + " contradicts " + quoted_word(m.node_keyword->word) + " before it";
}

// Takes the argument of `r` from `w`; false when it does not fit the row (with the
// reason in `m` when one helps: a number out of range, a contradicting node).
bool take_argument(const row &r, const word &w, match_result &m) {
    matched_token token{r.id, r.emits, {}, 0, r.front};
    if (r.emits == emit::number) {
        std::optional<int64_t> value = parse_number(w.text);
        if (!value) {
            return false;
        }
        if (!r.accepts(*value)) {
            // With a lone value 0 and a range from 1 to 10 this reads "expected 0 or <1-10>". A
            // word that is no number at all leaves the reason empty.
            m.reason =
                "out of range: expected " +
                (r.has_lone ? std::to_string(r.lone) + " or " + range_text(r) : range_text(r));
            return false;
        }
        // Keeps the low 32 bits, so a row may accept unsigned values as well: 4294967295 becomes
        // -1, with the same bits.
        token.number = static_cast<int32_t>(static_cast<uint32_t>(*value & 0xffffffffLL));
    } else {
        // A row without a check takes any word.
        if (r.check != nullptr && !r.check(w.text)) {
            if (r.refusal != nullptr) {
                m.reason = r.refusal(w.text);
            }
            return false;
        }
        if (std::string conflict = node_conflict(r, w.text, m); !conflict.empty()) {
            m.reason = conflict;
            return false;
        }
        token.text = w.text;
    }
    // Reached only when the word fits, so a refused word leaves the tokens as they were.
    m.tokens.push_back(std::move(token));
    return true;
}

// Why a word that the "no" form refuses is refused, when the plain form has it here.
std::string plain_only(const table &at, const std::string &typed) {
    std::size_t chained = 0;
    // The limit of 16 linked tables ends the search even if the links form a circle.
    for (const table *t = &at; t != nullptr && chained < 16; t = t->also, ++chained) {
        for (const row &r : t->rows) {
            if (r.word != nullptr && !r.negate && shortens(typed, r.word)) {
                return "the \"no\" form takes no " + quoted_word(r.word) + " here";
            }
        }
    }
    return "";
}

// Notes the groups and the node that `r` takes, for the rows after it.
void note_taken(const row &r, match_result &m) {
    // The rows are kept by address, so the grammar has to outlive the result.
    if (r.claims != 0) {
        m.claimed.push_back(&r);
    }
    if (r.node_keyword != 0) {
        // A later node keyword replaces the earlier one for the rows that follow.
        m.node_keyword = &r;
    }
}

// Orders a grammar keyword (lower case) against a typed word, regardless of its case.
bool keyword_before(const position::keyword &k, std::string_view typed) {
    const std::size_t n = std::min(k.word.size(), typed.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char t = fold_case(typed[i]);
        if (k.word[i] != t) {
            return k.word[i] < t;
        }
    }
    // When one is the beginning of the other, the shorter comes first: "ip" before "ipv6". The
    // binary search relies on the keywords being sorted in this same order.
    return k.word.size() < typed.size();
}

using keyword_span = std::span<const position::keyword>;

// Keyword rows that `text` names at `p`: the exact one if any, else every prefix match.
// The keywords are sorted, so either is one run of them from the first not before `text`.
keyword_span keyword_matches(const position &p, const std::string &text) {
    // A word longer than the longest keyword here cannot shorten any of them.
    if (text.size() > p.longest_keyword) {
        return {};
    }
    const keyword_span all(p.keywords);
    auto first = std::lower_bound(all.begin(), all.end(), std::string_view(text), keyword_before);
    auto last = first;
    while (last != all.end() && shortens(text, last->word)) {
        // With the keywords "show" and "shutdown", "sh" gives both and "show" just one. An exact
        // match can only stand at the front of the run, as the shortest sorts first.
        if (last->word.size() == text.size()) {
            return {first, 1}; // exact: the first of its spelling, in the rows' order
        }
        ++last;
    }
    return {first, last};
}

// The position and its table are changed together here, so that they cannot disagree.
void move_to(const grammar &g, std::size_t position, match_result &m) {
    m.position = position;
    m.at = &g.table_at(position);
}

// Goes on with the keyword `k`: to its position, or to its argument.
void take_keyword(const grammar &g, const position::keyword &k, match_result &m,
                  std::size_t &pending_next) {
    const row &r = *k.r;
    // Done before the cases part, so a keyword that still waits for its argument has already
    // claimed its groups.
    note_taken(r, m);
    if (r.negate) {
        m.negated = true;
    } else if (r.has_arg()) {
        // The walk stays where it is and the keyword gives no token of its own: the argument's
        // token carries the row's id. The position after the argument waits in `pending_next`.
        m.pending = &r;
        pending_next = k.next;
        return;
    } else if (r.emits == emit::keyword) {
        m.tokens.push_back(matched_token{r.id, emit::keyword, {}, 0, r.front});
    }
    move_to(g, k.next, m);
}

std::string range_text(const row &r) {
    if (r.emits == emit::number) {
        return "<" + std::to_string(r.min) + "-" + std::to_string(r.max) + ">";
    }
    return r.arg_name != nullptr ? r.arg_name : "WORD";
}

// The "?" lines of an argument: its range, and a number accepted besides it.
void add_argument_entries(const row &r, std::vector<help_entry> &entries) {
    // Falls back on the keyword's own help when the argument has none.
    entries.push_back({range_text(r), r.arg_help != nullptr ? r.arg_help : r.help});
    if (r.has_lone) {
        entries.push_back({std::to_string(r.lone), r.lone_help != nullptr ? r.lone_help : ""});
    }
}

} // namespace

// Groups are bits: rows with claims 1 and 3 share bit 1 and conflict, 1 and 2 do not. The earliest
// conflicting row is the one reported, and an empty result means that `r` may follow.
std::string conflict_of(const row &r, const match_result &m) {
    for (const row *earlier : m.claimed) {
        if ((earlier->claims & r.claims) != 0) {
            // The same spelling in another row is also a repetition, since the user typed the same
            // word twice.
            if (earlier == &r || (r.word != nullptr && earlier->word != nullptr &&
                                  std::string_view(r.word) == earlier->word)) {
                return quoted_word(r.word) + " is given twice: only one of them would count";
            }
            return quoted_word(r.word) + " conflicts with " + quoted_word(earlier->word) +
                   " before it: only one of them would count";
        }
        // This works one way only: the word that undoes is accepted when it comes first.
        if ((earlier->claims & r.undoes) != 0) {
            return quoted_word(r.word) + " would undo " + quoted_word(earlier->word) +
                   " before it: give it first";
        }
    }
    return "";
}

// Needs at least one word. "interface" and "internet" give "inter"; the comparison is by case.
std::string common_prefix(const std::vector<std::string> &words) {
    std::string prefix = words.front();
    for (const std::string &w : words) {
        std::size_t n = 0;
        while (n < prefix.size() && n < w.size() && prefix[n] == w[n]) {
            ++n;
        }
        prefix.resize(n);
    }
    return prefix;
}

std::optional<int64_t> parse_number(const std::string &text) {
    // Twelve characters hold any 32-bit value, signed, unsigned or hexadecimal, and stay far from
    // the limits of 64 bits.
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    bool negative = text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    int base = 10;
    // "0x" alone is too short for this, stays decimal and fails on the "x". A leading zero does
    // not mean octal: "010" is ten.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
        if (negative) {
            return std::nullopt;
        }
    }
    // strtoll would skip blanks, take a second sign and stop quietly at the first other character,
    // so "5x", "+5" and "--5" are refused before it.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [&](char c) {
            return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                              : std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return std::nullopt;
    }
    // strtoll sets errno on overflow but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    long long value = std::strtoll(digits.c_str(), nullptr, base);
    if (errno != 0) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

match_result match_words(const grammar &g, std::span<const word> words) {
    match_result m;
    move_to(g, grammar::start, m);
    // One more than the words, for the token that the end of a command may add.
    m.tokens.reserve(words.size() + 1);
    std::size_t pending_next = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const word &w = words[i];
        // A keyword's argument comes before any keyword: the word is taken as the value even if it
        // is spelled like one.
        if (m.pending != nullptr) {
            if (!take_argument(*m.pending, w, m)) {
                m.result = match_result::invalid;
                m.error_word = i;
                return m;
            }
            move_to(g, pending_next, m);
            m.pending = nullptr;
        } else {
            const position &here = g.at(m.position);
            // A quoted word is never a keyword, which lets a user give an argument that looks like
            // one.
            const keyword_span keywords = w.quoted ? keyword_span{} : keyword_matches(here, w.text);
            // Ambiguity is final: the argument of this position is not tried, even if it would
            // take the word.
            if (keywords.size() > 1) {
                m.result = match_result::ambiguous;
                m.error_word = i;
                for (const position::keyword &k : keywords) {
                    m.choices.emplace_back(k.r->word);
                }
                std::sort(m.choices.begin(), m.choices.end());
                return m;
            }
            if (keywords.size() == 1) {
                // Checked before the keyword is taken; afterwards its own claim would be in the
                // list and conflict with itself.
                if (std::string conflict = conflict_of(*keywords.front().r, m); !conflict.empty()) {
                    m.result = match_result::invalid;
                    m.error_word = i;
                    m.reason = std::move(conflict);
                    return m;
                }
                take_keyword(g, keywords.front(), m, pending_next);
            } else if (here.argument != nullptr && take_argument(*here.argument, w, m)) {
                note_taken(*here.argument, m);
                move_to(g, here.argument_next, m);
            } else {
                m.result = match_result::invalid;
                m.error_word = i;
                // A reason from the argument is kept, as it is the more exact one. Only an
                // unquoted word could have meant a keyword of the plain form.
                if (m.reason.empty() && m.negated && !w.quoted) {
                    m.reason = plain_only(*m.at, w.text);
                }
                return m;
            }
        }
        // Tested after each word, so that the caret marks the word that went over the limit.
        if (m.tokens.size() > max_tokens) {
            m.result = match_result::too_many;
            m.error_word = i;
            return m;
        }
    }
    const end_spec *end = m.at->end;
    // A command may end here only if no argument is owed and the place allows the form in use: one
    // that ends in the "no" form alone is incomplete without "no".
    if (m.pending == nullptr && end != nullptr && (end->allowed & current_form(m.negated)) != 0) {
        m.result = match_result::complete;
        m.end = end;
        if (end->adds_token != 0) {
            m.tokens.push_back(matched_token{end->adds_token, emit::keyword, {}, 0, false});
        }
    } else {
        m.result = match_result::incomplete;
    }
    return m;
}

line_error describe_failure(const match_result &m, std::span<const word> words,
                            std::size_t line_end) {
    // An index beyond the words falls back on the end of the line.
    std::size_t pos = m.error_word < words.size() ? words[m.error_word].pos : line_end;
    switch (m.result) {
    case match_result::ambiguous: {
        std::string text = message::ambiguous_command + words[m.error_word].text + "\" could be";
        for (const std::string &choice : m.choices) {
            text += " " + choice;
        }
        return {pos, true, text};
    }
    case match_result::too_many:
        return {pos, true,
                "% Too many tokens (at most " + std::to_string(max_tokens) + ") at '^' marker."};
    case match_result::incomplete:
        // No caret, since no word is wrong: the line just stops too early.
        return {line_end, false, message::incomplete_command};
    default:
        if (!m.reason.empty()) {
            // The device's line as it is, for the scripts that match it, then why.
            std::string reason = m.reason;
            // Reasons are written to stand inside a sentence, so the first letter is raised here.
            // One that starts with a quotation mark stays as it is.
            reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
            return {pos, true, std::string(invalid_input) + "\n% " + reason + "."};
        }
        return {pos, true, invalid_input};
    }
}

std::vector<help_entry> help_after(const grammar &g, std::span<const word> words,
                                   const std::string *partial, std::optional<line_error> &error,
                                   std::size_t line_end) {
    match_result m = match_words(g, words);
    // An incomplete line is the normal case for help; only a line that is wrong already gives an
    // error in place of entries.
    if (m.result != match_result::complete && m.result != match_result::incomplete) {
        error = describe_failure(m, words, line_end);
        return {};
    }
    std::vector<help_entry> entries;
    // While an argument is owed nothing else can follow, so its range is shown even when part of
    // it has been typed.
    if (m.pending != nullptr) {
        add_argument_entries(*m.pending, entries);
        return entries;
    }
    const std::vector<const row *> &rows = g.at(m.position).rows;
    for (const row *r : rows) {
        // Keywords that would be refused as conflicting are left out, so help does not offer what
        // the match would reject.
        if (r->word != nullptr && (partial == nullptr || abbreviates(*partial, r->word)) &&
            conflict_of(*r, m).empty()) {
            entries.push_back({r->word, r->help});
        }
    }
    // Sorted before the argument, "<cr>" and "|" are added, which keeps those at the end in that
    // order.
    std::sort(entries.begin(), entries.end(),
              [](const help_entry &a, const help_entry &b) { return a.word < b.word; });
    if (const row *arg = g.at(m.position).argument; arg != nullptr && partial == nullptr) {
        add_argument_entries(*arg, entries);
    }
    if (partial == nullptr && m.result == match_result::complete) {
        entries.push_back({"<cr>", ""});
    }
    // An empty line has no output to filter, so "|" needs at least one word.
    if (partial == nullptr && m.result == match_result::complete && !words.empty()) {
        entries.push_back({"|", "Filter the output"});
    }
    return entries;
}

std::vector<help_entry> filter_help(const std::string *partial) {
    std::vector<help_entry> entries;
    for (const filter_word &f : filter_words()) {
        if (partial == nullptr || abbreviates(*partial, f.word)) {
            entries.push_back({f.word, f.help});
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const help_entry &a, const help_entry &b) { return a.word < b.word; });
    return entries;
}

std::vector<std::string> completions(const grammar &g, std::span<const word> words,
                                     const std::string &partial) {
    match_result m = match_words(g, words);
    // A line that is wrong already completes to nothing, without a message.
    if (m.result != match_result::complete && m.result != match_result::incomplete) {
        return {};
    }
    std::vector<std::string> found;
    auto offer_source = [&](const row &r) {
        if (r.offers == nullptr) {
            return;
        }
        for (const std::string &name : r.offers()) {
            // After a keyword for one node, names that belong to another are dropped, as the match
            // would refuse them.
            if (abbreviates(partial, name.c_str()) && node_conflict(r, name, m).empty()) {
                found.push_back(name);
            }
        }
    };
    if (m.pending != nullptr) {
        // These names keep the order of their source; the list below is sorted.
        offer_source(*m.pending);
        return found;
    }
    for (const row *r : g.at(m.position).rows) {
        if (!conflict_of(*r, m).empty()) {
            continue;
        }
        // A keyword row offers its word alone; the values of its argument come up once the keyword
        // is entered and `pending` is set. A row without a word is an argument and offers its
        // values directly.
        if (r->word != nullptr) {
            if (abbreviates(partial, r->word)) {
                found.emplace_back(r->word);
            }
        } else {
            offer_source(*r);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace kivsh
