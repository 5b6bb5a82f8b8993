// SPDX-License-Identifier: Apache-2.0
// kivsh: the CLI host. Loads libcli-kiv, reads command lines (interactively, from -c
// or from standard input), matches them against its grammar and calls the handlers.
#include "devroot/devroot.h"
#include "kivsh/command_context.h"
#include "kivsh/device_root.h"
#include "kivsh/grammar.h"
#include "kivsh/handler_table.h"
#include "kivsh/help_text.h"
#include "kivsh/interrupt_watch.h"
#include "kivsh/library.h"
#include "kivsh/line_reader.h"
#include "kivsh/output_check.h"
#include "kivsh/output_filter.h"
#include "kivsh/shell.h"
#include "kivsh/signals.h"
#include "kivsh/version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kivsh;

// Reads the options, then does one of four things: calls a single handler by name, runs the -c
// commands, runs standard input as a script, or prompts on a terminal. The last three pass their
// lines to one shell object and translate its outcomes into an exit status. Standard descriptors
// are secured before anything else is opened, and the device root is prepared before the library
// is loaded. With --explain neither of these two is touched.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
// Also the status when the device root or the library cannot be prepared, so that it differs from
// a command that failed.
constexpr int exit_usage = 2;
// 128 + 2, the shell convention for a program ended by SIGINT.
constexpr int exit_interrupted = 130;

struct options {
    std::vector<std::string> commands; // -c, in order
    // Unset means the default library path.
    std::optional<std::string> lib;
    root_request root;
    shell_settings settings;
    std::optional<std::string> call_handler;
    bool call_negated = false;
    bool stop_on_error = false;
    // Kept as typed; they become tokens only when the call is run.
    std::vector<std::string> call_tokens;
};

// Standard input, output and error stay taken, by /dev/null when the caller closed
// them: otherwise the next descriptor opened (the output filter's pipe, a script file
// that a handler writes) would take their number and receive what is printed. Standard
// output is held open for reading only, so that what is written to it still fails as
// on the closed descriptor.
void hold_standard_descriptors() {
    // Goes upwards because open() returns the lowest free number: with 0 taken and 1 closed, it
    // returns 1 itself and nothing needs to be moved.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int null = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
}

// Both bounds are included, hexadecimal is accepted as parse_number takes it, and `out` is left
// alone on failure.
bool parse_int(const std::string &text, int64_t min, int64_t max, int64_t &out) {
    std::optional<int64_t> value = parse_number(text);
    if (!value || *value < min || *value > max) {
        return false;
    }
    out = *value;
    return true;
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "kivsh: %s\nTry 'kivsh --help'.\n", message.c_str());
    return exit_usage;
}

// The exit status once the output is flushed: a failure when it could not be written.
int with_output_written(int status) {
    // A run that succeeded still ends with 1 when its output was lost.
    return check_output(true) == output_fate::lost ? exit_failed : status;
}

// Fills `opts`; a negative result means go on, else exit with it.
int parse_options(int argc, char **argv, options &opts) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument whatever it looks like, even one that starts with "-", and steps
        // `i` over it. At the end of the arguments nothing changes.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        int64_t number = 0;
        // Answers at once: the arguments after it are not examined, while a mistake before it has
        // already been reported.
        if (arg == "--help" || arg == "-h") {
            std::fputs(options_help().c_str(), stdout);
            return with_output_written(exit_ok);
        } else if (arg == "--version") {
            std::puts("kivsh " KIVSH_VERSION);
            return with_output_written(exit_ok);
        } else if (arg == "-c") {
            if (!value(text)) {
                return usage_error("-c needs a command");
            }
            opts.commands.push_back(text);
        } else if (arg == "--yes" || arg == "-y") {
            opts.settings.assume_yes = true;
        } else if (arg == "--stop-on-error") {
            opts.stop_on_error = true;
        } else if (arg == "--explain") {
            opts.settings.explain = true;
        } else if (arg == "--reset") {
            opts.root.reset = true;
        } else if (arg == "--saps" || arg == "--apps") {
            const bool saps = arg == "--saps";
            const uint32_t limit = saps ? kiv_sim::max_saps_per_view : kiv_sim::max_applications;
            // The count goes straight into the size that the option names; `sized` below records
            // that a size was given at all.
            if (!value(text) || !kiv_sim::parse_size_count(text, limit,
                                                           saps ? opts.root.size.saps_per_view
                                                                : opts.root.size.applications)) {
                return usage_error(arg + " needs a count from 1 to " + std::to_string(limit));
            }
            opts.root.sized = true;
        } else if (arg == "--lib" || arg == "--root") {
            if (!value(text) || text.empty()) {
                return usage_error(arg + " needs a path");
            }
            (arg == "--lib" ? opts.lib : opts.root.root) = text;
        } else if (arg == "--handle") {
            // The range check makes the narrowing cast below exact.
            if (!value(text) || !parse_int(text, -2147483648LL, 2147483647LL, number)) {
                return usage_error("--handle needs a 32-bit number");
            }
            opts.settings.call.kiv_handle = static_cast<int32_t>(number);
        } else if (arg == "--bind-mode") {
            if (!value(text) || !parse_int(text, 0, 4294967295LL, number)) {
                return usage_error("--bind-mode needs an unsigned 32-bit number");
            }
            opts.settings.call.bind_mode = static_cast<uint32_t>(number);
        } else if (arg == "--call") {
            if (!value(text)) {
                return usage_error("--call needs a handler name");
            }
            opts.call_handler = text;
            // "--no" counts only directly after the handler's name. From there on everything is a
            // token, even what looks like an option, so --call has to come last: "--call h --no a
            // b" negates h and passes a and b.
            int rest = i + 1;
            if (rest < argc && std::strcmp(argv[rest], "--no") == 0) {
                opts.call_negated = true;
                ++rest;
            }
            opts.call_tokens.assign(argv + rest, argv + argc);
            break;
        } else {
            return usage_error("unknown option '" + arg + "'");
        }
    }
    // Only a -c before --call can meet this check; one after it has become a token.
    if (!opts.commands.empty() && opts.call_handler) {
        return usage_error("-c and --call do not go together");
    }
    return -1;
}

// The device root and the library, for a run that calls handlers.
std::unique_ptr<handler_library> prepare_run(const options &opts, std::string &error) {
    // An empty root is the sign of failure, with the reason in `error`; the library is then not
    // opened.
    if (prepare_root(opts.root, error).empty()) {
        return nullptr;
    }
    return handler_library::open(opts.lib.value_or(default_library_path()), error);
}

// Goes around the grammar and the shell: the handler comes from the table by its name and the
// tokens from the literals, so a handler can be called with tokens that no command line would
// produce.
int run_call(const options &opts) {
    const handler_spec *spec = handler_named(*opts.call_handler);
    if (spec == nullptr) {
        return usage_error("'" + *opts.call_handler + "' is not a handler of the library");
    }
    std::vector<matched_token> tokens;
    for (const std::string &literal : opts.call_tokens) {
        std::string error;
        std::optional<matched_token> token = parse_literal_token(literal, error);
        if (!token) {
            return usage_error(error);
        }
        tokens.push_back(*token);
    }
    if (tokens.size() > max_tokens) {
        return usage_error("at most 255 tokens");
    }
    command_context ctx(tokens, opts.call_negated, opts.settings.call);
    // Comes before prepare_run, so that explaining a call needs neither a device root nor a
    // library.
    if (opts.settings.explain) {
        std::fputs(
            explain(opts.call_handler->c_str(), ctx, opts.call_negated, opts.settings.call).c_str(),
            stdout);
        return with_output_written(exit_ok);
    }
    std::string error;
    std::unique_ptr<handler_library> library = prepare_run(opts, error);
    if (!library) {
        std::fprintf(stderr, "kivsh: %s\n", error.c_str());
        return exit_usage;
    }
    // What waits in the buffer has to go out first, or it would appear after the text that a
    // program writes straight to the descriptor.
    std::fflush(stdout);
    interrupt_watch watch;
    watch.begin(!spec->starts_no_program);
    int status = 0;
    {
        // As on a command line: a program's writes pass through kivsh, which learns
        // whether they reached standard output.
        filter_chain pass_through;
        // Declared after `pass_through`, so it is destroyed before the chain it was given. The end
        // of the block ends it, before the output is checked below.
        std::optional<filtered_output> checked;
        if (!spec->starts_no_program && program_output_watched()) {
            checked.emplace(pass_through, paging{});
        }
        status = library->find(*opts.call_handler)(ctx.get());
    }
    std::fflush(stderr);
    // An interrupt outranks the handler's own status, even a successful one.
    if (watch.seen() || interrupt_seen != 0) {
        return exit_interrupted;
    }
    // The handler's rule decides which statuses are a success; the number is not compared here.
    return with_output_written(status_success(spec->rule, status) ? exit_ok : exit_failed);
}

// Lines run one after the other, as a script runs them: a failing line does not stop
// the run unless --stop-on-error asks so; "exit" and Ctrl-C do.
class script_run {
  public:
    script_run(shell &sh, bool stop_on_error) : sh_(sh), stop_on_error_(stop_on_error) {}
    // False when the run ends here.
    bool run(const std::string &line, line_mode mode) {
        // The number goes up before the call, so the first line is 1. Refused lines count too,
        // which keeps the numbers in step with the input.
        return went_on(sh_.run_line(line, mode, ++number_, 0));
    }
    bool refuse_long_line(line_mode mode) { return went_on(sh_.refuse_long_line(mode, ++number_)); }
    void interrupt() { interrupted_ = true; }
    // An interrupt hides earlier failures: a run with a failed line and then Ctrl-C ends with 130,
    // not 1.
    int status() const { return interrupted_ ? exit_interrupted : all_ok_ ? exit_ok : exit_failed; }

  private:
    bool went_on(shell::outcome result) {
        // The flag is tested besides the outcome, so a Ctrl-C that the line itself did not report
        // still ends the run.
        if (result == shell::outcome::interrupted || interrupt_seen != 0) {
            interrupted_ = true;
            return false;
        }
        if (result == shell::outcome::output_lost || result == shell::outcome::reader_gone) {
            // A reader that has gone is no failure of the run: the status stays what the earlier
            // lines made it. Lost output makes it a failure.
            all_ok_ = all_ok_ && result == shell::outcome::reader_gone;
            return false;
        }
        const bool ok = result == shell::outcome::ok || result == shell::outcome::leave;
        all_ok_ = all_ok_ && ok;
        // "exit" ends the run as a success of its own, so after a failed line the status is still
        // 1.
        return result != shell::outcome::leave && (ok || !stop_on_error_);
    }

    shell &sh_;
    bool stop_on_error_;
    std::size_t number_ = 0;
    bool all_ok_ = true;
    bool interrupted_ = false;
};

int run_commands(shell &sh, const std::vector<std::string> &commands, bool stop_on_error) {
    script_run run(sh, stop_on_error);
    for (const std::string &command : commands) {
        if (!run.run(command, line_mode::single)) {
            break;
        }
    }
    return run.status();
}

// Whether standard input is a file, which never keeps a read waiting.
bool input_is_file() {
    struct stat input {};
    return fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode);
}

int run_script(shell &sh, bool stop_on_error) {
    std::unique_ptr<line_reader> reader = make_plain_reader(stdin, false);
    // The shell is told before the first line is read, since it cannot see what kind of input the
    // reader has.
    if (input_is_file()) {
        sh.run_from_file();
    }
    script_run run(sh, stop_on_error);
    for (;;) {
        read_result got = reader->read("");
        if (got.what == read_result::end_of_input) {
            break;
        }
        // Ends a script, whereas at the prompt it only drops the line being typed.
        if (got.what == read_result::interrupted) {
            run.interrupt();
            break;
        }
        // A line that is too long counts as a failed one: without --stop-on-error the script goes
        // on with the line after it.
        const bool went_on = got.what == read_result::too_long
                                 ? run.refuse_long_line(line_mode::script)
                                 : run.run(got.text, line_mode::script);
        if (!went_on) {
            break;
        }
    }
    return with_output_written(run.status()); // a script's output may wait in its buffer
}

constexpr int exit_hung_up = 128 + SIGHUP;

// "kivsh(NAME)# ": the prompt names the device by its root folder's name, in printable
// characters and at most 24 of them.
std::string prompt_for(const std::string &root) {
    std::string name = std::filesystem::path(root).lexically_normal().filename().string();
    // A path with a slash at its end has an empty last part: "/a/b/" gives "b" by way of its
    // parent. For "/" both are empty and the prompt is the bare "kivsh# ".
    if (name.empty() && !root.empty()) {
        name = std::filesystem::path(root).lexically_normal().parent_path().filename().string();
    }
    constexpr std::size_t longest = 24;
    std::string shown;
    for (char c : name.substr(0, longest)) {
        const auto u = static_cast<unsigned char>(c);
        shown += u >= 0x20 && u < 0x7f ? c : '?';
    }
    return shown.empty() ? "kivsh# " : "kivsh(" + shown + ")# ";
}

int run_interactive(shell &sh, const std::string &root) {
    catch_hangups();
    std::string error;
    std::string folder = state_folder(error);
    std::string history;
    // The history is optional: without a folder its path stays empty, and a folder that cannot be
    // made is not reported. The session starts all the same.
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        history = (std::filesystem::path(folder) / "history").string();
    }
    std::unique_ptr<line_reader> reader = make_editing_reader(sh, history);
    if (!reader) {
        reader = make_plain_reader(stdin, true);
    }
    sh.attach(*reader);
    // The root is empty only under --explain, where no device was prepared; the prompt then has no
    // name either.
    if (!root.empty()) {
        std::printf("kivsh on %s; \"?\" lists the commands, \"exit\" leaves.\n", root.c_str());
    }
    const std::string prompt = prompt_for(root);
    // Looked at before each prompt, so a hangup during a command ends the loop once that command
    // returns.
    while (hangup_seen == 0) {
        read_result got = reader->read(prompt);
        if (got.what == read_result::end_of_input) {
            break;
        }
        if (got.what == read_result::interrupted) {
            continue;
        }
        if (got.what == read_result::too_long) {
            sh.refuse_long_line(line_mode::interactive, 0);
            continue;
        }
        // Handed over before it runs, so the line that leaves the shell is offered to the history
        // as well.
        sh.keep_in_history(got.text);
        // The prompt's length goes along because the line on the screen starts after it, and a
        // caret has to be moved by as much. Line number 0 stands for a line typed at the prompt.
        shell::outcome result = sh.run_line(got.text, line_mode::interactive, 0, prompt.size());
        // The only outcome that makes a session end with 1: commands that failed do not change its
        // status.
        if (result == shell::outcome::output_lost) {
            return exit_failed;
        }
        if (result == shell::outcome::leave || result == shell::outcome::reader_gone) {
            break;
        }
    }
    // The terminal has gone: there is nothing left to write to, and the history is kept.
    return hangup_seen != 0 ? exit_hung_up : with_output_written(exit_ok);
}

} // namespace

int main(int argc, char **argv) {
    hold_standard_descriptors();
    options opts;
    // Zero and above is a finished run, such as --help with 0 or a usage error with 2.
    if (int done = parse_options(argc, argv, opts); done >= 0) {
        return done;
    }
    // The grammar is checked by the test suite (KivshGrammar), not at every start.
    catch_interrupts();
    if (opts.call_handler) {
        return run_call(opts);
    }
    std::unique_ptr<handler_library> library;
    std::string root;
    // Under --explain the library stays null, and the shell is given that null pointer.
    if (!opts.settings.explain) {
        std::string error;
        // --yes is read into the shell's settings, but preparing the root may need the answer too.
        opts.root.assume_yes = opts.settings.assume_yes;
        root = prepare_root(opts.root, error);
        if (!root.empty()) {
            opts.settings.device_problem = device_problem(root);
            library = handler_library::open(opts.lib.value_or(default_library_path()), error);
        }
        // Covers both steps: if the root failed, the library was never opened, and `error` holds
        // the reason of the step that failed.
        if (!library) {
            std::fprintf(stderr, "kivsh: %s\n", error.c_str());
            return exit_usage;
        }
    }
    // The shell gets a bare pointer. `library` is declared before it and so outlives it.
    shell sh(command_grammar(), library.get(), opts.settings);
    if (!opts.commands.empty()) {
        return run_commands(sh, opts.commands, opts.stop_on_error);
    }
    // Reached only without -c, so commands from the options leave standard input unread here.
    if (isatty(STDIN_FILENO) == 0) {
        return run_script(sh, opts.stop_on_error);
    }
    return run_interactive(sh, root);
}
