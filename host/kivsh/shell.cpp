// SPDX-License-Identifier: Apache-2.0
#include "kivsh/shell.h"

#include "kivsh/bootflash.h"
#include "kivsh/help_text.h"
#include "kivsh/messages.h"
#include "kivsh/output_check.h"
#include "kivsh/output_filter.h"

#include "kivsh/settings_view.h"
#include "kivsh/simulate.h"
#include "kivsh/version_report.h"

#include <kiv/tokens.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace kivsh {
namespace {

// The handlers that write the queue tunables, which the tree shows.
bool writes_queue_tunables(handler_id id) {
    return id == handler_id::low_wm_set || id == handler_id::qlimit_set;
}

// The commands that read or change the simulated device's state: the handlers, the
// settings view and the simulator's own commands.
bool uses_device_state(builtin action) {
    return action == builtin::none || action == builtin::show_settings ||
           action == builtin::simulate;
}

// Runs fn with standard error on /dev/null, for kivsh and the programs that fn starts:
// what they would say of a state already named unusable repeats the line said.
void with_errors_muted(const std::function<void()> &fn) {
    std::fflush(stderr);
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
        if (null >= 0) {
            ::close(null);
        }
        if (saved >= 0) {
            ::close(saved);
        }
        fn(); // not muted: repeated lines, nothing lost
        return;
    }
    ::close(null);
    fn();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
}

// The line as it may be echoed under an error: no control characters reach the terminal.
// A tab, a blank between words, shows as one, so that the caret under it still lines up.
std::string printable(const std::string &line) {
    std::string out = line;
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\t') {
            c = ' ';
        } else if (u < 0x20 || u >= 0x7f) {
            c = '?';
        }
    }
    return out;
}

void report(const line_error &error, const std::string &line, line_mode mode,
            std::size_t line_number, std::size_t prompt_width) {
    std::string text;
    if (mode == line_mode::script) {
        text += "% line " + std::to_string(line_number) + ":\n";
    }
    if (error.caret) {
        std::size_t indent = error.pos;
        if (mode == line_mode::interactive) {
            indent += prompt_width;
        } else {
            text += printable(line) + "\n";
        }
        text += std::string(indent, ' ') + "^\n";
    }
    text += error.message + "\n";
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

std::string format_help(const std::vector<help_entry> &entries) {
    std::size_t width = 0;
    for (const help_entry &e : entries) {
        width = std::max(width, e.word.size());
    }
    std::string out;
    for (const help_entry &e : entries) {
        out += "  " + e.word;
        if (!e.help.empty()) {
            out += std::string(width - e.word.size() + 2, ' ') + e.help;
        }
        out += "\n";
    }
    return out;
}

// What "?" lists after a filter word and the words typed after it.
std::vector<help_entry> filter_argument_help(std::span<const word> typed,
                                             std::optional<line_error> &error) {
    std::vector<const filter_word *> named = filter_words_named(typed[0].text, typed[0].quoted);
    if (named.size() != 1) {
        error = line_error{typed[0].pos, true, message::invalid_input};
        return {};
    }
    const filter_word &f = *named[0];
    const help_entry end_here[] = {{"<cr>", ""}, {"|", "Filter the output"}};
    std::vector<help_entry> entries;
    bool regex = f.kind == filter_kind::include || f.kind == filter_kind::exclude ||
                 f.kind == filter_kind::begin;
    if (f.arg_name != nullptr && (typed.size() == 1 || regex)) {
        entries.push_back({f.arg_name, f.arg_help});
        if (regex) { // the pattern has not begun: once it has, "?" is one of its characters
            entries.back().help += "; \"?\" after its first character is part of it";
        }
    } else if (f.kind == filter_kind::repeat && typed.size() == 2) {
        entries.push_back({"<1-1000000>", "How many runs (none: until Ctrl-C)"});
    }
    if (f.arg_name == nullptr || typed.size() > 1) {
        entries.insert(entries.end(), std::begin(end_here), std::end(end_here));
    }
    return entries;
}

// The help text for a split line that asks for it.
std::string help_for(const grammar &root, const split_line &split, const std::string &line,
                     std::optional<line_error> &error) {
    const std::vector<word> &last = split.filters.empty() ? split.command : split.filters.back();
    std::string partial;
    std::span<const word> before(last);
    if (split.help_partial && !last.empty()) {
        partial = last.back().text;
        before = before.first(before.size() - 1);
    }
    const std::string *prefix = split.help_partial ? &partial : nullptr;
    if (!split.filters.empty()) {
        match_result m = match_words(root, split.command);
        if (m.result != match_result::complete) {
            error = describe_failure(m, split.command, split.pipe_pos.front());
            return "";
        }
        if (before.empty()) {
            return format_help(filter_help(prefix));
        }
        return format_help(filter_argument_help(before, error));
    }
    std::vector<help_entry> entries = help_after(root, before, prefix, error, line.size());
    if (!error && entries.empty()) {
        error = line_error{line.size(), false, message::unrecognized_command};
    }
    return format_help(entries);
}

// While a command runs on the terminal, Ctrl-C is not echoed as "^C": the program that
// it stops ends its own line, and the prompt then starts a line of its own.
class quiet_interrupt_echo {
  public:
    explicit quiet_interrupt_echo(bool input_is_terminal) {
        if (input_is_terminal && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
            active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        }
    }
    quiet_interrupt_echo(const quiet_interrupt_echo &) = delete;
    quiet_interrupt_echo &operator=(const quiet_interrupt_echo &) = delete;
    ~quiet_interrupt_echo() {
        if (active_) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        }
    }

  private:
    termios saved_{};
    bool active_ = false;
};

// The question of a command that asks first, with the SAP and the node that it acts on:
// "Drop the special buffers of the SAP (SAP 5, node sup-2)?".
std::string question_for(const handler_spec &spec, const match_result &m) {
    std::string sap = "0";
    std::string node = "this node";
    for (const matched_token &t : m.tokens) {
        if (t.id == KIV_TOK_SAP && t.kind == emit::number) {
            sap = std::to_string(t.number);
        } else if (t.id == KIV_TOK_NODE_NAME && t.kind == emit::text) {
            node = "node " + printable(t.text);
        }
    }
    std::string question = spec.question;
    if (!question.empty() && question.back() == '?') {
        question.pop_back();
    }
    return question + " (SAP " + sap + ", " + node + ")?";
}

// The lines of a page: the length set with "terminal length", else the terminal's
// height; 0 when the output is not paged.
paging page_setup(std::optional<std::size_t> length) {
    paging pages;
    winsize size{};
    bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0;
    if (sized && size.ws_col > 0) {
        pages.columns = size.ws_col;
    }
    std::size_t lines = length.value_or(sized ? size.ws_row : 24);
    pages.page_lines = lines > 1 ? lines - 1 : 0; // one line for --More--
    return pages;
}

// Whether two descriptors write to one file (or pipe, or terminal): then what each
// writes must reach it in the order written.
bool same_file(int a, int b) {
    struct stat first {};
    struct stat second {};
    return fstat(a, &first) != 0 || fstat(b, &second) != 0 ||
           (first.st_dev == second.st_dev && first.st_ino == second.st_ino);
}

// A handler that can fail without a word leaves the operator one line.
void report_failure(const handler_spec &spec) {
    if (spec.fails_silently) {
        std::fprintf(stderr, "%s\n", message::command_failed);
        std::fflush(stderr);
    }
}

} // namespace

shell::shell(const grammar &commands, const handler_library *library, shell_settings settings)
    : commands_(commands), library_(library), settings_(std::move(settings)),
      input_is_terminal_(isatty(STDIN_FILENO) != 0) {}

shell::~shell() = default;

void shell::run_from_file() {
    if (!steady_run_) {
        steady_run_ = std::make_unique<no_suspend>();
    }
    batched_ = isatty(STDOUT_FILENO) == 0 && !same_file(STDOUT_FILENO, STDERR_FILENO);
    last_write_ = std::time(nullptr);
}

// Batched output still reaches its file within a second or two of its command's end,
// for a reader that follows the file while a long script runs.
bool shell::output_due() {
    if (!batched_) {
        return true;
    }
    const std::time_t now = std::time(nullptr);
    if (now - last_write_ < 1) {
        return false;
    }
    last_write_ = now;
    return true;
}

shell::outcome shell::run_line(const std::string &line, line_mode mode, std::size_t line_number,
                               std::size_t prompt_width) {
    outcome result = run_checked_line(line, mode, line_number, prompt_width);
    if (result == outcome::failed && mode == line_mode::script) {
        std::fflush(stdout);
        std::fprintf(stderr, "%% line %zu: failed: %s\n", line_number, printable(line).c_str());
        std::fflush(stderr);
    }
    switch (check_output(output_due())) {
    case output_fate::lost:
        return outcome::output_lost;
    case output_fate::reader_gone:
        return outcome::reader_gone;
    case output_fate::written:
        break;
    }
    return result;
}

shell::outcome shell::refuse_long_line(line_mode mode, std::size_t line_number) {
    const std::string limit = std::to_string(max_line_length);
    report(line_error{0, false, message::line_too_long + ("more than " + limit) + " characters."},
           "", mode, line_number, 0);
    return outcome::rejected;
}

shell::outcome shell::run_checked_line(const std::string &line, line_mode mode,
                                       std::size_t line_number, std::size_t prompt_width) {
    split_line &split = split_;
    const question_mark question =
        mode == line_mode::interactive ? question_mark::help : question_mark::text;
    if (std::optional<line_error> error = kivsh::split(line, split, question)) {
        report(*error, line, mode, line_number, prompt_width);
        return outcome::rejected;
    }
    if (split.comment) {
        return outcome::ok;
    }
    if (split.help) {
        std::optional<line_error> error;
        std::string text = help_for(commands_, split, line, error);
        if (error) {
            report(*error, line, mode, line_number, prompt_width);
            return outcome::rejected;
        }
        std::fputs(text.c_str(), stdout);
        return outcome::ok;
    }
    std::size_t command_end = split.pipe_pos.empty() ? line.size() : split.pipe_pos.front();
    match_result m = match_words(commands_, split.command);
    if (m.result != match_result::complete) {
        report(describe_failure(m, split.command, command_end), line, mode, line_number,
               prompt_width);
        return outcome::rejected;
    }
    if (m.end->action == builtin::exit) {
        return outcome::leave;
    }
    filter_chain first;
    std::optional<line_error> error = first.parse(split, line.size());
    if (!error && !settings_.explain) { // a dry run opens nothing
        error = first.open_files();
    }
    if (error) {
        report(*error, line, mode, line_number, prompt_width);
        return outcome::rejected;
    }
    std::optional<repeat_request> repeat = first.repeat();
    if (!repeat || settings_.explain) {
        return run_once(m, first, mode);
    }
    return run_repeated(m, split, line.size(), *repeat, mode, first);
}

// The line that starts each run of "| repeat", as watch starts its screens: how often,
// which run, and when it started.
std::string shell::repeat_header(const repeat_request &repeat, long run) const {
    const std::time_t now = settings_.clock != nullptr ? settings_.clock() : std::time(nullptr);
    std::tm local{};
    char when[32] = "";
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    }
    std::string header =
        "Every " + std::to_string(repeat.seconds) + " s, run " + std::to_string(run);
    if (repeat.count != 0) {
        header += " of " + std::to_string(repeat.count);
    }
    return header + ": " + when + "\n";
}

// "| repeat": the command runs again every few seconds, on a cleared screen when the
// output is a terminal, until Ctrl-C or the count of runs.
shell::outcome shell::run_repeated(const match_result &m, const split_line &split,
                                   std::size_t line_end, repeat_request repeat, line_mode mode,
                                   filter_chain &first) {
    const bool redraw = isatty(STDOUT_FILENO) != 0;
    bool all_ok = true;
    for (long run = 1;; ++run) {
        filter_chain again;
        filter_chain &chain = run == 1 ? first : again;
        if (run > 1) {
            again.parse(split, line_end); // parsed once already: it cannot fail now
            if (std::optional<line_error> error = again.open_files()) {
                std::fprintf(stderr, "%s\n", error->message.c_str());
                return outcome::failed;
            }
        }
        if (redraw) {
            std::fputs("\033[H\033[2J", stdout);
        }
        std::fputs(repeat_header(repeat, run).c_str(), stdout);
        outcome result = run_once(m, chain, mode);
        if (result == outcome::interrupted || result == outcome::leave) {
            return result;
        }
        all_ok = all_ok && result == outcome::ok;
        if (repeat.count != 0 && run >= repeat.count) {
            break;
        }
        if (check_output(true) != output_fate::written) {
            break; // run_line says what became of the output
        }
        timespec pause{repeat.seconds, 0};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR && interrupt_seen == 0) {
        }
        if (interrupt_seen != 0) {
            interrupt_seen = 0;
            if (redraw) {
                std::fputs("\n",
                           stdout); // the prompt after the terminal's "^C" starts its own line
            }
            return outcome::interrupted;
        }
    }
    return all_ok ? outcome::ok : outcome::failed;
}

shell::outcome shell::run_once(const match_result &m, filter_chain &chain, line_mode mode) {
    const end_spec &end = *m.end;
    if (end.action == builtin::terminal_length) {
        terminal_length_ = static_cast<std::size_t>(m.tokens.front().number);
        return outcome::ok;
    }
    if ((end.action == builtin::none || end.action == builtin::simulate) && settings_.explain) {
        command_context ctx(m.tokens, m.negated, settings_.call);
        const char *name = end.action == builtin::simulate ? "kivsh simulate" : end.handler->name;
        std::fputs(explain(name, ctx, m.negated, settings_.call).c_str(), stdout);
        return outcome::ok;
    }
    // A device whose state cannot be used answers nothing: one line, with the remedy.
    // The settings view still says, item by item, what it could not read.
    if (!settings_.device_problem.empty() && uses_device_state(end.action)) {
        std::fprintf(stderr, "%s\n", settings_.device_problem.c_str());
        if (end.action == builtin::show_settings) {
            with_errors_muted([&] { (void)print_settings(library_); });
        }
        return outcome::failed;
    }
    if (end.action == builtin::none && end.handler->asks_confirmation() &&
        mode == line_mode::interactive && !settings_.assume_yes && input_is_terminal_ &&
        !confirmed(question_for(*end.handler, m))) {
        std::fprintf(stderr, "%s\n", message::not_confirmed);
        return outcome::failed;
    }
    if (end.action == builtin::delete_file) {
        const std::string &target = m.tokens.back().text;
        if (settings_.explain) {
            std::printf("delete %s\n", target.c_str());
            return outcome::ok;
        }
        if (mode == line_mode::interactive && !settings_.assume_yes && input_is_terminal_ &&
            bootflash_has(target) && !confirmed(("Delete " + target + "?").c_str())) {
            std::fprintf(stderr, "%s\n", message::not_confirmed);
            return outcome::failed;
        }
    }
    handler_fn handler = nullptr;
    if (end.action == builtin::none) {
        handler = library_ != nullptr ? library_->find(end.handler->name) : nullptr;
        if (handler == nullptr) {
            std::fprintf(stderr, "%% %s is not available\n", end.handler->name);
            return outcome::failed;
        }
    }
    const bool pages = mode == line_mode::interactive && isatty(STDOUT_FILENO) != 0 &&
                       input_is_terminal_ && !chain.no_more() && !chain.repeat() &&
                       chain.reaches_screen() && terminal_length_.value_or(1) != 0;
    paging pager = pages ? page_setup(terminal_length_) : paging{};
    int status = 0;
    bool interrupted = false;
    {
        // A program writes to the descriptor itself: what came before goes first.
        if (!batched_ || handler == nullptr || !end.handler->starts_no_program) {
            std::fflush(stdout);
        }
        std::fflush(stderr);
        quiet_interrupt_echo quiet(input_is_terminal_);
        std::optional<no_suspend> steady;
        if (!steady_run_) {
            steady.emplace();
        }
        interrupts_.begin(handler == nullptr || !end.handler->starts_no_program);
        // A program writes to the descriptor itself: through the filter's pipe, kivsh
        // learns whether its output could be written too.
        const bool checks_programs =
            handler != nullptr && !end.handler->starts_no_program && program_output_watched();
        std::optional<filtered_output> filtered;
        if (!chain.empty() || pager.page_lines > 0 || checks_programs) {
            filtered.emplace(chain, pager);
        }
        if (handler != nullptr) {
            keep_device_current(tunables_unsure_);
            tunables_unsure_ = writes_queue_tunables(end.handler->id);
        }
        command_running = 1;
        status = handler != nullptr ? handler_call(handler, m) : run_builtin(m);
        command_running = 0;
        std::fflush(stderr);
        interrupted = interrupts_.seen();
    }
    interrupted = interrupted || interrupt_seen != 0;
    interrupt_seen = 0;
    if (!chain.write_error().empty()) {
        std::fprintf(stderr, "%s\n", chain.write_error().c_str());
        return outcome::failed;
    }
    if (interrupted) {
        return outcome::interrupted;
    }
    if (chain.cut_short()) { // what the command still had to say was not wanted
        return outcome::ok;
    }
    if (handler == nullptr) {
        return status == 0 ? outcome::ok : outcome::failed;
    }
    if (status_success(end.handler->rule, status)) {
        return outcome::ok;
    }
    report_failure(*end.handler);
    return outcome::failed;
}

int shell::handler_call(handler_fn handler, const match_result &m) {
    command_context ctx(m.tokens, m.negated, settings_.call);
    return handler(ctx.get());
}

// kivsh's own commands, written to standard output like a handler's.
int shell::run_builtin(const match_result &m) {
    switch (m.end->action) {
    case builtin::simulate:
        return run_simulate(m.tokens);
    case builtin::help:
        std::fputs(session_help().c_str(), stdout);
        return 0;
    case builtin::show_history: {
        std::vector<std::string> lines =
            reader_ != nullptr ? reader_->kept_lines() : std::vector<std::string>{};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::printf("%5zu  %s\n", i + 1, lines[i].c_str());
        }
        return 0;
    }
    case builtin::show_version:
        std::fputs(version_report().c_str(), stdout);
        return 0;
    case builtin::show_settings:
        return print_settings(library_);
    case builtin::dir_bootflash:
        return list_bootflash();
    case builtin::show_file:
        return show_bootflash_file(m.tokens.back().text);
    case builtin::delete_file:
        return delete_bootflash_file(m.tokens.back().text);
    default:
        return 0;
    }
}

void shell::keep_in_history(const std::string &line) {
    if (reader_ != nullptr && line.find_first_not_of(" \t") != std::string::npos && !leaves(line)) {
        reader_->remember(line);
    }
}

bool shell::leaves(const std::string &line) const {
    split_line split;
    if (kivsh::split(line, split) || split.help || split.comment) {
        return false;
    }
    match_result m = match_words(commands_, split.command);
    return m.result == match_result::complete && m.end->action == builtin::exit;
}

std::string shell::help(const std::string &before_cursor, std::size_t prompt_width) {
    split_line split;
    std::optional<line_error> error = kivsh::split(before_cursor, split);
    std::string text;
    if (!error) {
        text = help_for(commands_, split, before_cursor, error);
    }
    if (!error) {
        return text;
    }
    std::string out;
    if (error->caret) {
        out += std::string(prompt_width + error->pos, ' ') + "^\n";
    }
    return out + error->message + "\n";
}

std::vector<std::string> shell::complete(const std::string &before_cursor, std::string &partial) {
    split_line split;
    if (kivsh::split(before_cursor, split) || split.help) {
        return {};
    }
    const std::vector<word> &last = split.filters.empty() ? split.command : split.filters.back();
    std::span<const word> before(last);
    bool touching = !before_cursor.empty() && before_cursor.back() != ' ' &&
                    before_cursor.back() != '\t' && !last.empty();
    partial = touching ? last.back().text : "";
    if (touching) {
        if (last.back().quoted) {
            return {};
        }
        before = before.first(before.size() - 1);
    }
    if (!split.filters.empty()) {
        if (!before.empty()) {
            return {};
        }
        std::vector<std::string> words;
        for (const help_entry &e : filter_help(&partial)) {
            words.push_back(e.word);
        }
        return words;
    }
    return completions(commands_, before, partial);
}

} // namespace kivsh
