#include "kivsh/shell.h"

#include "kivsh/interrupt_watch.h"
#include "kivsh/output_filter.h"

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace kivsh {
namespace {

// The line as it may be echoed under an error: no control characters reach the terminal.
std::string printable(const std::string &line) {
    std::string out = line;
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) {
            c = '?';
        }
    }
    return out;
}

void report(const line_error &error, const std::string &line, line_mode mode,
            std::size_t line_number, std::size_t prompt_width) {
    std::string text;
    if (mode == line_mode::script) {
        text += "kivsh: line " + std::to_string(line_number) + ":\n";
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

// The help text for a split line that asks for it.
std::string help_for(const table &root, const split_line &split, const std::string &line,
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
        return format_help({{"LINE", "Regular expression"}});
    }
    std::vector<help_entry> entries = help_after(root, before, prefix, error, line.size());
    if (!error && entries.empty()) {
        error = line_error{line.size(), false, "% Unrecognized command."};
    }
    return format_help(entries);
}

// While a command runs on the terminal, Ctrl-C is not echoed as "^C": the program that
// it stops ends its own line, and the prompt then starts a line of its own.
class quiet_interrupt_echo {
  public:
    quiet_interrupt_echo() {
        if (isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved_) == 0) {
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

// A handler that can fail without a word leaves the operator one line.
void report_failure(const handler_spec &spec) {
    if (spec.fails_silently) {
        std::fputs("% Command failed.\n", stderr);
        std::fflush(stderr);
    }
}

} // namespace

const char *usage_text() {
    return "Type a command, or \"?\" anywhere to list what may come next.\n"
           "TAB completes a word; words may be shortened while they stay unique.\n"
           "Commands: show system internal kiv ..., kiv ..., debug kiv ..., kping ...;\n"
           "\"no\" in front undoes a setting. After a command, \"| include REGEX\",\n"
           "\"| exclude REGEX\", \"| begin REGEX\" and \"| count\" filter its output.\n"
           "Ctrl-C stops a running program; \"exit\" or Ctrl-D leaves.\n";
}

shell::outcome shell::run_line(const std::string &line, line_mode mode, std::size_t line_number,
                               std::size_t prompt_width) {
    split_line split;
    if (std::optional<line_error> error = kivsh::split(line, split)) {
        report(*error, line, mode, line_number, prompt_width);
        return outcome::rejected;
    }
    if (split.comment) {
        return outcome::ok;
    }
    if (split.help) {
        std::optional<line_error> error;
        std::string text = help_for(root_, split, line, error);
        if (error) {
            report(*error, line, mode, line_number, prompt_width);
            return outcome::rejected;
        }
        std::fputs(text.c_str(), stdout);
        return outcome::ok;
    }
    std::size_t command_end = split.pipe_pos.empty() ? line.size() : split.pipe_pos.front();
    match_result m = match_words(root_, split.command);
    if (m.result != match_result::complete) {
        report(describe_failure(m, split.command, command_end), line, mode, line_number,
               prompt_width);
        return outcome::rejected;
    }
    if (m.end->action == builtin::exit) {
        return outcome::leave;
    }
    if (m.end->action == builtin::help) {
        std::fputs(usage_text(), stdout);
        return outcome::ok;
    }
    filter_chain chain;
    if (std::optional<line_error> error = chain.parse(split, line.size())) {
        report(*error, line, mode, line_number, prompt_width);
        return outcome::rejected;
    }
    return call(*m.end, m, chain);
}

shell::outcome shell::call(const end_spec &end, const match_result &m, filter_chain &chain) {
    command_context ctx(m.tokens, m.negated, settings_.call);
    const handler_spec &spec = *end.handler;
    if (settings_.explain) {
        std::fputs(explain(spec.name, ctx, m.negated, settings_.call).c_str(), stdout);
        return outcome::ok;
    }
    handler_fn handler = library_ != nullptr ? library_->find(spec.name) : nullptr;
    if (handler == nullptr) {
        std::fprintf(stderr, "%% %s is not available\n", spec.name);
        return outcome::failed;
    }
    int status = 0;
    bool interrupted = false;
    {
        std::fflush(stdout);
        std::fflush(stderr);
        quiet_interrupt_echo quiet;
        interrupt_watch watch;
        std::optional<filtered_output> filtered;
        if (!chain.empty()) {
            filtered.emplace(chain);
        }
        status = handler(ctx.get());
        std::fflush(stdout);
        std::fflush(stderr);
        interrupted = watch.seen();
    }
    interrupted = interrupted || interrupt_seen != 0;
    interrupt_seen = 0;
    if (interrupted) {
        return outcome::interrupted;
    }
    if (status_success(spec.rule, status)) {
        return outcome::ok;
    }
    report_failure(spec);
    return outcome::failed;
}

std::string shell::help(const std::string &before_cursor, std::size_t prompt_width) {
    split_line split;
    std::optional<line_error> error = kivsh::split(before_cursor, split);
    std::string text;
    if (!error) {
        text = help_for(root_, split, before_cursor, error);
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
    return completions(root_, before, partial);
}

} // namespace kivsh
