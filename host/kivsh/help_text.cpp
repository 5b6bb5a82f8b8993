// SPDX-License-Identifier: Apache-2.0
#include "kivsh/help_text.h"

#include "kivsh/grammar.h"
#include "kivsh/version.h"

namespace kivsh {
namespace {

// Writes kivsh's two help texts from shared pieces, so that both describe the same commands and
// filters. options_help lays the option table out in two columns, then adds the command families,
// the filters and the exit statuses; session_help leaves the options out and adds the keys of the
// prompt instead. The filters come from filter_words(), so a filter added to the grammar shows up
// without an edit here, while the families are typed by hand.
constexpr option_doc options[] = {
    {"-c COMMAND", "run a command line and exit; several run in order, as a\n"
                   "script runs its lines"},
    {"--stop-on-error", "end a script or a -c run at its first failing or refused\n"
                        "line, with exit status 1"},
    {"--explain", "print the handler and the tokens that a command produces,\n"
                  "instead of calling it; no file is opened"},
    {"--call HANDLER", "call an exported handler with literal tokens: ID (no value),\n"
                       "ID=TEXT or ID#NUMBER; --no sets the negation"},
    {"--yes, -y", "do not ask [confirm] before a command that asks"},
    {"--lib PATH", "load this libcli-kiv.so instead of kivsh's own,\n" KIVSH_LIBRARY_DIR
                   "/libcli-kiv.so.1 beside the kivsh program"},
    {"--root DIR", "run on the device root DIR (a fresh simulated device is made\n"
                   "there when DIR does not exist; a folder that exists must hold a\n"
                   "device); default: KIV_SYSROOT, else the simulated device in\n"
                   "$XDG_STATE_HOME/kivsh/device (~/.local/state/kivsh/device)"},
    {"--reset", "make the simulated device afresh (the default one, or that of\n"
                "--root); at a terminal it asks [confirm] first"},
    {"--saps N, --apps N", "the size of a device that is made: SAPs on every view\n"
                           "(1 to 65534) and applications (1 to 4000); with --reset, or\n"
                           "with --root and a new folder"},
    {"--handle N", "lend the client-library handle N to the handlers"},
    {"--bind-mode N", "set the context's bind mode (1: handlers may not bind)"},
    {"--help, --version", ""},
};

// One more than the widest usage with its indent: "  --saps N, --apps N" takes 20 characters. A
// longer usage would still get one space after it, but its first text line would stand to the
// right of the lines below.
constexpr std::size_t option_column = 21;

// The final newline is needed: both callers append filter_list() directly after this text.
const char families[] =
    "Command families: show system internal kiv ... (state, history, memory, buffers,\n"
    "basket, sync, trace, debug, saps, sap, registry, opcodes, application, collect,\n"
    "timer, watermark, filters, settings); kiv ... (low-watermark, qlimit, collect,\n"
    "watermark, timer, buffer, filter, fault); debug kiv ...; kping ...; kping server\n"
    "...; show history; show running-config (the settings); terminal length N;\n"
    "dir bootflash:, show file bootflash:NAME, delete bootflash:NAME (| redirect\n"
    "bootflash:NAME saves into it).\n"
    "\"no\" in front undoes or returns a setting to its default; \"?\" lists what may\n"
    "come next; keywords may be shortened and typed in any case.\n";

// "| include LINE, | count, ..." from the filter words of the grammar.
std::string filter_list() {
    std::string out = "Output filters, chainable:";
    std::size_t column = out.size();
    bool first = true;
    for (const filter_word &f : filter_words()) {
        std::string item = std::string(first ? " " : ", ") + "| " + f.word;
        // These kinds get fixed argument text whatever their arg_name holds; any other kind shows
        // its arg_name, or the bare word when that is null.
        if (f.kind == filter_kind::repeat) {
            item += " SECONDS [COUNT]";
        } else if (f.kind == filter_kind::head || f.kind == filter_kind::last) {
            item += " N";
        } else if (f.kind == filter_kind::include || f.kind == filter_kind::exclude ||
                   f.kind == filter_kind::begin) {
            item += " REGEX";
        } else if (f.arg_name != nullptr) {
            item += std::string(" ") + f.arg_name;
        }
        // At column 70, ", | count" (9 characters) would reach 79, so it wraps: the comma stays
        // behind on the old line and the new one starts with "  | count", which leaves column at
        // 9.
        if (column + item.size() > 78) {
            out += first ? "" : ",";
            out += "\n ";
            // Drops the comma just written to the old line; a first item has none to drop. Either
            // way the item keeps its leading space, which makes the indent two.
            item = item.substr(first ? 0 : 1);
            column = 1;
        }
        out += item;
        column += item.size();
        first = false;
    }
    return out + ".\n";
}

} // namespace

// The view refers to the static table, so it stays valid for the whole run.
std::span<const option_doc> option_docs() {
    return options;
}

std::string options_help() {
    std::string out = "usage: kivsh [OPTION]... [-c COMMAND]...\n"
                      "       kivsh [OPTION]... --call HANDLER [--no] [TOKEN]...\n"
                      "The CLI host of libcli-kiv: an interactive shell for the KIV service's "
                      "commands.\n\n";
    for (const option_doc &o : options) {
        std::string usage = std::string("  ") + o.usage;
        std::string text = o.text;
        std::size_t start = 0;
        bool first = true;
        // The body must run once even for an empty text, or "--help, --version" would not be
        // listed.
        do {
            std::size_t end = text.find('\n', start);
            std::string piece = text.substr(start, end == std::string::npos ? end : end - start);
            std::string lead = first ? usage : "";
            // Pads the usage to the text column: "  -c COMMAND" grows from 12 to 21 characters. On
            // later lines lead is empty and becomes 21 spaces.
            lead.resize(std::max(lead.size() + 1, option_column), ' ');
            // An empty piece prints the usage alone, so a text must not contain a blank line or
            // end in a newline: the usage would appear again.
            out += piece.empty() ? usage + "\n" : lead + piece + "\n";
            first = false;
            // After the last piece, start goes one past the size to end the loop; stopping at the
            // size itself would still pass the test.
            start = end == std::string::npos ? text.size() + 1 : end + 1;
        } while (start <= text.size());
    }
    out += "\nWithout -c, commands are read from standard input, one a line (# starts a\n"
           "comment), or typed at the prompt when standard input is a terminal.\n\n";
    out += families;
    out += filter_list();
    out += "\nExit status: 0 when every command succeeded, 1 when a command failed, a line\n"
           "was refused or output could not be written, 2 for a usage or start-up error,\n"
           "130 when Ctrl-C stopped a script or a -c run.\n"
           "See kivsh(1) for what each handler's status means.\n";
    return out;
}

std::string session_help() {
    std::string out = "Type a command, or \"?\" anywhere to list what may come next.\n"
                      "TAB completes a word; words may be shortened while they stay unique.\n";
    out += families;
    out += filter_list();
    // Describes what question_mark_is_text decides for the line editor; the two have to change
    // together.
    out += "\"?\" is a character of the line inside quotes and in the pattern of include,\n"
           "exclude or begin once the pattern has begun; in -c lines and scripts it always\n"
           "is.\n";
    // Ctrl-C and Ctrl-Z at the prompt are bound in line_editor.cpp, so a changed binding needs a
    // change here.
    out += "Output longer than the screen stops at --More--: space shows the next page,\n"
           "enter the next line, q the prompt again.\n"
           "Ctrl-C stops a running program, Ctrl-Z clears the line; \"exit\" or Ctrl-D\n"
           "leaves.\n";
    return out;
}

} // namespace kivsh
