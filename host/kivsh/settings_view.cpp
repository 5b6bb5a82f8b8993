#include "kivsh/settings_view.h"

#include "frame/sysroot_rule.h"
#include "kivsh/command_context.h"
#include "platform/kiv_settings.h"
#include "platform/unique_fd.h"

#include <kiv/tokens.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kivsh {
namespace {

using kiv::platform::unique_fd;

std::string device_path(const std::string &path) {
    return std::string(kiv::frame::read_sysroot().view()) + path;
}

// The value of a tunable of the statistics tree, or nothing.
std::optional<long> tunable(const char *node, const char *name) {
    std::ifstream in(device_path(std::string("/proc/orvo/sw/kiv/") + node + "/conf/" + name));
    std::string text;
    if (!(in >> text)) {
        return std::nullopt;
    }
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 0);
    if (end == text.c_str()) {
        return std::nullopt;
    }
    return value;
}

// What a handler prints for the given tokens, standard output only.
std::optional<std::string> captured(const handler_library *library, const char *handler,
                                    const std::vector<matched_token> &tokens) {
    handler_fn fn = library != nullptr ? library->find(handler) : nullptr;
    if (fn == nullptr) {
        return std::nullopt;
    }
    std::FILE *file = std::tmpfile();
    if (file == nullptr) {
        return std::nullopt;
    }
    std::fflush(stdout);
    unique_fd saved(dup(STDOUT_FILENO));
    if (!saved.valid() || dup2(fileno(file), STDOUT_FILENO) < 0) {
        std::fclose(file);
        return std::nullopt;
    }
    command_context ctx(tokens, false, call_options{});
    fn(ctx.get());
    std::fflush(stdout);
    dup2(saved.get(), STDOUT_FILENO);
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

// What a device program prints (standard output), run directly; nothing when it fails.
std::optional<std::string> program_output(const std::string &device_program, const char *arg) {
    std::string path = device_path(device_program);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    unique_fd read_end(pipe_ends[0]);
    unique_fd write_end(pipe_ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    std::string program = path;
    std::string option = arg;
    char *argv[] = {program.data(), option.data(), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (spawned != 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(read_end.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return text;
}

matched_token keyword(uint32_t id) {
    return matched_token{id, emit::keyword, {}, 0, false};
}

struct printer {
    bool complete = true;
    void line(const std::string &text) { std::printf("%s\n", text.c_str()); }
    void unknown(const std::string &what) {
        std::printf("# %s: cannot be read\n", what.c_str());
        complete = false;
    }
};

void print_tunables(printer &out) {
    bool available = access(device_path("/debug-plugin/lc/orvo/bin").c_str(), F_OK) == 0;
    const char *unavailable = available ? "" : "# not available on this device: ";
    if (std::optional<long> low = tunable("sup", "l_watermark")) {
        out.line(unavailable + std::string("kiv low-watermark ") + std::to_string(*low));
    } else {
        out.unknown("low watermark");
    }
    if (std::optional<long> qlimit = tunable("sup", "qlimit")) {
        out.line(unavailable + std::string(*qlimit != 0 ? "kiv qlimit" : "no kiv qlimit"));
    } else {
        out.unknown("queue limit");
    }
}

void print_collection(printer &out) {
    std::string command = "kiv collect";
    for (const kiv::platform::collect_setting &n : kiv::platform::collect_numbers) {
        std::optional<long> value = tunable("sup", n.file);
        if (!value) {
            out.unknown(std::string("collection setting ") + n.keyword);
        } else if (*value != 0) { // 0 is no setting: the command keeps what is there
            command += std::string(" ") + n.keyword + " " + std::to_string(*value);
        }
    }
    std::optional<long> enabled = tunable("sup", kiv::platform::collect_switch.file);
    if (!enabled) {
        out.unknown("collection switch");
        return;
    }
    out.line(command + (*enabled != 0 ? " enable" : " disable"));
}

void print_watermark_switches(printer &out) {
    for (const char *node : {"sup", "lc"}) {
        if (std::optional<long> on = tunable(node, "watermark_enable")) {
            out.line(std::string("kiv ") + node + " watermark " +
                     (*on != 0 ? "enable" : "disable"));
        } else {
            out.unknown(std::string("watermark switch of ") + node);
        }
    }
}

void print_timer(const handler_library *library, printer &out) {
    std::optional<std::string> text = captured(library, "kiv_cli_timer_func", {});
    int timeout = 0;
    int max_timer = 0;
    if (!text || std::sscanf(text->c_str(), "default timeout(%d sec) max_timer(%d)", &timeout,
                             &max_timer) != 2) {
        out.unknown("timer defaults");
        return;
    }
    out.line("kiv timer timeout " + std::to_string(timeout) + " max-timer " +
             std::to_string(max_timer));
}

// The trace categories as the mask in conf/trace carries them.
void print_trace(printer &out) {
    using kiv::platform::trace_syscall_bit;
    std::optional<long> mask = tunable("sup", "trace");
    if (!mask) {
        mask = tunable("lc", "trace");
    }
    if (!mask) {
        out.unknown("trace categories");
        return;
    }
    for (const kiv::platform::trace_category &c : kiv::platform::trace_categories) {
        bool on = (static_cast<unsigned long>(*mask) & c.bit) != 0;
        if (c.bit != trace_syscall_bit) { // traced per process: no switch to replay
            out.line(std::string(on ? "" : "no ") + "debug kiv " + c.keyword);
        }
    }
    if ((static_cast<unsigned long>(*mask) & trace_syscall_bit) != 0) {
        out.line("# system-call tracing is on: debug kiv syscall PID");
    }
}

// The buffer debugging switches, which only the client library keeps: kshow lists them.
void print_buffer_switches(printer &out) {
    std::optional<std::string> text = program_output("/orvo/bin/kshow", "-b");
    char leak[8] = {};
    char limit[8] = {};
    long policy = 0;
    if (!text || std::sscanf(text->c_str(),
                             "buffer leak detection: %7s buffer limit detection: %7s "
                             "buffer policy: %ld",
                             leak, limit, &policy) != 3) {
        out.unknown("buffer debugging switches");
        return;
    }
    out.line(std::string(leak) == "on" ? "debug kiv buffer-leak" : "no debug kiv buffer-leak");
    out.line(std::string(limit) == "on" ? "debug kiv buffer-limit" : "no debug kiv buffer-limit");
    // The policy switch sets policy 0, its no form policy 1.
    out.line(policy == 0 ? "debug kiv buffer-policy" : "no debug kiv buffer-policy");
}

// What the filter tool has loaded, as its "show" lists it.
void print_filters(const handler_library *library, printer &out) {
    std::optional<std::string> text =
        captured(library, "kiv_dbg_trx_id_handler", {keyword(KIV_TOK_FILTERS_SHOW)});
    if (!text) {
        out.unknown("filter tool");
        return;
    }
    std::istringstream lines(*text);
    std::string line;
    const std::string bootflash = "/bootflash/";
    while (std::getline(lines, line)) {
        char script[256] = {};
        char relay[8] = {};
        int memory = 0;
        int keep = 0;
        if (std::sscanf(line.c_str(),
                        "filter session: %255s since %*s %*s relay %7[^,], memory size %d, keep %d",
                        script, relay, &memory, &keep) == 4 &&
            std::string(script).rfind(bootflash, 0) == 0) {
            std::string name = std::string(script).substr(bootflash.size());
            out.line("kiv filter file " + name + (std::string(relay) == "Y" ? " relay" : "") +
                     " memory " + std::to_string(memory) + (keep != 0 ? " verbose" : ""));
        } else if (line.rfind("filter session: ", 0) == 0 && line != "filter session: none") {
            out.line("# " + line);
        } else if (line.rfind("  /", 0) == 0) {
            out.line("# loaded without relay: " + line.substr(2));
        }
    }
}

} // namespace

int print_settings(const handler_library *library) {
    printer out;
    print_tunables(out);
    print_collection(out);
    print_watermark_switches(out);
    print_timer(library, out);
    print_trace(out);
    print_buffer_switches(out);
    print_filters(library, out);
    return out.complete ? 0 : 1;
}

} // namespace kivsh
