// SPDX-License-Identifier: Apache-2.0
// The command grammar of kivsh as data: tables of rows, solved once for the walk
// (grammar_walk.h) and walked by one matcher (matcher.h). Completion, "?" help,
// --explain and the handler call all read it.
#pragma once

#include "kivsh/handler_table.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivsh {

// What a row puts into the parse context when it matches.
enum class emit : uint8_t {
    none,    // a fixed word of the command: no token
    keyword, // a token whose value is not read (null)
    number,  // a token whose value points to a 32-bit word
    text,    // a token whose value is a NUL-terminated string
};

// Which form of a command a row or an end belongs to.
enum forms : uint8_t { plain_form = 1, no_form = 2, both_forms = 3 };

// Commands of kivsh itself.
enum class builtin : uint8_t {
    none,
    exit,
    help,
    terminal_length, // the page length until kivsh exits; its one token is the length
    show_history,
    show_settings,
    show_version,  // kivsh's version and those of the libraries that it loaded
    dir_bootflash, // the files of the device's bootflash
    show_file,     // one of them; its one token is "bootflash:NAME"
    delete_file,   // the same, deleted after [confirm]
    simulate,      // the simulated device's own commands (simulate.h)
};

// Checks the text of a text argument; null accepts any word.
using text_check = bool (*)(const std::string &word);
// Why the check refuses a word, where a reason helps (empty: none to give).
using text_refusal = std::string (*)(const std::string &word);
// Words offered by TAB for an argument (node names); null offers none.
using word_source = std::vector<std::string> (*)();

struct table;

// Where a command may end, and what it calls then.
struct end_spec {
    const handler_spec *handler; // null for a builtin
    forms allowed;
    builtin action;
    // A keyword token that the end adds (0: none): the "no" forms that return a setting
    // to its default say it with the token that the handler has for that.
    uint32_t adds_token = 0;
};

// One alternative at one position of a command line.
//  - word set, arg none:   a keyword (fixed word when emits none)
//  - word set, arg set:    a keyword followed by its argument; the argument emits
//  - word null:            a bare argument
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the order rows are written
struct row {
    const char *word;  // keyword text, or null for a bare argument
    const char *help;  // one line for "?"
    emit emits;        // token kind; none for a fixed word
    uint32_t id;       // token id (ignored when emits none)
    const table *next; // where the command goes on
    // Argument (emits number or text, following `word` or bare).
    const char *arg_name = nullptr; // shown by "?": "<sap>", "WORD"
    const char *arg_help = nullptr;
    int64_t min = 0, max = 0; // number range; negative or above INT32_MAX as 32-bit words
    text_check check = nullptr;
    text_refusal refusal = nullptr;
    word_source offers = nullptr;
    bool front = false;  // the token goes first in the context, wherever it was typed
    bool negate = false; // the "no" prefix: sets the context's negation
    // Options of one command whose handler keeps only one value: a row may not follow
    // an earlier one of the command that claims one of its groups (the same option
    // again, or a rival selector), nor one of the groups whose values it would throw
    // away (`undoes`: "default" after a threshold, "show" after a setting).
    uint64_t claims = 0;
    uint64_t undoes = 0;
    // The node keywords "sup" and "lc" (node_sup, node_lc), and node-name arguments
    // (names_node), which must name the same node as a keyword before them.
    uint8_t node_keyword = 0;
    bool names_node = false;
    // A number accepted besides the range, with its own meaning ("-1: keep it").
    bool has_lone = false;
    int64_t lone = 0;
    const char *lone_help = nullptr;
    bool has_arg() const { return emits == emit::number || emits == emit::text; }
    bool accepts(int64_t value) const {
        return (value >= min && value <= max) || (has_lone && value == lone);
    }
};

// Node kinds of node_keyword, as the library's node-name lookup numbers them.
inline constexpr uint8_t node_sup = 1;
inline constexpr uint8_t node_lc = 2;
// The node that a node name names (node_sup or node_lc), 0 for none.
uint8_t node_of_name(const std::string &name);

struct table {
    const char *name;
    std::span<const row> rows;
    const end_spec *end = nullptr; // the command may end here
    const table *also = nullptr;   // rows of another table offered here as well
};

// What may follow "|".
enum class filter_kind : uint8_t {
    include,
    exclude,
    begin,
    count,
    tee,
    redirect,
    append,
    no_more,
    repeat,
    head, // the first N lines
    last, // the last N lines
};
struct filter_word {
    const char *word;
    const char *help;
    filter_kind kind;
    const char *arg_name; // "?" after the word shows it; null when it takes none
    const char *arg_help;
};

const table &command_root();
std::span<const filter_word> filter_words();
// The filter words that a typed word names: the exact one, else every one it shortens.
// A quoted word names none.
std::vector<const filter_word *> filter_words_named(const std::string &typed, bool quoted);

// Keywords are matched regardless of case: whether `typed` is `keyword`, and whether it
// is a beginning of it. Lines are ASCII outside quotes, so the case is ASCII's.
constexpr char fold_case(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool same_word(std::string_view typed, std::string_view keyword);
bool shortens(std::string_view typed, std::string_view keyword);

// Grammar check, run by the test suite rather than at every start of kivsh: no ambiguous
// pair of words in a table, at most one argument where a keyword could be mistaken for
// it, every end naming one of `handlers`, every handler reachable, every row leading to
// an end. Empty when sound, else one line per fault.
std::vector<std::string> check_grammar(const table &root, std::span<const handler_spec> handlers,
                                       bool require_all_handlers);

} // namespace kivsh
