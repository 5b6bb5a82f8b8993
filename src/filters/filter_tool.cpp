// SPDX-License-Identifier: Apache-2.0
// The filter tool driver: load an operator's script from /bootflash, write and load the
// transaction-trace script, show or stop the tool.
#include "filters/script_file.h"
#include "frame/bounded_text.h"
#include "frame/export.h"
#include "frame/parse_context.h"
#include "frame/sysroot.h"
#include "frame/token_table.h"
#include "platform/runner.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kiv::filters {
namespace {

using namespace kiv::frame;

// Two handlers drive hookctl: one starts an operator's file from /bootflash, the other generates a
// trace script under /tmp and starts that. Both check the root, then negation, which stops the
// tool, and only then scan tokens into a tool_options. The scan hands back a verdict, and the
// handler turns it into an error line, a show command or a start. The operator's file name is
// checked and then passed as an argument of its own, while the generated script has a fixed path
// and goes through a tool line.
struct tool_options {
    const char *file_name = nullptr;
    bool yes = false;
    bool has_opcode = false;
    int32_t opcode = 0;
    int32_t mem_size = 0;
    bool last_option = false;
};

// Tells the handler why the scan ended; go_on also means that the tokens simply ran out.
enum class verdict { go_on, bad_mem_size, show };

enum class tool_token { file_name, yes, opcode, show, mem_size, last_option };

// Has no row for `show`, which is why the handler using this table tests only for a bad memory
// size.
constexpr token_row<tool_token> file_rules[] = {
    {KIV_TOK_FILTER_FILE, tool_token::file_name},
    {KIV_TOK_FILTER_RELAY, tool_token::yes},
    {KIV_TOK_FILTER_MEMORY, tool_token::mem_size},
    {KIV_TOK_VERBOSE, tool_token::last_option},
};
static_assert(ids_unique(file_rules));

constexpr token_row<tool_token> trx_rules[] = {
    {KIV_TOK_TRX_OPCODE, tool_token::opcode},
    {KIV_TOK_FILTERS_SHOW, tool_token::show},
    {KIV_TOK_FILTER_MEMORY, tool_token::mem_size},
    {KIV_TOK_VERBOSE, tool_token::last_option},
};
static_assert(ids_unique(trx_rules));

verdict take_tool_token(tool_token what, const cli_token *tok, tool_options &o) {
    switch (what) {
    case tool_token::file_name:
        // A token without text leaves this null, and the handler then answers as if no file name
        // had been given.
        o.file_name = token_text(tok);
        return verdict::go_on;
    case tool_token::yes:
        o.yes = true;
        return verdict::go_on;
    case tool_token::opcode:
        // The flag is set only when a number was read, so opcode 0 can be told apart from no
        // opcode.
        if (token_number(tok, o.opcode)) {
            o.has_opcode = true;
        }
        return verdict::go_on;
    case tool_token::show:
        // Ends the scan at once: tokens after it are not read, but a bad memory size before it has
        // already won.
        return verdict::show;
    case tool_token::mem_size:
        // A missing number is refused just like one out of range: 3 passes, 4 and -1 do not. With
        // no such token at all the size stays 0.
        if (!token_number(tok, o.mem_size) || o.mem_size < 0 || o.mem_size > 3) {
            return verdict::bad_mem_size;
        }
        return verdict::go_on;
    case tool_token::last_option:
        o.last_option = true;
        return verdict::go_on;
    }
    return verdict::go_on;
}

// Takes the tokens in order; the first verdict other than go_on ends the scan.
template <std::size_t N>
verdict scan(const token_row<tool_token> (&rules)[N], const cli_cmd_ctx *ctx, tool_options &o) {
    // Written by the lambda through its reference capture, so the verdict that stopped the scan
    // outlives it.
    verdict last = verdict::go_on;
    scan_tokens(ctx, rules, [&](tool_token what, const cli_token *tok, int) {
        last = take_tool_token(what, tok, o);
        return last == verdict::go_on ? scan_step::next : scan_step::stop;
    });
    return last;
}

constexpr char mem_size_line[] = "Invalid mem size. Valid sizes are [0|1|2|3]";
constexpr char no_file_name_line[] = "A filter file name is needed";
constexpr char bootflash_dir[] = "/bootflash/";
constexpr char trx_script_path[] = "/tmp/trx_id_fil";
constexpr char trx_open_failure_line[] = "can't open transaction id filter file /tmp/trx_id_fil";

// A format string with one %d for the opcode, unlike the print sections below, which are added as
// plain text.
constexpr char trx_start_section[] =
    "[start_trx] { if (send.opcode == %d ) { start_trx (kivbuf, sap_desc); } }";
constexpr char trx_print_sections[] =
    "[after_kiv_send] { if (TRUE) { print_tx_trx (kivbuf, sap_desc); } } "
    "[after_kiv_recv] { if (TRUE) { print_rx_trx (kivbuf, sap_desc); } } ";
// The - 1 leaves out the terminating null. Any edit that changes the length of the sections stops
// the build until this number is changed too.
static_assert(sizeof trx_print_sections - 1 == 136);

// The start line of an operator's script; the same format is printed when it is refused.
#define KIV_START_LINE "%s start %s%s %c %d %d"

// hookctl with one fixed word, through the shell.
int run_hookctl(platform::fixed_text word) {
    return platform::tool_line()
        .add_path(platform::hookctl_program)
        .add_text(" ")
        .add_text(word)
        .run();
}

// The script must be a file of /bootflash itself: no way out of it, no sub-folder.
bool names_bootflash_file(const char *name) {
    // Once '/' is ruled out, "." and ".." are the names left that mean a directory by definition,
    // so they are refused by name.
    return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

int start_operator_script(const tool_options &o) {
    const char yes_no = o.yes ? 'Y' : 'N';
    const int last = o.last_option ? 1 : 0;
    char line[platform::tool_line_size];
    // This line is never run. It is built to test the length and to look for ';', and the start
    // further down passes separate arguments instead.
    bool fitted = format_into(line, KIV_START_LINE, platform::hookctl_program, bootflash_dir,
                              o.file_name, yes_no, o.mem_size, last);
    // The order matters: `line` is searched only when it was formatted whole. A name such as "a;b"
    // or "../x" ends here, and the result is printf's character count.
    if (!fitted || std::strchr(line, ';') != nullptr || !names_bootflash_file(o.file_name)) {
        // Printed from the parts, so that an over-long line is shown whole.
        return std::printf("Bad command " KIV_START_LINE "\n", platform::hookctl_program,
                           bootflash_dir, o.file_name, yes_no, o.mem_size, last);
    }
    char device_script[platform::tool_line_size];
    if (!format_into(device_script, "%s%s", bootflash_dir, o.file_name)) {
        return -1;
    }
    host_path script = host_path_of(device_script);
    // Room for any 32-bit number: "-2147483648" takes 11 characters plus the null.
    char mem_size[12];
    if (!script.ok || !format_into(mem_size, "%d", o.mem_size)) {
        return -1;
    }
    // Started directly: the file name stays one argument whatever it holds.
    const char *args[] = {"start", script.text, o.yes ? "Y" : "N", mem_size,
                          o.last_option ? "1" : "0"};
    return platform::run_direct(platform::hookctl_program, args, sizeof args / sizeof args[0]);
}

int write_and_start_trx_script(const tool_options &o) {
    // The longest opcode takes 11 characters where %d took 2, so the text grows by at most 9; the
    // 16 extra cover that.
    script_text<sizeof trx_start_section + sizeof trx_print_sections + 16> script;
    // Without an opcode the script has no start section, only the two print sections.
    if (o.has_opcode) {
        script.append(trx_start_section, o.opcode);
    }
    script.append("%s", trx_print_sections);
    if (!script.fitted() || !write_script(trx_script_path, script.view())) {
        return std::puts(trx_open_failure_line);
    }
    // The fixed N stands where an operator's script has its Y or N; the memory size and last
    // option follow in the same order.
    return platform::tool_line()
        .add_path(platform::hookctl_program)
        .add_text(" start ")
        .add_path(trx_script_path)
        .add(" N %d %d", o.mem_size, o.last_option ? 1 : 0)
        .run();
}

} // namespace
} // namespace kiv::filters

using namespace kiv::filters;

KIV_EXPORT int kiv_dbg_fil_handler(cli_cmd_ctx *ctx) {
    if (!kiv::frame::root_usable()) {
        return 1;
    }
    if (kiv::frame::negated(ctx)) {
        return run_hookctl("stop");
    }
    tool_options options;
    // The size is judged before the file name, so a command with both mistakes reports only the
    // size.
    if (scan(file_rules, ctx, options) == verdict::bad_mem_size) {
        return std::puts(mem_size_line);
    }
    if (options.file_name == nullptr) {
        std::puts(no_file_name_line);
        return 1;
    }
    return start_operator_script(options);
}

KIV_EXPORT int kiv_dbg_trx_id_handler(cli_cmd_ctx *ctx) {
    if (!kiv::frame::root_usable()) {
        return 1;
    }
    if (kiv::frame::negated(ctx)) {
        return run_hookctl("stop");
    }
    tool_options options;
    // Only go_on leaves the switch; the other verdicts return before a script is written.
    switch (scan(trx_rules, ctx, options)) {
    case verdict::bad_mem_size:
        return std::puts(mem_size_line);
    case verdict::show:
        return run_hookctl("show");
    case verdict::go_on:
        break;
    }
    return write_and_start_trx_script(options);
}
