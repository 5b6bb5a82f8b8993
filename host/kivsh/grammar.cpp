// SPDX-License-Identifier: Apache-2.0
// The whole command grammar of kivsh, in one place.
//
// Each table lists the words that may come at one position; a row names the word, its
// one-line help, the token it puts into the parse context (id and kind) and the table
// where the command goes on. A table with an end may close the command there and names
// the handler to call. "also" offers the rows of another table at the same position,
// which is how options that may come in any order and repeat are written.
//
// Token ids are the names of <kiv/tokens.h>, those that the handlers test. The host's
// own (KIV_TOK_HOST_...) only fill positions that a handler reads by place (the SAP
// number as the second token, the process id and the low watermark as the first), and
// every handler passes them over; the terminal length never leaves kivsh.
#include "kivsh/grammar.h"

#include "kivsh/bootflash.h"
#include "kivsh/grammar_walk.h"
#include "kivsh/simulate.h"

#include <kiv/tokens.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kivsh {
namespace {

// Both limits are int64_t, the type in which the row builders take min and max, so 4294967295 is
// held without wrapping.
constexpr int64_t i32_max = 2147483647LL;
constexpr int64_t u32_max = 4294967295LL;
// SAPs run from 1 to 65534 on every command: 0 is no SAP (the report prints "Not
// implemented", the filters test nothing) and 65535 is the buffer listing's "no SAP".
constexpr int64_t sap_min = 1;
// The bounds of most SAP rows, the check in sap_numbers and the size of the table in repeated_sap
// follow this constant. The help texts and the simulate load rows spell 65534 out, so they have to
// change together with it.
constexpr int64_t sap_max = 65534;
// Applications as the device registers them, 1 to 4000 (0 is the listing's "none").
constexpr int64_t app_max = 4000;

// Spaces and bytes from 0x80 up pass, so UTF-8 text is accepted. The cast keeps those bytes from
// comparing as negative numbers where char is signed. The test for an empty word is needed because
// all_of is true for an empty range.
bool printable_word(const std::string &word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    });
}

// The names that the library's node-name lookup accepts: sup, lc, and the supervisor
// vnodes sup-0 to sup-15.
std::vector<std::string> node_names() {
    // key_node uses this list both to check a name, through node_name, and to offer names, so what
    // is offered is also accepted. It holds 18 names: two plain ones and 16 vnodes.
    std::vector<std::string> names{"sup", "lc"};
    for (int vnode = 0; vnode <= 15; ++vnode) {
        names.push_back("sup-" + std::to_string(vnode));
    }
    return names;
}

// The whole word must equal the prefix, so the prefix followed by a file name is refused here; the
// rows that take a file check with bootflash_target instead.
bool bootflash_root(const std::string &word) {
    return word == bootflash_prefix;
}

// A word_source returns a vector, so the one word that bootflash_root accepts is wrapped in a
// list.
std::vector<std::string> bootflash_root_word() {
    return {bootflash_prefix};
}

// The comparison is exact, letter case included, unlike the matching of keywords in shortens:
// "SUP", "sup-16" and "sup-01" are not node names.
bool node_name(const std::string &word) {
    std::vector<std::string> names = node_names();
    return std::find(names.begin(), names.end(), word) != names.end();
}

// The SAP numbers of a list separated by commas, each from 1 to 65534; nullopt when
// the list is not one.
std::optional<std::vector<long>> sap_numbers(const std::string &word) {
    // The length is bounded before any splitting, so a list holds at most 2000 numbers: 2000
    // single digits and 1999 commas make 3999 characters.
    if (word.empty() || word.size() > 4000) {
        return std::nullopt;
    }
    std::vector<long> numbers;
    std::size_t start = 0;
    // In "7,12" the first comma is at 1, which gives the item "7" and moves start to 2; the next
    // search finds no comma, so the item is the rest, "12", and the loop returns after storing it.
    for (;;) {
        std::size_t comma = word.find(',', start);
        std::string item = word.substr(start, comma == std::string::npos ? comma : comma - start);
        // With one to five digits and nothing else, std::stol below can neither throw nor accept a
        // sign or a space. The test for an empty item also catches a leading, doubled or trailing
        // comma: after "5," start equals the word's size and substr gives an empty string. Leading
        // zeros pass, so "007" is 7.
        if (item.empty() || item.size() > 5 || !std::all_of(item.begin(), item.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            return std::nullopt;
        }
        long number = std::stol(item);
        // Five digits still allow 0 and values up to 99999, so the range needs its own test.
        if (number < sap_min || number > sap_max) {
            return std::nullopt;
        }
        numbers.push_back(number);
        if (comma == std::string::npos) {
            return numbers;
        }
        start = comma + 1;
    }
}

// The first SAP that a list names a second time, 0 when none is repeated.
long repeated_sap(const std::vector<long> &numbers) {
    // The table is indexed by the SAP number itself, so it needs 65535 places for 0 to 65534. The
    // index is not checked: callers must pass numbers that sap_numbers has accepted.
    std::vector<bool> seen(static_cast<std::size_t>(sap_max) + 1);
    for (long number : numbers) {
        // The number returned is the one whose second appearance comes first: 3,5,5,3 gives 5.
        // Since SAPs start at 1, the 0 at the end cannot be mistaken for a repeated SAP.
        if (seen[static_cast<std::size_t>(number)]) {
            return number;
        }
        seen[static_cast<std::size_t>(number)] = true;
    }
    return 0;
}

// A list of SAPs, each named once: the server would do the first of a repeated SAP and
// then fail on the second, leaving the command half done. How many the server takes is
// the handler's to say.
bool sap_list(const std::string &word) {
    // Repeats are found by value and not by spelling, so "7,007" is refused like "7,7".
    std::optional<std::vector<long>> numbers = sap_numbers(word);
    return numbers && repeated_sap(*numbers) == 0;
}

// Why sap_list refuses a list that is otherwise well formed; empty for any other word.
std::string sap_list_refusal(const std::string &word) {
    // A malformed list counts as having no repeat and gives an empty text, which keeps this
    // message to its one case: "4,9,4" gives "SAP 4 is listed twice", while "4,,9" gives nothing.
    std::optional<std::vector<long>> numbers = sap_numbers(word);
    long repeated = numbers ? repeated_sap(*numbers) : 0;
    return repeated == 0 ? "" : "SAP " + std::to_string(repeated) + " is listed twice";
}

// Payload sizes separated by commas, each from 0 to 65000.
bool size_list(const std::string &word) {
    // The commas are checked before the loop because the loop cannot see a trailing one: it would
    // set start to the word's size and end as if the list were complete. The checks also guarantee
    // that no item is empty, which std::stol would answer with an exception. Unlike SAPs, sizes
    // may repeat.
    if (word.empty() || word.size() > 4000 || word.front() == ',' || word.back() == ',' ||
        word.find(",,") != std::string::npos) {
        return false;
    }
    for (std::size_t start = 0; start < word.size();) {
        // Without a further comma, find returns npos and min turns that into the word's end. In
        // "64,1500" the items end at 2 and 7, and start then becomes 8, past the end, which stops
        // the loop.
        std::size_t comma = std::min(word.find(',', start), word.size());
        std::string item = word.substr(start, comma - start);
        // At most five digits keep std::stol within range; the limit of 65000 is tested on the
        // value afterwards.
        if (item.size() > 5 || !std::all_of(item.begin(), item.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            return false;
        }
        if (std::stol(item) > 65000) {
            return false;
        }
        start = comma + 1;
    }
    return true;
}

// One array feeds both the check and the offered words, so a new fill added here is accepted and
// offered at once.
const char *const fills[] = {"zero", "inc", "random"};

// The word is a std::string, so find compares characters and not the pointers in the array.
bool payload_fill(const std::string &word) {
    return std::find(std::begin(fills), std::end(fills), word) != std::end(fills);
}

std::vector<std::string> payload_fills() {
    return {std::begin(fills), std::end(fills)};
}

// Refusing a comma first leaves sap_list to check a single number, so one SAP gets the same range
// and digit rules as a list.
bool one_sap(const std::string &word) {
    return word.find(',') == std::string::npos && sap_list(word);
}

// The word leaves no trace in the parse context; it only leads to the next table. The row keeps
// the address of next, so a table passed here or to the other builders must live as long as the
// grammar, as the tables at namespace scope do.
constexpr row fixed(const char *word, const char *help, const table &next) {
    return row{word, help, emit::none, 0, &next};
}
// The word itself becomes a token. It carries no value, so command_context gives the handler a
// null pointer for it.
constexpr row key(const char *word, const char *help, uint32_t id, const table &next) {
    return row{word, help, emit::keyword, id, &next};
}
// The word and its number make a single token: "sap 7" becomes one token with the given id and the
// number 7. That matters where a handler reads tokens by place, since the word takes no place of
// its own. Both bounds are inclusive, as in the percent rows from 0 to 100.
constexpr row key_num(const char *word, const char *help, uint32_t id, const char *arg_help,
                      int64_t min, int64_t max, const table &next) {
    row r{word, help, emit::number, id, &next};
    r.arg_help = arg_help;
    r.min = min;
    r.max = max;
    return r;
}
// As with key_num, the word and its text share one token. Without a check of its own a row takes
// any non-empty printable word, and without offers it has no candidate words to show.
constexpr row key_text(const char *word, const char *help, uint32_t id, const char *arg_name,
                       const char *arg_help, const table &next, text_check check = printable_word,
                       word_source offers = nullptr) {
    row r{word, help, emit::text, id, &next};
    r.arg_name = arg_name;
    r.arg_help = arg_help;
    r.check = check;
    r.offers = offers;
    return r;
}
// Option groups of one command (row::claims). The rows of one command never meet
// another's, so the commands share the numbers; the node name is every command's.
constexpr uint64_t group(int n) {
    // The one being shifted is 64 bits wide, so n may run from 0 to 63; shifting a plain int that
    // far would be undefined. Bit 63 is taken by the node name, which leaves 0 to 62 for a
    // command's own groups.
    return uint64_t{1} << n;
}
// The highest bit is kept apart from the groups of the commands, which count up from 0, so that
// key_node can be put into a table without choosing a free number.
constexpr uint64_t g_node = group(63);

// The row is taken by value and a changed copy is returned, so this can wrap any of the builders.
// Two rows with a common bit in claims exclude each other, and a row with a bit of its own
// excludes its repetition. The bits in undoes name the groups whose earlier words this row would
// override. Both fields are overwritten, so wrapping key_node in it would drop the claim on
// g_node; that is what the rivals argument of key_node is for.
constexpr row once(row r, uint64_t claims, uint64_t undoes = 0) {
    r.claims = claims;
    r.undoes = undoes;
    return r;
}
// The mark is added to the row's token and does not replace it: "sup" still puts KIV_TOK_SUP into
// the context and also tells the shell which node the command is about.
constexpr row node_key(row r, uint8_t node) {
    r.node_keyword = node;
    return r;
}
// command_context moves marked tokens ahead of the others and keeps the typed order among them, so
// a word and its number must both be marked to stay together at the front.
constexpr row placed_first(row r) {
    r.front = true;
    return r;
}
// One extra value outside min to max is accepted, with a help line of its own. The terminal length
// takes 2 to 512 or 0, so 1 is still refused; widening the range to start at 0 would let it in.
constexpr row with_lone(row r, int64_t value, const char *help) {
    r.has_lone = true;
    r.lone = value;
    r.lone_help = help;
    return r;
}
// The token id is an argument because the buffer listing has its own id for the node. The claim on
// g_node stops a second name even where the row leads back to its own table. The rivals are
// further groups that the name excludes, such as the other selections of the buffer listing.
constexpr row key_node(uint32_t id, const table &next, uint64_t rivals = 0) {
    row r = key_text("node", "Node by name", id, "NAME", "Node name: sup, lc or sup-N (N 0 to 15)",
                     next, node_name, node_names);
    r.names_node = true;
    r.claims = g_node | rivals;
    return r;
}
// A null word means that the number stands by itself at its position, with no keyword before it,
// so the argument's help also serves as the row's help.
constexpr row num(const char *arg_help, uint32_t id, int64_t min, int64_t max, const table &next,
                  bool front = false) {
    row r{nullptr, arg_help, emit::number, id, &next};
    r.arg_help = arg_help;
    r.min = min;
    r.max = max;
    r.front = front;
    return r;
}
// The counterpart of num for text. The check has no default here, so each use states which words
// it accepts.
constexpr row text(const char *arg_name, const char *arg_help, uint32_t id, text_check check,
                   const table &next, word_source offers = nullptr) {
    row r{nullptr, arg_help, emit::text, id, &next};
    r.arg_name = arg_name;
    r.arg_help = arg_help;
    r.check = check;
    r.offers = offers;
    return r;
}
// The type of the last argument picks the overload: a function that explains a refusal selects
// this one, a source of words the one above. A row built here therefore offers no words.
constexpr row text(const char *arg_name, const char *arg_help, uint32_t id, text_check check,
                   const table &next, text_refusal refusal) {
    row r = text(arg_name, arg_help, id, check, next);
    r.refusal = refusal;
    return r;
}
// The word adds no token; it sets the negation of the whole command. Because it leads back to the
// tables of the plain command, both forms share one grammar, and the forms in the end_spec decide
// where a "no" command may close.
constexpr row negation(const table &next) {
    row r{"no", "Undo a setting or stop an activity", emit::none, 0, &next};
    r.negate = true;
    return r;
}

// The plain form is the default, so a command refuses "no" unless its end says both_forms or
// no_form. A handler that ignores the negation flag is thus not reached with it by accident.
constexpr end_spec ends(handler_id handler, forms allowed = plain_form) {
    return end_spec{handler_of(handler), allowed, builtin::none};
}

// ---- ends -------------------------------------------------------------------------------
constexpr end_spec to_default(handler_id handler, uint32_t token) {
    return end_spec{handler_of(handler), no_form, builtin::none, token};
}
// The handler pointer is null and the action names something that kivsh does itself, so these
// commands call nothing in the library.
constexpr end_spec own(builtin action) {
    return end_spec{nullptr, plain_form, action};
}

// Tables point to these objects, so an end may serve several tables. Changing the forms of one
// changes each command that closes with it.
const end_spec e_exit = own(builtin::exit);
const end_spec e_help = own(builtin::help);
const end_spec e_terminal_length = own(builtin::terminal_length);
const end_spec e_show_history = own(builtin::show_history);
const end_spec e_show_settings = own(builtin::show_settings);
const end_spec e_show_version = own(builtin::show_version);
const end_spec e_dir = own(builtin::dir_bootflash);
const end_spec e_show_file = own(builtin::show_file);
const end_spec e_delete = own(builtin::delete_file);
const end_spec e_wm_to_default = to_default(handler_id::watermark_func, KIV_TOK_WM_DEFAULT);
// The timer has no "default" keyword; its "no" form uses the token that the word "flag" also
// emits.
const end_spec e_timer_to_default = to_default(handler_id::timer_func, KIV_TOK_TIMER_FLAG);
const end_spec e_collect_to_default = to_default(handler_id::collect_func, KIV_TOK_COLLECT_DEFAULT);

const end_spec e_memory = ends(handler_id::show_memory);
const end_spec e_memory_buddy = ends(handler_id::show_memory_buddy);
const end_spec e_state = ends(handler_id::show_state);
const end_spec e_basket = ends(handler_id::show_basket);
const end_spec e_buffers = ends(handler_id::show_buffers);
const end_spec e_trace = ends(handler_id::show_trace);
const end_spec e_history = ends(handler_id::show_history);
const end_spec e_gsync = ends(handler_id::show_gsync_state);
const end_spec e_standby = ends(handler_id::show_standby_stats);
const end_spec e_active = ends(handler_id::show_active_stats);
const end_spec e_sync_mode = ends(handler_id::show_sync_mode);
const end_spec e_seqno = ends(handler_id::show_sequence_numbers);
const end_spec e_saps = ends(handler_id::show_saps);
const end_spec e_opcodes = ends(handler_id::show_opc_reg);
const end_spec e_app = ends(handler_id::show_app_details);
const end_spec e_buf_summary = ends(handler_id::show_buffers_summary);
const end_spec e_buf_details = ends(handler_id::show_buffers_details);
const end_spec e_registry = ends(handler_id::show_registry);
const end_spec e_low_wm = ends(handler_id::low_wm_set);
// The command has no arguments, so the negation alone tells the handler to switch the limit off.
const end_spec e_qlimit = ends(handler_id::qlimit_set, both_forms);
const end_spec e_collect = ends(handler_id::collect_func);
const end_spec e_sap = ends(handler_id::show_sap);
const end_spec e_watermark = ends(handler_id::watermark_func);
const end_spec e_timer = ends(handler_id::timer_func);
const end_spec e_leak_age = ends(handler_id::buf_leak_age_change);
const end_spec e_drop = ends(handler_id::buf_drop_msg);
const end_spec e_debug = ends(handler_id::debug, both_forms);
const end_spec e_show_debug = ends(handler_id::show_debug);
// One handler has two ends because the forms need different words: loading a script needs its
// name, while stopping the tool takes none.
const end_spec e_filter_file = ends(handler_id::dbg_fil_handler);
const end_spec e_filter_stop = ends(handler_id::dbg_fil_handler, no_form);
const end_spec e_trx = ends(handler_id::dbg_trx_id_handler);
// The bare command closes in both forms; once an option has been typed, the table's end is e_trx,
// which allows the plain form only. "no kiv filter transaction" is complete, "no kiv filter
// transaction opcode 5" is not.
const end_spec e_trx_bare = ends(handler_id::dbg_trx_id_handler, both_forms);
const end_spec e_send_failure = ends(handler_id::send_failure_handler);
// The same split as for the transaction filter: "no" is accepted while no option has been typed.
const end_spec e_send_failure_bare = ends(handler_id::send_failure_handler, both_forms);
const end_spec e_set_qlimit = ends(handler_id::set_qlimit, both_forms);
// This end belongs to the tables reached once a limit has been given, where "no" would contradict
// the number.
const end_spec e_set_qlimit_plain = ends(handler_id::set_qlimit);
const end_spec e_kping = ends(handler_id::run_kping);
const end_spec e_kping_server = ends(handler_id::run_kping_server);
const end_spec e_print_buffer = ends(handler_id::print_buffer);

// ---- tables, declared first so that rows can point anywhere ------------------------------
extern const table t_root, t_exit, t_help, t_terminal, t_terminal_length, t_terminal_end;
extern const table t_show_history, t_settings, t_show_version;
extern const table t_dir, t_dir_end, t_show_file, t_show_file_end, t_delete, t_delete_end;
extern const table t_show, t_system, t_internal, t_show_kiv, t_show_node, t_show_node_cmds;
extern const table t_memory, t_memory_buddy, t_buffers, t_buf_summary, t_buf_details, t_buf_dump;
extern const table t_trace, t_show_debug, t_registry, t_app, t_app_end, t_collect_show;
extern const table t_timer_show, t_filters_show;
extern const table t_state, t_state_opts, t_state_end, t_basket, t_basket_end, t_history;
extern const table t_sync, t_gsync, t_standby, t_active, t_sync_mode, t_seqno;
extern const table t_saps, t_saps_end, t_opcodes, t_wm_show, t_wm_show_sap, t_wm_show_end;
extern const table t_sap_number, t_sap_first, t_sap_items, t_sap_more, t_sap_queue;
extern const table t_kiv, t_kiv_node, t_low_wm, t_low_wm_end, t_qlimit, t_collect, t_collect_more;
extern const table t_wm, t_wm_switch, t_wm_end, t_wm_sap, t_wm_params, t_wm_more;
extern const table t_timer, t_timer_more, t_buffer, t_leak_first, t_leak_second, t_leak_end;
extern const table t_drop, t_filter, t_filter_file, t_filter_opts, t_trx, t_trx_rows, t_trx_opts;
extern const table t_fault, t_send_failure, t_sf_rows, t_sf_more, t_sf_error, t_fault_qlimit;
extern const table t_fault_qlimit_limited;
extern const table t_debug, t_debug_cats, t_debug_pid, t_debug_more;
extern const table t_kping, t_kping_node, t_kping_opts, t_kping_opt_rows;
extern const table t_kps, t_kps_bind, t_kps_bind_more, t_kps_unbind, t_kps_unbind_more;
extern const table t_kps_plain, t_kps_option, t_kps_value, t_kps_bit;
extern const table t_kps_option_end, t_kps_end;
extern const table t_sim, t_sim_end, t_sim_clock, t_sim_load, t_sim_load_lc, t_sim_load_what;
extern const table t_sim_load_size, t_sim_load_opts, t_sim_load_opt_rows, t_sim_load_every;

// ---- top level ---------------------------------------------------------------------------
const row r_root[] = {
    fixed("show", "Show the state of the KIV service", t_show),
    fixed("kiv", "Set and control the KIV service", t_kiv),
    fixed("debug", "Switch tracing of the KIV service", t_debug),
    fixed("kping", "Test KIV connectivity, control the kping server", t_kping),
    negation(t_root),
    fixed("exit", "Leave kivsh", t_exit),
    fixed("quit", "Leave kivsh", t_exit),
    fixed("help", "How to use kivsh", t_help),
    fixed("terminal", "Settings of this terminal", t_terminal),
    fixed("dir", "List the files of the device's bootflash", t_dir),
    fixed("delete", "Delete a file of the device's bootflash", t_delete),
    fixed("simulate", "Drive the simulated device: its clock, traffic and scenarios", t_sim),
};
// The root has no end, so no command closes here, not even after a lone "no", which leads back to
// this table.
const table t_root{"root", r_root};
const table t_exit{"exit", {}, &e_exit};
const table t_help{"help", {}, &e_help};
const row r_terminal[] = {fixed("length", "Lines of a page of output", t_terminal_length)};
const table t_terminal{"terminal", r_terminal};
// The accepted values are 0 and 2 to 512. The token exists only to carry the number to kivsh's own
// action.
const row r_terminal_length[] = {with_lone(
    num("Lines of a page, until kivsh exits", KIV_TOK_HOST_TERMINAL_LENGTH, 2, 512, t_terminal_end),
    0, "No paging")};
const table t_terminal_length{"terminal length", r_terminal_length};
const table t_terminal_end{"terminal length end", {}, &e_terminal_length};
const table t_show_history{"show history", {}, &e_show_history};
const table t_show_version{"show version", {}, &e_show_version};

// The device's bootflash. The file's name never reaches a handler.
const row r_dir[] = {text("bootflash:", "The device's bootflash", KIV_TOK_FILTER_FILE,
                          bootflash_root, t_dir_end, bootflash_root_word)};
// The end is here as well as in t_dir_end, so "dir" and "dir bootflash:" both close and run the
// same action.
const table t_dir{"dir", r_dir, &e_dir};
const table t_dir_end{"dir bootflash", {}, &e_dir};
// The file must be given with its bootflash: prefix, while "kiv filter file" takes a bare name;
// the two use different checks and word sources but the same token id.
const row r_show_file[] = {text("bootflash:NAME", "A file of the device's bootflash",
                                KIV_TOK_FILTER_FILE, bootflash_target, t_show_file_end,
                                bootflash_targets)};
const table t_show_file{"show file", r_show_file};
const table t_show_file_end{"show file name", {}, &e_show_file};
const row r_delete[] = {text("bootflash:NAME", "A file of the device's bootflash",
                             KIV_TOK_FILTER_FILE, bootflash_target, t_delete_end,
                             bootflash_targets)};
// There is no end before the name, so a bare "delete" cannot run.
const table t_delete{"delete", r_delete};
const table t_delete_end{"delete name", {}, &e_delete};

// ---- show system internal kiv ... ---------------------------------------------------------
const row r_show[] = {
    fixed("system", "System information", t_system),
    fixed("history", "The commands typed in this session", t_show_history),
    fixed("running-config", "Every setting, written as the commands that set it", t_settings),
    fixed("file", "A file of the device's bootflash", t_show_file),
    fixed("version", "Versions of kivsh and of the libraries that it loaded", t_show_version),
};
const table t_show{"show", r_show};
const row r_system[] = {fixed("internal", "Internal information", t_internal)};
const table t_system{"system", r_system};
const row r_internal[] = {fixed("kiv", "The KIV message transport service", t_show_kiv)};
const table t_internal{"internal", r_internal};

const row r_show_kiv[] = {
    node_key(key("sup", "On the supervisor", KIV_TOK_SUP, t_show_node), node_sup),
    node_key(key("lc", "On the line card", KIV_TOK_LC, t_show_node), node_lc),
    fixed("memory", "Memory statistics", t_memory),
    fixed("buffers", "Buffers of the service", t_buffers),
    fixed("trace", "The trace setting file", t_trace),
    fixed("debug", "Which trace categories are on", t_show_debug),
    fixed("registry", "The registry, listed by kshow", t_registry),
    fixed("application", "Opcodes of one application", t_app),
    fixed("collect", "The collection settings", t_collect_show),
    fixed("timer", "The timer defaults", t_timer_show),
    key("filters", "What the filter tool has loaded", KIV_TOK_FILTERS_SHOW, t_filters_show),
    key("sap", "Detail report of one SAP", KIV_TOK_HOST_ANY_NODE, t_sap_number),
    fixed("watermark", "Watermark monitoring switch, or one SAP's parameters", t_wm_show),
    fixed("settings", "Every setting, written as the commands that set it", t_settings),
};
// The commands in t_show_node_cmds are offered here and again after "sup" or "lc", so "kiv state"
// and "kiv sup state" share one definition. The rows listed directly in r_show_kiv, such as memory
// and buffers, cannot follow a node keyword.
const table t_show_kiv{"show kiv", r_show_kiv, nullptr, &t_show_node_cmds};

// After sup or lc the watermark display shows only that node's monitoring switch: the
// SAP parameters take their node from a node name.
const row r_show_node[] = {
    fixed("sap", "Detail report of one SAP", t_sap_number),
    fixed("watermark", "Watermark monitoring switch of this node", t_wm_show_end),
};
// Its "sap" row is a fixed word, while the one in r_show_kiv emits a token, so the number lands in
// the same place either way: "sup sap 7" gives KIV_TOK_SUP and then SAP 7, "sap 7" gives
// KIV_TOK_HOST_ANY_NODE and then SAP 7.
const table t_show_node{"show kiv node", r_show_node, nullptr, &t_show_node_cmds};
// Both "show running-config" and "show system internal kiv settings" lead here.
const table t_settings{"settings", {}, &e_show_settings};

const row r_show_node_cmds[] = {
    fixed("state", "Current state or state history", t_state),
    fixed("basket", "Synchronisation basket", t_basket),
    fixed("history", "State history", t_history),
    fixed("sync", "Synchronisation state and statistics", t_sync),
    fixed("saps", "SAPs of a node, listed by kshow", t_saps),
    fixed("opcodes", "The opcode registry", t_opcodes),
};
const table t_show_node_cmds{"show kiv node commands", r_show_node_cmds};

const row r_memory[] = {fixed("buddy", "Buddy memory", t_memory_buddy)};
// The table may close and may also go on: "memory" runs one handler, "memory buddy" another, so no
// token is needed to tell them apart.
const table t_memory{"memory", r_memory, &e_memory};
const table t_memory_buddy{"memory buddy", {}, &e_memory_buddy};

const row r_buffers[] = {
    fixed("summary", "Buffer summary", t_buf_summary),
    fixed("details", "Buffers listed by kshow", t_buf_details),
    fixed("dump", "Print one buffer of the shared pool", t_buf_dump),
};
const table t_buffers{"buffers", r_buffers, &e_buffers};
const table t_buf_summary{"buffers summary", {}, &e_buf_summary};
// The listing takes one selection: an application, else a SAP, else a node.
constexpr uint64_t g_buf_selection = group(0);
// The detail and owner options have groups of their own, so both may join a selection: "details
// sap 7 detail owner" is accepted, while "details sap 7 application 3" claims the selection twice
// and is not.
constexpr uint64_t g_buf_detail = group(1);
constexpr uint64_t g_buf_owner = group(2);
const row r_buf_details[] = {
    key_node(KIV_TOK_BUFFERS_NODE, t_buf_details, g_buf_selection),
    once(key_num("sap", "Buffers of one SAP", KIV_TOK_SAP, "SAP number", sap_min, sap_max,
                 t_buf_details),
         g_buf_selection),
    once(key_num("application", "Buffers of one application", KIV_TOK_BUFFERS_APP,
                 "Application number", 1, app_max, t_buf_details),
         g_buf_selection),
    once(key("detail", "Detailed listing (kshow -d)", KIV_TOK_BUFFERS_DETAIL, t_buf_details),
         g_buf_detail),
    once(key("owner", "With owners (kshow -o)", KIV_TOK_BUFFERS_OWNER, t_buf_details), g_buf_owner),
    once(key("all", "Every buffer (the listing without a selection)", KIV_TOK_BUFFERS_ALL,
             t_buf_details),
         g_buf_selection),
};
// The rows lead back to this table, so the options come in any order, and the end lets the command
// close after each of them or with none.
const table t_buf_details{"buffers details", r_buf_details, &e_buf_details};
const row r_buf_dump[] = {
    key_num("offset", "Offset of the buffer in the pool", KIV_TOK_DUMP_OFFSET, "Byte offset", 0,
            u32_max, t_buf_dump),
    key_num("length", "Bytes to print (0 or none: 64)", KIV_TOK_DUMP_LENGTH, "Length in bytes", 0,
            u32_max, t_buf_dump),
};
// The rows claim no group, and both lead back here. The command also closes with neither option,
// in which case the handler gets no tokens.
const table t_buf_dump{"buffers dump", r_buf_dump, &e_print_buffer};

const table t_trace{"trace", {}, &e_trace};
const table t_show_debug{"show debug", {}, &e_show_debug};
const table t_registry{"registry", {}, &e_registry};
const row r_app[] = {num("Application number", KIV_TOK_APP_NUMBER, 1, app_max, t_app_end)};
const table t_app{"application", r_app};
const table t_app_end{"application number", {}, &e_app};
// The words of this path are all fixed, so collect_func is called without tokens. The setting
// command "kiv collect" reaches the same handler with tokens, at least one in its plain form.
const table t_collect_show{"show collect", {}, &e_collect};
// As with the collection settings, the shared handler receives an empty token list from this
// display.
const table t_timer_show{"show timer", {}, &e_timer};
// The filter display goes through the transaction handler; the token KIV_TOK_FILTERS_SHOW is what
// sets it apart from a bare "kiv filter transaction".
const table t_filters_show{"show filters", {}, &e_trx};

const row r_state[] = {
    key("current", "Current state", KIV_TOK_STATE_CURRENT, t_state_opts),
    key("history", "State history", KIV_TOK_STATE_HISTORY, t_state_opts),
};
// Without an end, "state" alone is incomplete: "current" or "history" has to follow. This
// "history" is a token for show_state, while the command "history" beside "state" calls a handler
// of its own.
const table t_state{"state", r_state};
const row r_state_opts[] = {key_node(KIV_TOK_NODE_NAME, t_state_end)};
// The node name is optional and comes last: it leads to a table without rows, so nothing can
// follow it.
const table t_state_opts{"state options", r_state_opts, &e_state};
const table t_state_end{"state end", {}, &e_state};

const row r_basket[] = {
    key("content", "Basket content", KIV_TOK_BASKET_CONTENT, t_basket_end),
    key("stats", "Basket statistics", KIV_TOK_BASKET_STATS, t_basket_end),
};
const table t_basket{"basket", r_basket};
const table t_basket_end{"basket end", {}, &e_basket};
const table t_history{"history", {}, &e_history};

// The choice is made by the table reached and not by a token: each word is fixed and leads to a
// table with its own handler.
const row r_sync[] = {
    fixed("gsync-state", "Global synchronisation state", t_gsync),
    fixed("standby", "Standby synchronisation statistics", t_standby),
    fixed("active", "Active synchronisation statistics", t_active),
    fixed("mode", "Synchronisation mode", t_sync_mode),
    fixed("sequence-numbers", "Synchronisation sequence numbers", t_seqno),
};
const table t_sync{"sync", r_sync};
const table t_gsync{"sync gsync-state", {}, &e_gsync};
const table t_standby{"sync standby", {}, &e_standby};
const table t_active{"sync active", {}, &e_active};
const table t_sync_mode{"sync mode", {}, &e_sync_mode};
const table t_seqno{"sync sequence-numbers", {}, &e_seqno};

const row r_saps[] = {key_node(KIV_TOK_NODE_NAME, t_saps_end)};
const table t_saps{"saps", r_saps, &e_saps};
const table t_saps_end{"saps end", {}, &e_saps};

// One registry kind: the last would win.
constexpr uint64_t g_registry_kind = group(0);
const row r_opcodes[] = {
    key_node(KIV_TOK_NODE_NAME, t_opcodes),
    once(key("all", "Registry kind 16", KIV_TOK_OPCODES_ALL, t_opcodes), g_registry_kind),
    once(key("local", "Registry kind 1", KIV_TOK_OPCODES_LOCAL, t_opcodes), g_registry_kind),
    once(key("remote", "Registry kind 2", KIV_TOK_OPCODES_REMOTE, t_opcodes), g_registry_kind),
};
// The node and the kind may come in either order, as the rows lead back here. They claim different
// groups, so one of each fits into a command, and a second kind is refused.
const table t_opcodes{"opcodes", r_opcodes, &e_opcodes};

const row r_wm_show[] = {
    key_num("sap", "Watermark parameters of one SAP", KIV_TOK_SAP, "SAP number", sap_min, sap_max,
            t_wm_show_sap),
    key("parameters", "Watermark parameters without a SAP (SAP -1)", KIV_TOK_SETTINGS_SHOW,
        t_wm_show_sap),
};
// Bare "watermark" closes here and shows the monitoring switch; "sap" or "parameters" asks for the
// parameters instead and may be followed by a node name.
const table t_wm_show{"show watermark", r_wm_show, &e_watermark};
const row r_wm_show_sap[] = {key_node(KIV_TOK_NODE_NAME, t_wm_show_end)};
const table t_wm_show_sap{"show watermark sap", r_wm_show_sap, &e_watermark};
const table t_wm_show_end{"show watermark end", {}, &e_watermark};

// show system internal kiv [sup|lc] sap <n> [node NAME] ITEM...
// The SAP number must be the second token: "sup" or "lc" fill the first place, and
// without them the "sap" word does (token 200).
const row r_sap_number[] = {num("SAP number", KIV_TOK_SAP, sap_min, sap_max, t_sap_first)};
const table t_sap_number{"sap number", r_sap_number};
const row r_sap_first[] = {key_node(KIV_TOK_NODE_NAME, t_sap_first)};
// There is no end, so naming a SAP is not enough: at least one item from t_sap_items must follow.
// The node row leads back here, and its claim on g_node keeps a second name out.
const table t_sap_first{"sap node", r_sap_first, nullptr, &t_sap_items};
const row r_sap_items[] = {
    key("kind", "Kind of the SAP", KIV_TOK_SAP_KIND, t_sap_more),
    key("counters", "Message and byte counters, queue limits", KIV_TOK_SAP_COUNTERS, t_sap_more),
    key("queues", "Queue table with the most recent peaks", KIV_TOK_SAP_QUEUES, t_sap_more),
    key("rebind-count", "Rebind count", KIV_TOK_SAP_REBIND_COUNT, t_sap_more),
    key("pid", "Process id of the SAP", KIV_TOK_SAP_PID, t_sap_more),
    key("description", "Description of the SAP", KIV_TOK_SAP_DESCRIPTION, t_sap_more),
    key("uuid", "UUID of the SAP", KIV_TOK_SAP_UUID, t_sap_more),
    fixed("queue", "One queue listed by kshow", t_sap_queue),
    key("raw", "The SAP listed by kshow -r 0", KIV_TOK_SAP_RAW, t_sap_more),
};
const table t_sap_items{"sap items", r_sap_items};
const row r_sap_more[] = {key_node(KIV_TOK_NODE_NAME, t_sap_more)};
// The items claim no group, so several can be asked for in one command. The node name may come
// here too, if it was not given before the items; the claim holds for the whole command.
const table t_sap_more{"sap more", r_sap_more, &e_sap, &t_sap_items};
const row r_sap_queue[] = {
    key("recv_q", "Receive queue", KIV_TOK_SAP_RECV_Q, t_sap_more),
    key("log_q", "Log queue", KIV_TOK_SAP_LOG_Q, t_sap_more),
    key("pers_q", "Persistent queue", KIV_TOK_SAP_PERS_Q, t_sap_more),
    key("nper_q", "Non-persistent queue", KIV_TOK_SAP_NPER_Q, t_sap_more),
};
// "queue" emits nothing and this table has no end, so the name of a queue must follow. That name
// is the token, and the command then returns to t_sap_more for further items.
const table t_sap_queue{"sap queue", r_sap_queue};

// ---- kiv ... -------------------------------------------------------------------------------
const row r_kiv[] = {
    node_key(key("sup", "On the supervisor", KIV_TOK_SUP, t_kiv_node), node_sup),
    node_key(key("lc", "On the line card", KIV_TOK_LC, t_kiv_node), node_lc),
    fixed("low-watermark", "Set the low watermark", t_low_wm),
    fixed("qlimit", "Switch the queue limit on (no: off)", t_qlimit),
    fixed("collect", "Set the collection settings (no: all to their defaults)", t_collect),
    fixed("watermark", "Watermark monitoring (no: a SAP's parameters to their defaults)", t_wm),
    fixed("timer", "Set the timer defaults (no: back to the service's defaults)", t_timer),
    fixed("buffer", "Buffer leak-age and drop controls", t_buffer),
    fixed("filter", "Load or stop filter scripts", t_filter),
    fixed("fault", "Inject faults through filter scripts", t_fault),
};
const table t_kiv{"kiv", r_kiv};
const row r_kiv_node[] = {fixed("watermark", "Watermark monitoring", t_wm_switch)};
// After a node keyword the one command left is the watermark switch; the settings of a SAP take
// their node from a node name instead.
const table t_kiv_node{"kiv node", r_kiv_node};

const row r_low_wm[] = {num("Low watermark of the service's queues, percent (0 to 100)",
                            KIV_TOK_HOST_LOW_WM, 0, 100, t_low_wm_end)};
// The number is required, since the end comes in the next table, and that end allows the plain
// form only.
const table t_low_wm{"low-watermark", r_low_wm};
const table t_low_wm_end{"low-watermark end", {}, &e_low_wm};
const table t_qlimit{"qlimit", {}, &e_qlimit};

// Each setting once; "default" sets all five and "show" forgets those before it.
constexpr uint64_t g_collect_sys = group(0);
constexpr uint64_t g_collect_sap = group(1);
constexpr uint64_t g_collect_interval = group(2);
constexpr uint64_t g_collect_top = group(3);
// "enable" and "disable" share this group, so one command cannot ask for both.
constexpr uint64_t g_collect_switch = group(4);
constexpr uint64_t g_collect_default = group(5);
constexpr uint64_t g_collect_show = group(6);
// The union is 0x1f, groups 0 to 4. "default" and "show" both pass it as the groups that they
// override, so a new setting needs its bit here, or its value could be typed before one of them
// and be lost.
constexpr uint64_t g_collect_values =
    g_collect_sys | g_collect_sap | g_collect_interval | g_collect_top | g_collect_switch;
const row r_collect[] = {
    once(key_num("threshold-sys", "Collect when the whole system's queues pass this",
                 KIV_TOK_COLLECT_THRESHOLD_SYS, "Percent (0: keep the setting)", 0, 100,
                 t_collect_more),
         g_collect_sys),
    once(key_num("threshold-sap", "Collect when one SAP's queues pass this",
                 KIV_TOK_COLLECT_THRESHOLD_SAP, "Percent (0: keep the setting)", 0, 100,
                 t_collect_more),
         g_collect_sap),
    once(key_num("interval", "Interval between collections", KIV_TOK_COLLECT_INTERVAL,
                 "Seconds (0: keep the setting)", 0, 86400, t_collect_more),
         g_collect_interval),
    once(key_num("top-sap-count", "How many of the busiest SAPs are collected",
                 KIV_TOK_COLLECT_TOP_SAP_COUNT, "SAP count (0: keep the setting)", 0, 1000,
                 t_collect_more),
         g_collect_top),
    once(key("enable", "Switch collection on", KIV_TOK_COLLECT_ENABLE, t_collect_more),
         g_collect_switch),
    once(key("disable", "Switch collection off", KIV_TOK_COLLECT_DISABLE, t_collect_more),
         g_collect_switch),
    once(key("default", "All five settings to their defaults; settings after it still count",
             KIV_TOK_COLLECT_DEFAULT, t_collect_more),
         g_collect_default, g_collect_values),
    once(key("show", "Show the settings; only settings typed after it are written",
             KIV_TOK_SETTINGS_SHOW, t_collect_more),
         g_collect_show, g_collect_values | g_collect_default),
};
// This end allows the "no" form only, so "no kiv collect" is complete while a bare "kiv collect"
// is not: a plain command needs at least one row, which leads to t_collect_more.
const table t_collect{"collect", r_collect, &e_collect_to_default};
// Offering t_collect brings in its rows but not its end. The plain-only end here makes "no kiv
// collect interval 5" incomplete, so the "no" form cannot carry values.
const table t_collect_more{"collect more", {}, &e_collect, &t_collect};

const row r_wm[] = {
    key_num("sap", "Watermark parameters of one SAP", KIV_TOK_SAP, "SAP number", sap_min, sap_max,
            t_wm_sap),
};
// "enable" and "disable" are offered beside "sap" through the other table, which is also what "kiv
// sup" and "kiv lc" lead to, so the switch is defined once.
const table t_wm{"watermark", r_wm, nullptr, &t_wm_switch};
const row r_wm_switch[] = {
    key("enable", "Switch watermark monitoring on", KIV_TOK_WM_ENABLE, t_wm_end),
    key("disable", "Switch watermark monitoring off", KIV_TOK_WM_DISABLE, t_wm_end),
};
const table t_wm_switch{"watermark switch", r_wm_switch};
// Nothing may follow the switch, so it cannot be combined with the parameters of a SAP.
const table t_wm_end{"watermark end", {}, &e_watermark};
const row r_wm_sap[] = {key_node(KIV_TOK_NODE_NAME, t_wm_sap)};
// "no" and a SAP: the SAP's parameters back to their defaults.
const table t_wm_sap{"watermark sap", r_wm_sap, &e_wm_to_default, &t_wm_params};
// Each parameter once; "default" sets all three, so it comes before any of them.
constexpr uint64_t g_wm_threshold = group(0);
constexpr uint64_t g_wm_interval = group(1);
constexpr uint64_t g_wm_peaks = group(2);
// The group of its own keeps "default" from being typed twice. Parameters may follow it, so
// "default threshold 90" starts from the defaults and then changes one of them.
constexpr uint64_t g_wm_default = group(3);
const row r_wm_params[] = {
    once(key_num("threshold", "Threshold of the queued bytes", KIV_TOK_WM_THRESHOLD,
                 "Percent of the queue limit", 1, 100, t_wm_more),
         g_wm_threshold),
    once(key_num("interval", "Interval between watermark checks", KIV_TOK_WM_INTERVAL, "Seconds", 1,
                 86400, t_wm_more),
         g_wm_interval),
    once(key_num("max-peaks", "How many recent peaks are kept", KIV_TOK_WM_MAX_PEAKS, "Peak count",
                 0, 50, t_wm_more),
         g_wm_peaks),
    once(key("default", "Threshold 80, interval 60, max peak count 5", KIV_TOK_WM_DEFAULT,
             t_wm_more),
         g_wm_default, g_wm_threshold | g_wm_interval | g_wm_peaks),
};
const table t_wm_params{"watermark parameters", r_wm_params};
const row r_wm_more[] = {key_node(KIV_TOK_NODE_NAME, t_wm_more)};
// The node name is accepted among the parameters as well as before them; g_node makes sure that it
// is given once in all.
const table t_wm_more{"watermark more", r_wm_more, &e_watermark, &t_wm_params};

// Each setting once; "show" forgets those before it.
constexpr uint64_t g_timer_timeout = group(0);
constexpr uint64_t g_timer_max = group(1);
constexpr uint64_t g_timer_flag = group(2);
// "show" claims this group and passes the other three as overridden, so a command that sets values
// and then shows the defaults would not lose those values silently.
constexpr uint64_t g_timer_show = group(3);
const row r_timer[] = {
    once(key_num("timeout", "Default timeout of a timer", KIV_TOK_TIMER_TIMEOUT, "Seconds", 1, 3600,
                 t_timer_more),
         g_timer_timeout),
    once(key_num("max-timer", "Longest timer that may be asked for", KIV_TOK_TIMER_MAX_TIMER,
                 "Seconds", 1, 86400, t_timer_more),
         g_timer_max),
    once(key("flag", "Set the flag word of the timer request", KIV_TOK_TIMER_FLAG, t_timer_more),
         g_timer_flag),
    once(key("show", "Show the defaults; only settings typed after it are set", KIV_TOK_TIMER_SHOW,
             t_timer_more),
         g_timer_show, g_timer_timeout | g_timer_max | g_timer_flag),
};
// The same arrangement as for the collection settings: the bare command closes with "no" only, and
// a plain one needs a row first.
const table t_timer{"timer", r_timer, &e_timer_to_default};
const table t_timer_more{"timer more", {}, &e_timer, &t_timer};

const row r_buffer[] = {
    fixed("leak-age", "Change the buffer leak-age threshold", t_leak_first),
    fixed("drop", "Drop special buffers of a SAP", t_drop),
};
const table t_buffer{"buffer", r_buffer};
const row r_leak_first[] = {num("Age from which a buffer counts as leaked, seconds (1 to 86400)",
                                KIV_TOK_HOST_LEAK_FIRST, 1, 86400, t_leak_second)};
// The two leak-age numbers have no keywords and are told apart by their order. Neither of the
// first two tables has an end, so both numbers must be given.
const table t_leak_first{"leak-age", r_leak_first};
// The interval cannot be left out, so -1 stands for keeping it: "kiv buffer leak-age 600 -1"
// changes the age alone. The lone value lets -1 in without accepting other numbers below 100.
const row r_leak_second[] = {with_lone(num("Interval between leak scans, milliseconds",
                                           KIV_TOK_HOST_LEAK_SECOND, 100, 3600000, t_leak_end),
                                       -1, "Keep the interval between leak scans")};
// The lone value -1 reaches the handler as an ordinary number in the second token.
const table t_leak_second{"leak-age first", r_leak_second};
const table t_leak_end{"leak-age end", {}, &e_leak_age};

// The SAP and the two numbers may each come once. The class words claim no group, so several
// classes can be selected in one command.
constexpr uint64_t g_drop_sap = group(0);
constexpr uint64_t g_drop_first = group(1);
constexpr uint64_t g_drop_second = group(2);
const row r_drop[] = {
    once(key_num("sap", "SAP whose buffers to drop", KIV_TOK_SAP, "SAP number", sap_min, sap_max,
                 t_drop),
         g_drop_sap),
    key_node(KIV_TOK_NODE_NAME, t_drop),
    key("class-1", "Select special buffers 0x1000", KIV_TOK_DROP_CLASS_1, t_drop),
    key("class-2", "Select special buffers 0x2000", KIV_TOK_DROP_CLASS_2, t_drop),
    key("class-3", "Select special buffers 0x4000", KIV_TOK_DROP_CLASS_3, t_drop),
    key("class-4", "Select special buffers 0x8000", KIV_TOK_DROP_CLASS_4, t_drop),
    once(key_num("first", "Drop buffers older than this, and select 0x0018", KIV_TOK_DROP_FIRST,
                 "Seconds", 0, i32_max, t_drop),
         g_drop_first),
    once(key_num("second", "Drop at most this many buffers (0: all)", KIV_TOK_DROP_SECOND,
                 "Buffer count", 0, i32_max, t_drop),
         g_drop_second),
};
// The command may close before any option, so the handler must cope with a call that names no SAP
// and no class.
const table t_drop{"buffer drop", r_drop, &e_drop};

const row r_filter[] = {
    fixed("file", "Load a filter script from /bootflash (no: stop the tool)", t_filter_file),
    fixed("transaction", "Transaction tracing filter (no: stop the tool)", t_trx),
};
const table t_filter{"filter", r_filter};
const row r_filter_file[] = {text("FILE", "Script file name in /bootflash", KIV_TOK_FILTER_FILE,
                                  printable_word, t_filter_opts, bootflash_names)};
// The end here takes the "no" form, and the one after the name takes the plain form. So "no kiv
// filter file" stops the tool, a bare "kiv filter file" is incomplete, and "no" with a file name
// cannot close.
const table t_filter_file{"filter file", r_filter_file, &e_filter_stop};
constexpr uint64_t g_filter_memory = group(0);
// The opcode and the memory class meet in r_trx_rows, so they need different numbers. The memory
// group itself is shared with r_filter_opts, whose rows belong to another command.
constexpr uint64_t g_trx_opcode = group(1);
const row r_filter_opts[] = {
    key("relay", "Relay the filter (tool option Y)", KIV_TOK_FILTER_RELAY, t_filter_opts),
    once(key_num("memory", "Memory size class of the filter tool", KIV_TOK_FILTER_MEMORY,
                 "Size class", 0, 3, t_filter_opts),
         g_filter_memory),
    key("verbose", "The tool's last option 1", KIV_TOK_VERBOSE, t_filter_opts),
};
// All options lead back here and are optional: the file name alone is a complete command.
const table t_filter_opts{"filter file options", r_filter_opts, &e_filter_file};
const row r_trx_rows[] = {
    once(key_num("opcode", "Start a transaction trace for this opcode", KIV_TOK_TRX_OPCODE,
                 "Opcode number", 0, i32_max, t_trx_opts),
         g_trx_opcode),
    once(key_num("memory", "Memory size class of the filter tool", KIV_TOK_FILTER_MEMORY,
                 "Size class", 0, 3, t_trx_opts),
         g_filter_memory),
    key("verbose", "The tool's last option 1", KIV_TOK_VERBOSE, t_trx_opts),
};
// The rows stand in a table of their own so that t_trx and t_trx_opts can offer the same options
// while closing with different ends.
const table t_trx_rows{"transaction rows", r_trx_rows};
const table t_trx{"transaction", {}, &e_trx_bare, &t_trx_rows};
const table t_trx_opts{"transaction options", {}, &e_trx, &t_trx_rows};

const row r_fault[] = {
    fixed("send-failure", "Fail every n-th send (no: flush the filters)", t_send_failure),
    fixed("qlimit", "Change a SAP's queue limit once (no: limit 0)", t_fault_qlimit),
};
const table t_fault{"fault", r_fault};
// One action: an error, or a kernel variable to set instead; each match once. A match
// of 0 would test nothing, so the numbers start at 1.
constexpr uint64_t g_sf_action = group(0);
constexpr uint64_t g_sf_every = group(1);
constexpr uint64_t g_sf_source = group(2);
constexpr uint64_t g_sf_dest = group(3);
constexpr uint64_t g_sf_opcode = group(4);
const row r_sf_rows[] = {
    key("remote-post", "Hook the remote post instead of the send", KIV_TOK_FAULT_REMOTE_POST,
        t_sf_more),
    fixed("error", "Error to fail with", t_sf_error),
    once(key_num("every", "Act on every n-th event", KIV_TOK_FAULT_EVERY,
                 "Events (0: every 10000th)", 0, i32_max, t_sf_more),
         g_sf_every),
    once(key_num("source-sap", "Match the source SAP", KIV_TOK_FAULT_SOURCE_SAP, "SAP number",
                 sap_min, sap_max, t_sf_more),
         g_sf_source),
    once(key_num("dest-sap", "Match the destination SAP", KIV_TOK_FAULT_DEST_SAP, "SAP number",
                 sap_min, sap_max, t_sf_more),
         g_sf_dest),
    once(key_num("opcode", "Match the opcode", KIV_TOK_FAULT_OPCODE, "Opcode", 1, i32_max,
                 t_sf_more),
         g_sf_opcode),
    once(key_num("kernel-variable", "Set this kernel variable instead of failing",
                 KIV_TOK_FAULT_KERNEL_VARIABLE, "Variable number", 1, i32_max, t_sf_more),
         g_sf_action),
    key("verbose", "Print the script before loading it", KIV_TOK_VERBOSE, t_sf_more),
};
// These rows are offered by both t_send_failure and t_sf_more: the first closes the bare command
// in either form, the second a command with options in the plain form.
const table t_sf_rows{"send-failure rows", r_sf_rows};
const table t_send_failure{"send-failure", {}, &e_send_failure_bare, &t_sf_rows};
const table t_sf_more{"send-failure more", {}, &e_send_failure, &t_sf_rows};
// The claim is made by the name of the error and not by the word "error" before it. Since
// t_sf_error has no end, "error" cannot stay without a name.
const row r_sf_error[] = {
    once(key("ebusy", "EBUSY", KIV_TOK_FAULT_EBUSY, t_sf_more), g_sf_action),
    once(key("epipe", "EPIPE", KIV_TOK_FAULT_EPIPE, t_sf_more), g_sf_action),
    once(key("enomem", "ENOMEM", KIV_TOK_FAULT_ENOMEM, t_sf_more), g_sf_action),
};
const table t_sf_error{"send-failure error", r_sf_error};
// The "no" form loads limit 0, so a limit belongs to the plain form only.
constexpr uint64_t g_fq_sap = group(0);
constexpr uint64_t g_fq_limit = group(1);
// Both lists of the queue-limit fault take this row from here, so its bounds, help and group are
// the same before and after a limit has been typed.
constexpr row fq_limit(const table &next) {
    return once(key_num("limit", "New queue limit of the SAP", KIV_TOK_FAULT_QLIMIT,
                        "Messages (none given: 15)", 0, i32_max, next),
                g_fq_limit);
}
const row r_fault_qlimit[] = {
    key_node(KIV_TOK_NODE_NAME, t_fault_qlimit),
    once(key_num("sap", "SAP whose limit changes", KIV_TOK_SAP, "SAP number", sap_min, sap_max,
                 t_fault_qlimit),
         g_fq_sap),
    fq_limit(t_fault_qlimit_limited),
    key("verbose", "Print the script before loading it", KIV_TOK_VERBOSE, t_fault_qlimit),
};
// Whether a limit was given is remembered by the table that the command is in. "no kiv fault
// qlimit sap 7" stays here, where both forms may close; adding "limit 5" moves it to the other
// table, whose end refuses "no".
const table t_fault_qlimit{"fault qlimit", r_fault_qlimit, &e_set_qlimit};
// These rows repeat those of r_fault_qlimit but lead back to the limited table. A row that
// returned to t_fault_qlimit would forget the limit and let "no" close again, so a change to one
// list has to be made in the other with its own target.
const row r_fault_qlimit_limited[] = {
    key_node(KIV_TOK_NODE_NAME, t_fault_qlimit_limited),
    once(key_num("sap", "SAP whose limit changes", KIV_TOK_SAP, "SAP number", sap_min, sap_max,
                 t_fault_qlimit_limited),
         g_fq_sap),
    fq_limit(t_fault_qlimit_limited),
    key("verbose", "Print the script before loading it", KIV_TOK_VERBOSE, t_fault_qlimit_limited),
};
const table t_fault_qlimit_limited{"fault qlimit with a limit", r_fault_qlimit_limited,
                                   &e_set_qlimit_plain};

// ---- debug kiv ... -----------------------------------------------------------------------
const row r_debug[] = {fixed("kiv", "Trace categories of the KIV service", t_debug_cats)};
const table t_debug{"debug", r_debug};
// Categories claim no group and lead on to t_debug_more, which offers them again, so one command
// can switch several: "debug kiv send recv". The system-call row is the exception, with a group of
// its own.
const row r_debug_cats[] = {
    key("all", "Every category, and the trace collector", KIV_TOK_DEBUG_ALL, t_debug_more),
    key("error", "Errors", KIV_TOK_DEBUG_ERROR, t_debug_more),
    key("init", "Initialisation", KIV_TOK_DEBUG_INIT, t_debug_more),
    key("registry", "The registry", KIV_TOK_DEBUG_REGISTRY, t_debug_more),
    key("procfs", "The statistics tree", KIV_TOK_DEBUG_PROCFS, t_debug_more),
    key("send", "Sends", KIV_TOK_DEBUG_SEND, t_debug_more),
    key("recv", "Receives", KIV_TOK_DEBUG_RECV, t_debug_more),
    // The process id is read from the first place, so one process a command.
    once(key("syscall", "System calls of one process", KIV_TOK_DEBUG_SYSCALL, t_debug_pid),
         group(0)),
    key("basket", "Baskets", KIV_TOK_DEBUG_BASKET, t_debug_more),
    key("sync", "Synchronisation", KIV_TOK_DEBUG_SYNC, t_debug_more),
    key("buffer-leak", "Buffer leak detection", KIV_TOK_DEBUG_BUFFER_LEAK, t_debug_more),
    key("buffer-limit", "Buffer limit detection", KIV_TOK_DEBUG_BUFFER_LIMIT, t_debug_more),
    key("buffer-policy", "Buffer policy (on: 0, no: 1)", KIV_TOK_DEBUG_BUFFER_POLICY, t_debug_more),
};
const table t_debug_cats{"debug kiv", r_debug_cats};
// Process ids stay below the kernel's pid_max, whose largest value is 4194304.
constexpr int64_t pid_highest = 4194303;
// The last argument marks the number as a front token. "debug kiv error syscall 42" is typed as
// error, syscall, 42 and reaches the handler as 42, error, syscall, so the number is in the first
// place wherever "syscall" stands.
const row r_debug_pid[] = {
    num("Process id (no form with 0: stop all system-call tracing)", KIV_TOK_HOST_PID, 0,
        pid_highest, t_debug_more, true),
};
// There is no end, so "syscall" must be followed by a process id, in the "no" form too.
const table t_debug_pid{"debug syscall", r_debug_pid};
// The end takes both forms, so "no" switches off the same list of categories that the plain form
// switches on. At least one category is needed, as t_debug_cats itself has no end.
const table t_debug_more{"debug more", {}, &e_debug, &t_debug_cats};

// ---- kping ... ---------------------------------------------------------------------------
// The destination and the options may come in any order. The slot number after "sup" or
// "lc" must be the second token: both go first in the context.
constexpr uint64_t g_kping_destination = group(0);
constexpr uint64_t g_kping_source_sap = group(1);
constexpr uint64_t g_kping_size = group(2); // one size or a list of sizes
constexpr uint64_t g_kping_dest_sap = group(3);
constexpr uint64_t g_kping_priority = group(4);
constexpr uint64_t g_kping_count = group(5);
constexpr uint64_t g_kping_pace = group(6); // an interval, or no pause at all
constexpr uint64_t g_kping_message = group(7);
constexpr uint64_t g_kping_fill = group(8);
constexpr uint64_t g_kping_timeout = group(9);
constexpr uint64_t g_kping_qos = group(10);
constexpr uint64_t g_kping_send_options = group(11);
constexpr uint64_t g_kping_tag = group(12);
constexpr uint64_t g_kping_unreliable = group(13);
constexpr uint64_t g_kping_verbose = group(14);

const row r_kping[] = {fixed("server", "Control the kping server", t_kps)};
// A bare "kping" closes here and leaves the destination to the handler. "server" is offered in
// this place alone: once an option has been typed, t_kping_opts offers the options without it.
const table t_kping{"kping", r_kping, &e_kping, &t_kping_opt_rows};
// The largest slot number keeps the address within 32 bits: 16777215 * 256 + 255 is 4294967295.
// The number is marked as a front token like the "sup" or "lc" before it, so "count 5 sup 3"
// reaches the handler as sup, 3, count 5.
const row r_kping_node[] = {num("Slot number of the node (address: slot * 256 + kind)",
                                KIV_TOK_HOST_KPING_NODE, 0, 16777215, t_kping_opts, true)};
const table t_kping_node{"kping node", r_kping_node};
// The rows return to t_kping_opts, "sup" and "lc" by way of their number, so the order is free
// while the groups stop repetitions. The "node" row does not use key_node: it also takes names
// such as lc-2, which node_names does not list, so its text is checked for printable characters
// only and it claims the destination and not g_node.
const row r_kping_opt_rows[] = {
    once(key("broadcast", "To every node (address 0xffffffff)", KIV_TOK_KPING_BROADCAST,
             t_kping_opts),
         g_kping_destination),
    once(placed_first(key("sup", "To supervisor number N", KIV_TOK_KPING_SUP, t_kping_node)),
         g_kping_destination),
    once(placed_first(key("lc", "To line card number N", KIV_TOK_KPING_LC, t_kping_node)),
         g_kping_destination),
    once(key_num("address", "To a node address", KIV_TOK_KPING_ADDRESS, "Node address", 1, u32_max,
                 t_kping_opts),
         g_kping_destination),
    once(key_text("node", "To a node by name (-N)", KIV_TOK_KPING_NODE_NAME, "NAME",
                  "Node name: sup, lc, sup-N or lc-N", t_kping_opts),
         g_kping_destination),
    once(key_num("source-sap", "SAP to send from (-B)", KIV_TOK_KPING_BURST, "SAP number", sap_min,
                 sap_max, t_kping_opts),
         g_kping_source_sap),
    once(key_num("dest-sap", "SAP to send to (-z)", KIV_TOK_KPING_SLEEP,
                 "SAP number (none given: 63, the kping server)", sap_min, sap_max, t_kping_opts),
         g_kping_dest_sap),
    once(key_num("size", "Payload size (-s)", KIV_TOK_KPING_SIZE, "Bytes", 0, 65000, t_kping_opts),
         g_kping_size),
    once(key_text("sizes", "Payload sizes to cycle through (-S)", KIV_TOK_KPING_SOURCE, "SIZES",
                  "Sizes in bytes separated by commas, each 0 to 65000", t_kping_opts, size_list),
         g_kping_size),
    once(key_num("priority", "Priority of the requests (-p)", KIV_TOK_KPING_PRIORITY, "Priority", 0,
                 7, t_kping_opts),
         g_kping_priority),
    once(key_num("count", "Requests to send (-c)", KIV_TOK_KPING_COUNT, "Count (0: until Ctrl-C)",
                 0, i32_max, t_kping_opts),
         g_kping_count),
    once(key_num("interval", "Pause between requests (-i)", KIV_TOK_KPING_INTERVAL, "Milliseconds",
                 0, 3600000, t_kping_opts),
         g_kping_pace),
    once(key("flood", "No pause between requests (-f)", KIV_TOK_KPING_FLOOD, t_kping_opts),
         g_kping_pace),
    once(key_text("message", "Text at the start of every payload (-m)", KIV_TOK_KPING_MESSAGE,
                  "TEXT", "Message text", t_kping_opts),
         g_kping_message),
    once(key_text("fill", "Payload fill (-M)", KIV_TOK_KPING_MATCH, "FILL", "zero, inc or random",
                  t_kping_opts, payload_fill, payload_fills),
         g_kping_fill),
    once(key_num("timeout", "How long to wait for each reply (-o)", KIV_TOK_KPING_OPCODE,
                 "Milliseconds", 0, u32_max, t_kping_opts),
         g_kping_timeout),
    once(key_num("qos", "Quality-of-service class mask (-Q)", KIV_TOK_KPING_QOS, "Mask", 0, u32_max,
                 t_kping_opts),
         g_kping_qos),
    once(key_num("send-options", "Option bits of every send (-O)", KIV_TOK_KPING_OPTIONS, "Bits", 0,
                 u32_max, t_kping_opts),
         g_kping_send_options),
    once(key_text("tag", "Tag printed on every reply line (-F)", KIV_TOK_KPING_FILE, "TAG",
                  "Tag text", t_kping_opts),
         g_kping_tag),
    once(key("unreliable", "Send without retransmission (-u)", KIV_TOK_KPING_UNICAST, t_kping_opts),
         g_kping_unreliable),
    once(
        key("verbose", "Print every request as it is sent (-D)", KIV_TOK_KPING_DEBUG, t_kping_opts),
        g_kping_verbose),
};
const table t_kping_opt_rows{"kping options", r_kping_opt_rows};
// It has no rows of its own and adds an end to the shared options, so a command may close after
// each complete option.
const table t_kping_opts{"kping more", {}, &e_kping, &t_kping_opt_rows};

// Each word emits the token that names the action, because the server commands all call one
// handler. It is also the first token typed, and none of the words after it is marked to go in
// front.
const row r_kps[] = {
    key("bind", "Bind SAPs", KIV_TOK_KPS_BIND, t_kps_bind),
    key("unbind", "Unbind SAPs", KIV_TOK_KPS_UNBIND, t_kps_unbind),
    key("gsync", "Run a gsync", KIV_TOK_KPS_GSYNC, t_kps_plain),
    key("option", "Set one option of a SAP", KIV_TOK_KPS_OPTION, t_kps_option),
    key("show", "List the server's SAPs", KIV_TOK_KPS_SHOW, t_kps_plain),
};
const table t_kps{"kping server", r_kps};
// The list travels as text in a single token and is checked here before the handler sees it. The
// refusal function is passed as well, so that a repeated SAP can be named instead of being
// reported as a malformed list.
const row r_kps_bind[] = {text("SAPS", "SAP numbers from 1 to 65534, separated by commas",
                               KIV_TOK_KPS_SAPS, sap_list, t_kps_bind_more, sap_list_refusal)};
const table t_kps_bind{"kping server bind", r_kps_bind};
// A SAP is fast or persistent (persistent would win); one server address.
constexpr uint64_t g_kps_kind = group(0);
constexpr uint64_t g_kps_address = group(1);
constexpr uint64_t g_kps_bind_flag = group(2);
const row r_kps_bind_more[] = {
    once(key("fast", "Fast SAPs", KIV_TOK_KPS_FAST, t_kps_bind_more), g_kps_kind),
    once(key("persistent", "Persistent SAPs", KIV_TOK_KPS_PERSISTENT, t_kps_bind_more), g_kps_kind),
    once(key("bind-flag", "Set the bind flag", KIV_TOK_KPS_BIND_FLAG, t_kps_bind_more),
         g_kps_bind_flag),
    once(key_num("address", "Node address of the server", KIV_TOK_KPS_ADDRESS, "Node address", 0,
                 u32_max, t_kps_bind_more),
         g_kps_address),
};
// The options are optional and lead back here, so "kping server bind 70,71" is already complete.
const table t_kps_bind_more{"kping server bind options", r_kps_bind_more, &e_kping_server};
const row r_kps_unbind[] = {text("SAPS", "SAP numbers from 1 to 65534, separated by commas",
                                 KIV_TOK_KPS_SAPS, sap_list, t_kps_unbind_more, sap_list_refusal)};
const table t_kps_unbind{"kping server unbind", r_kps_unbind};
// Unbinding knows "persistent" and "address" only; "fast" and "bind-flag" are accepted when
// binding.
const row r_kps_unbind_more[] = {
    once(key("persistent", "Persistent SAPs", KIV_TOK_KPS_PERSISTENT, t_kps_unbind_more),
         g_kps_kind),
    once(key_num("address", "Node address of the server", KIV_TOK_KPS_ADDRESS, "Node address", 0,
                 u32_max, t_kps_unbind_more),
         g_kps_address),
};
const table t_kps_unbind_more{"kping server unbind options", r_kps_unbind_more, &e_kping_server};
// These rows serve "gsync", "show" and the end of "option". The address leads to t_kps_end, which
// has no rows, so it can be given once without needing a group.
const row r_kps_plain[] = {
    key_num("address", "Node address of the server", KIV_TOK_KPS_ADDRESS, "Node address", 0,
            u32_max, t_kps_end),
};
const table t_kps_plain{"kping server plain", r_kps_plain, &e_kping_server};
const table t_kps_end{"kping server end", {}, &e_kping_server};
// The SAP is sent as text under the same id as the lists of bind and unbind, with one_sap limiting
// it to a single number.
const row r_kps_option[] = {
    text("SAP", "SAP number from 1 to 65534", KIV_TOK_KPS_SAPS, one_sap, t_kps_value)};
const table t_kps_option{"kping server option", r_kps_option};
// The parts of "option" have a fixed order and all are required, as the tables up to the bit have
// no end: "kping server option 70 value 1 fast" is the shortest form.
const row r_kps_value[] = {
    key_num("value", "Value of the option", KIV_TOK_KPS_OPTION_VALUE, "Value", 0, u32_max,
            t_kps_bit),
};
const table t_kps_value{"kping server option value", r_kps_value};
// Each word leads out of this table, so a command sets one option bit. The value typed before it
// is a token of its own, and the handler puts the two together.
const row r_kps_bit[] = {
    key("promiscuous", "Option bit 0x2", KIV_TOK_KPS_BIT_PROMISCUOUS, t_kps_option_end),
    key("persistent", "Option bit 0x1", KIV_TOK_KPS_BIT_PERSISTENT, t_kps_option_end),
    key("bit-0x10", "Option bit 0x10", KIV_TOK_KPS_BIT_0X10, t_kps_option_end),
    key("fast", "Option bit 0x1000", KIV_TOK_KPS_BIT_FAST, t_kps_option_end),
    key("bit-0x2000", "Option bit 0x2000", KIV_TOK_KPS_BIT_0X2000, t_kps_option_end),
    key("bit-0x4000", "Option bit 0x4000", KIV_TOK_KPS_BIT_0X4000, t_kps_option_end),
    key("bit-0x8000", "Option bit 0x8000", KIV_TOK_KPS_BIT_0X8000, t_kps_option_end),
};
const table t_kps_bit{"kping server option bit", r_kps_bit};
// It has the same rows as t_kps_plain, so the server's address may follow the option bit.
const table t_kps_option_end{"kping server option end", r_kps_plain, &e_kping_server};

// ---- output filters ------------------------------------------------------------------------
constexpr filter_word filters[] = {
    {"include", "Lines that match a regular expression", filter_kind::include, "LINE",
     "Regular expression"},
    {"exclude", "Lines that do not match a regular expression", filter_kind::exclude, "LINE",
     "Regular expression"},
    {"begin", "Lines from the first that matches a regular expression", filter_kind::begin, "LINE",
     "Regular expression"},
    {"count", "Count the lines", filter_kind::count, nullptr, nullptr},
    {"redirect", "Write the output to a file instead of the screen", filter_kind::redirect, "FILE",
     "File to write, made afresh"},
    {"append", "Add the output to the end of a file instead of the screen", filter_kind::append,
     "FILE", "File to add to"},
    {"tee", "Write the output to a file and to the screen", filter_kind::tee, "FILE",
     "File to write, made afresh"},
    {"no-more", "Do not stop at --More-- after each page", filter_kind::no_more, nullptr, nullptr},
    {"repeat", "Run the command again and again, until Ctrl-C", filter_kind::repeat, "<1-86400>",
     "Seconds between runs, then optionally how many runs"},
    {"head", "The first lines only", filter_kind::head, "<1-1000000>", "How many lines"},
    {"last", "The last lines only", filter_kind::last, "<1-100000>", "How many lines"},
};

} // namespace

// The length test comes first because std::equal reads as many characters of the keyword as were
// typed. Letter case is ignored, so "SH" shortens "show". An empty word shortens every keyword.
bool shortens(std::string_view typed, std::string_view keyword) {
    return typed.size() <= keyword.size() &&
           std::equal(typed.begin(), typed.end(), keyword.begin(),
                      [](char a, char b) { return fold_case(a) == fold_case(b); });
}

// "lc" must be tested first, since node_name accepts it as well and it would come out as node_sup.
// "sup" and "sup-0" to "sup-15" all mean the supervisor; a name outside the list, such as "lc-2",
// gives 0.
uint8_t node_of_name(const std::string &name) {
    if (name == "lc") {
        return node_lc;
    }
    return node_name(name) ? node_sup : 0;
}

// A prefix of the same length is the whole word, so this is equality without regard to letter
// case.
bool same_word(std::string_view typed, std::string_view keyword) {
    return typed.size() == keyword.size() && shortens(typed, keyword);
}

namespace {

// ---- simulate ... (kivsh's own, on the simulated device) ----------------------------------
const end_spec e_simulate = own(builtin::simulate);
// The ids begin with tok_sim_ and are not those of the library: the end has no library handler, so
// these tokens stay inside kivsh.
const row r_sim[] = {
    fixed("clock", "The device's clock", t_sim_clock),
    fixed("load", "Traffic that a SAP receives", t_sim_load),
    key_text("scenario", "Set up a ready-made situation", tok_sim_scenario, "NAME",
             "congestion, leaking-app or flaky-card", t_sim_end, scenario_name, scenario_names),
    key("reset-counters", "Count the SAPs' messages from now on", tok_sim_reset_counters,
        t_sim_end),
    key("status", "The clock, the seed and the loads", tok_sim_status, t_sim_end),
};
const table t_sim{"simulate", r_sim};
const table t_sim_end{"simulate end", {}, &e_simulate};
// Each row leads to t_sim_end, so a command makes one change to the clock.
const row r_sim_clock[] = {
    key("freeze", "Stop the device's time", tok_sim_clock_freeze, t_sim_end),
    key("run", "Let the device's time run with the real time", tok_sim_clock_run, t_sim_end),
    key_num("advance", "Move the device's time forward", tok_sim_clock_advance, "Seconds", 0,
            316224000, t_sim_end),
};
const table t_sim_clock{"simulate clock", r_sim_clock};
// Both ways give the SAP in the same token; the line card adds one token before it. They meet in
// t_sim_load_what, so the rest of the command is the same for both nodes.
const row r_sim_load[] = {
    key("lc", "A SAP of the line card", tok_sim_load_lc, t_sim_load_lc),
    key_num("sap", "A SAP of the supervisor", tok_sim_load_sap, "SAP number", 1, 65534,
            t_sim_load_what),
};
const table t_sim_load{"simulate load", r_sim_load};
const row r_sim_load_lc[] = {key_num("sap", "A SAP of the line card", tok_sim_load_sap,
                                     "SAP number", 1, 65534, t_sim_load_what)};
const table t_sim_load_lc{"simulate load lc", r_sim_load_lc};
// A rate has to be followed by a message size, since the next table has no end, while "stop"
// closes at once and takes no options. A rate of 0 is accepted and is a different command from
// "stop".
const row r_sim_load_what[] = {
    key_num("rate", "Messages a second sent to the SAP", tok_sim_rate, "Messages a second", 0,
            1000000, t_sim_load_size),
    key("stop", "End the load; what waits drains", tok_sim_stop, t_sim_end),
};
const table t_sim_load_what{"simulate load sap", r_sim_load_what};
// The size is required and comes right after the rate; the options become available after it.
const row r_sim_load_size[] = {
    key_num("size", "Bytes a message", tok_sim_size, "Bytes", 1, 65000, t_sim_load_opts)};
const table t_sim_load_size{"simulate load rate", r_sim_load_size};
// A burst leads to t_sim_load_every, which has no end, so it must be completed by "every" before
// the command can close or take another option. "simulate load sap 70 rate 500 size 100 burst 5
// every 60 for 600" passes through these tables and returns to t_sim_load_opts twice.
const row r_sim_load_opt_rows[] = {
    once(key_num("drain", "Messages a second that the receiver takes (default 100)", tok_sim_drain,
                 "Messages a second", 0, 1000000, t_sim_load_opts),
         group(0)),
    once(key_num("burst", "Send at the rate in bursts of this many seconds", tok_sim_burst,
                 "Seconds", 1, 3600, t_sim_load_every),
         group(1)),
    once(key_num("for", "End the load after this many seconds", tok_sim_for, "Seconds", 1, 31536000,
                 t_sim_load_opts),
         group(2)),
};
const table t_sim_load_opt_rows{"simulate load options", r_sim_load_opt_rows};
// The end is here, so drain, burst and duration can all be left out.
const table t_sim_load_opts{"simulate load more", {}, &e_simulate, &t_sim_load_opt_rows};
// It claims no group, as it can only be reached through "burst", which is accepted once.
const row r_sim_load_every[] = {key_num("every", "Seconds from one burst to the next",
                                        tok_sim_every, "Seconds", 1, 86400, t_sim_load_opts)};
const table t_sim_load_every{"simulate load burst", r_sim_load_every};

} // namespace

// A reference to the static table itself is returned, so callers may keep it, or pointers into it,
// as long as the program runs.
const table &command_root() {
    return t_root;
}

const grammar &command_grammar() {
    // The object is built at the first call and not at program start, and later calls return the
    // same one. The language guarantees that concurrent first calls construct it once.
    static const grammar shipped(t_root);
    return shipped;
}
// The span refers to the static array and copies nothing, so it stays valid for the whole run.
std::span<const filter_word> filter_words() {
    return filters;
}

// More than one result means that the word is ambiguous: "re" names both "redirect" and "repeat",
// while "l" names "last" alone. An empty result means that no filter is meant. The pointers lead
// into the static array, so they outlive the call.
std::vector<const filter_word *> filter_words_named(const std::string &typed, bool quoted) {
    std::vector<const filter_word *> named;
    // Quotes make a word plain text, so a quoted "count" is not taken as a filter.
    if (quoted) {
        return named;
    }
    for (const filter_word &f : filters) {
        // A word typed in full is returned alone, dropping whatever was collected before it. This
        // keeps a filter reachable even if its name is also the beginning of a longer one.
        if (same_word(typed, f.word)) {
            return {&f};
        }
        // Matches are collected in the order of the array. A new filter word can therefore make a
        // short form ambiguous that was unique before.
        if (shortens(typed, f.word)) {
            named.push_back(&f);
        }
    }
    return named;
}

} // namespace kivsh
