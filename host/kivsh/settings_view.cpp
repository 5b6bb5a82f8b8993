// SPDX-License-Identifier: Apache-2.0
#include "kivsh/settings_view.h"

#include "frame/sysroot_rule.h"
#include "frame/unique_fd.h"
#include "kivsh/command_context.h"
#include "kivsh/grammar.h"
#include "kivsh/line_split.h"
#include "kivsh/matcher.h"
#include "platform/kiv_settings.h"

#include <kiv/tokens.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kivsh {
namespace {

using kiv::frame::unique_fd;

std::string device_path(const std::string &path) {
    return std::string(kiv::frame::read_sysroot().view()) + path;
}

std::optional<long long> parse_whole(const std::string &text) {
    if (text.empty()) {
        return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// The number that a small device file holds (one word, blanks around it), or nothing.
std::optional<long long> file_number(const std::string &path) {
    std::ifstream in(device_path(path));
    std::string text;
    std::string more;
    if (!(in >> text) || (in >> more)) {
        return std::nullopt;
    }
    return parse_whole(text);
}

std::optional<long long> tunable(const char *node, const char *name) {
    return file_number(std::string("/proc/orvo/sw/kiv/") + node + "/conf/" + name);
}

// ---- what the view writes ----------------------------------------------------------------

// Device text in a comment: printable ASCII as it is, every other byte as \xNN, so that
// a comment stays one line whatever the device holds.
std::string printable(const std::string &text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// A word as a command line carries it: as it is when it needs no quotes, else quoted.
std::string command_word(const std::string &text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != '"' && c != '|' && c != '?' && c != '\\';
    });
    if (plain && text[0] != '#') {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Whether kivsh runs `line` as a command of its grammar: one command, no output
// filter, no help request, and a complete match.
bool grammar_accepts(const std::string &line) {
    split_line words;
    if (split(line, words) || words.comment || words.help || !words.filters.empty()) {
        return false;
    }
    const match_result m = match_words(command_grammar(), words.command);
    return m.result == match_result::complete && m.end != nullptr;
}

// The view's lines, kept until every setting is read: reading calls handlers whose
// output is captured.
class view_writer {
  public:
    // A command line, written only when the grammar takes it; else the line as a comment.
    void command(const std::string &line) {
        if (grammar_accepts(line)) {
            text_ += line + "\n";
        } else {
            comment("not a command that kivsh accepts: " + line);
        }
    }
    // A comment, cut short where the device's text would make it longer than a line may be.
    void comment(const std::string &text) {
        std::string line = "# " + printable(text);
        if (line.size() > max_comment) {
            line.resize(max_comment - 3);
            line += "...";
        }
        text_ += line + "\n";
    }
    // A setting that could not be read: a comment, and the view is incomplete.
    void unknown(const std::string &what) {
        comment(what + ": cannot be read");
        complete_ = false;
    }
    bool complete() const { return complete_; }
    const std::string &text() const { return text_; }

  private:
    static constexpr std::size_t max_comment = 1024;
    std::string text_;
    bool complete_ = true;
};

// ---- what handlers and programs print ----------------------------------------------------

matched_token keyword(uint32_t id) {
    return matched_token{id, emit::keyword, {}, 0, false};
}
matched_token number_token(uint32_t id, int32_t value) {
    return matched_token{id, emit::number, {}, value, false};
}
matched_token text_token(uint32_t id, const std::string &text) {
    return matched_token{id, emit::text, text, 0, false};
}

// Standard output sent into a scratch file while it lives, so that the text of each of
// many handler calls is read without a file per call.
class output_capture {
  public:
    output_capture() : file_(std::tmpfile()) {
        std::fflush(stdout);
        if (file_ == nullptr) {
            return;
        }
        saved_.reset(dup(STDOUT_FILENO));
        if (!saved_.valid() || dup2(fileno(file_), STDOUT_FILENO) < 0) {
            saved_.reset();
        }
    }
    ~output_capture() {
        std::fflush(stdout);
        if (saved_.valid()) {
            dup2(saved_.get(), STDOUT_FILENO);
        }
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    output_capture(const output_capture &) = delete;
    output_capture &operator=(const output_capture &) = delete;

    bool ready() const { return saved_.valid(); }

    // What one handler call prints on standard output; nothing when it cannot be called.
    std::optional<std::string> call(handler_fn fn, const std::vector<matched_token> &tokens) {
        if (!ready() || fn == nullptr) {
            return std::nullopt;
        }
        command_context ctx(tokens, false, call_options{});
        fn(ctx.get());
        std::fflush(stdout);
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = pread(fileno(file_), buffer, sizeof buffer, read_at_)) != 0;) {
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::nullopt;
            }
            text.append(buffer, static_cast<std::size_t>(got));
            read_at_ += got;
        }
        return text;
    }

  private:
    std::FILE *file_;
    unique_fd saved_;
    off_t read_at_ = 0;
};

std::optional<std::string> captured(const handler_library *library, const char *handler,
                                    const std::vector<matched_token> &tokens) {
    if (library == nullptr) {
        return std::nullopt;
    }
    output_capture capture;
    return capture.call(library->find(handler), tokens);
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

// The value after `label` on the line that starts with it ("buffer policy: 0").
std::optional<std::string> labelled(const std::string &text, const std::string &label) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(label, 0) == 0) {
            return line.substr(label.size());
        }
    }
    return std::nullopt;
}

// ---- the tunables of the statistics tree -------------------------------------------------

// A switch file holds 1 or 0; `on` and `off` are the commands for each.
void print_switch(view_writer &out, const std::string &what, std::optional<long long> value,
                  const std::string &on, const std::string &off, const char *prefix = "") {
    if (!value) {
        out.unknown(what);
    } else if (*value == 1 || *value == 0) {
        const std::string &line = *value == 1 ? on : off;
        if (*prefix != '\0') {
            out.comment(prefix + line);
        } else {
            out.command(line);
        }
    } else {
        out.comment(what + " holds " + std::to_string(*value) + ", which no command sets");
    }
}

void print_tunables(view_writer &out) {
    bool available = access(device_path("/debug-plugin/lc/orvo/bin").c_str(), F_OK) == 0;
    const char *unavailable = available ? "" : "not available on this device: ";
    if (std::optional<long long> low = tunable("sup", "l_watermark")) {
        const std::string line = "kiv low-watermark " + std::to_string(*low);
        if (available) {
            out.command(line);
        } else {
            out.comment(unavailable + line);
        }
    } else {
        out.unknown("low watermark");
    }
    print_switch(out, "queue limit", tunable("sup", "qlimit"), "kiv qlimit", "no kiv qlimit",
                 unavailable);
}

void print_collection(view_writer &out) {
    std::string command = "kiv collect";
    for (const kiv::platform::collect_setting &n : kiv::platform::collect_numbers) {
        const std::string what = std::string("collection setting ") + n.keyword;
        std::optional<long long> value = tunable("sup", n.file);
        if (!value) {
            out.unknown(what);
            continue;
        }
        const std::string option = std::string(" ") + n.keyword + " " + std::to_string(*value);
        // 0 in the command keeps the setting, so no command writes 0.
        if (*value != 0 && grammar_accepts("kiv collect" + option)) {
            command += option;
        } else {
            out.comment(what + " holds " + std::to_string(*value) + ", which no command sets");
        }
    }
    std::optional<long long> enabled = tunable("sup", kiv::platform::collect_switch.file);
    if (!enabled) {
        out.unknown("collection switch");
    } else if (*enabled == 0 || *enabled == 1) {
        command += *enabled != 0 ? " enable" : " disable";
    } else {
        out.comment("collection switch holds " + std::to_string(*enabled) +
                    ", which no command sets");
    }
    if (command != "kiv collect") {
        out.command(command);
    }
}

void print_watermark_switches(view_writer &out) {
    for (const char *node : {"sup", "lc"}) {
        const std::string prefix = std::string("kiv ") + node + " watermark ";
        print_switch(out, std::string("watermark switch of ") + node,
                     tunable(node, "watermark_enable"), prefix + "enable", prefix + "disable");
    }
}

// ---- the client library's settings -------------------------------------------------------

void print_timer(const handler_library *library, view_writer &out) {
    std::optional<std::string> text = captured(library, "kiv_cli_timer_func", {});
    int timeout = 0;
    int max_timer = 0;
    // The display prints -1 for what the read did not fill.
    if (!text ||
        std::sscanf(text->c_str(), "default timeout(%d sec) max_timer(%d)", &timeout, &max_timer) !=
            2 ||
        timeout < 0 || max_timer < 0) {
        out.unknown("timer defaults");
        return;
    }
    out.command("kiv timer timeout " + std::to_string(timeout) + " max-timer " +
                std::to_string(max_timer));
}

// The buffer debugging switches and the leak-age settings, which only the client
// library keeps: kshow lists them.
void print_buffer_settings(view_writer &out) {
    std::optional<std::string> text = program_output("/orvo/bin/kshow", "-b");
    const std::optional<std::string> leak =
        text ? labelled(*text, "buffer leak detection: ") : std::nullopt;
    const std::optional<std::string> limit =
        text ? labelled(*text, "buffer limit detection: ") : std::nullopt;
    const std::optional<std::string> policy =
        text ? labelled(*text, "buffer policy: ") : std::nullopt;
    if (!leak || !limit || !policy) {
        out.unknown("buffer debugging switches");
    } else {
        auto on_off = [&](const std::string &value, const char *name) {
            if (value == "on" || value == "off") {
                out.command(std::string(value == "on" ? "" : "no ") + "debug kiv " + name);
            } else {
                out.comment(std::string("buffer switch ") + name + " is " + value +
                            ", which no command sets");
            }
        };
        on_off(*leak, "buffer-leak");
        on_off(*limit, "buffer-limit");
        // The policy switch sets policy 0, its no form policy 1.
        print_switch(out, "buffer policy", parse_whole(*policy), "no debug kiv buffer-policy",
                     "debug kiv buffer-policy");
    }
    std::optional<std::string> age = text ? labelled(*text, "buffer leak age: ") : std::nullopt;
    std::optional<std::string> scan = text ? labelled(*text, "buffer leak scan: ") : std::nullopt;
    std::optional<long long> age_s;
    std::optional<long long> scan_ms;
    if (age && age->size() > 2 && age->substr(age->size() - 2) == " s") {
        age_s = parse_whole(age->substr(0, age->size() - 2));
    }
    if (scan && scan->size() > 3 && scan->substr(scan->size() - 3) == " ms") {
        scan_ms = parse_whole(scan->substr(0, scan->size() - 3));
    }
    if (!age_s || !scan_ms) {
        out.unknown("buffer leak-age threshold and scan");
        return;
    }
    const std::string line =
        "kiv buffer leak-age " + std::to_string(*age_s) + " " + std::to_string(*scan_ms);
    if (grammar_accepts(line) ||
        !grammar_accepts("kiv buffer leak-age " + std::to_string(*age_s) + " -1")) {
        out.command(line);
        return;
    }
    // The scan alone is outside what a command sets: the threshold still goes.
    out.comment("buffer leak scan holds " + std::to_string(*scan_ms) +
                " ms, which no command sets");
    out.command("kiv buffer leak-age " + std::to_string(*age_s) + " -1");
}

// ---- trace categories and the collector --------------------------------------------------

using kiv::platform::trace_category;
constexpr uint32_t syscall_bit = kiv::platform::trace_syscall_bit;
constexpr uint32_t all_bits = kiv::platform::trace_mask_all;

constexpr uint32_t category_bits() {
    uint32_t bits = 0;
    for (const trace_category &c : kiv::platform::trace_categories) {
        bits |= c.bit;
    }
    return bits;
}

// The mask as the library reads it: the supervisor's file first, then the line card's;
// text that is not "0x" and hex digits is mask 0 to the library.
std::optional<uint32_t> trace_mask() {
    for (const char *node : {"sup", "lc"}) {
        std::ifstream in(device_path(std::string("/proc/orvo/sw/kiv/") + node + "/" +
                                     kiv::platform::trace_mask_file));
        if (!in) {
            continue;
        }
        std::string text;
        std::getline(in, text);
        unsigned int mask = 0;
        if (std::sscanf(text.c_str(), "0x%x", &mask) != 1) {
            mask = 0;
        }
        return mask;
    }
    return std::nullopt;
}

// The trace categories of the mask, and whether the collector runs. The mask's bits that
// belong to no category come only with "all", and the collector runs exactly while
// system-call tracing is on: so "all" or "no ... all" comes first, system-call tracing
// next, and the categories one by one.
void print_trace(view_writer &out) {
    std::optional<uint32_t> read = trace_mask();
    if (!read) {
        out.unknown("trace categories");
        return;
    }
    const uint32_t mask = *read;
    const uint32_t others = mask & ~category_bits();
    const bool syscall = (mask & syscall_bit) != 0;
    const std::string trace_dir = "/proc/orvo/sw/kiv/trace";
    const bool collector = access(device_path(trace_dir).c_str(), F_OK) == 0;
    // The process that system-call tracing was last switched on for; -1 when none is known.
    const long long process = collector ? file_number(trace_dir + "/add_proc").value_or(-1) : -1;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", mask);

    if (others == (all_bits & ~category_bits())) {
        out.command("debug kiv all");
        if (!syscall) {
            out.command("no debug kiv syscall 0");
        } else if (process >= 0) {
            out.command("debug kiv syscall " + std::to_string(process));
        }
    } else {
        if (others != 0) {
            out.comment(std::string("trace mask ") + hex +
                        ": bits of no category, which no command sets without all the others");
        }
        out.command("no debug kiv all");
        if (syscall && process >= 0) {
            out.command("debug kiv syscall " + std::to_string(process));
        } else if (syscall) {
            out.comment("system-call tracing is on for a process that cannot be read: debug "
                        "kiv syscall PID");
        }
    }
    if (collector != syscall) {
        out.comment(std::string("the trace collector ") + (collector ? "runs" : "is stopped") +
                    " while system-call tracing is " + (syscall ? "on" : "off") +
                    ", which no command sets");
    }
    for (const trace_category &c : kiv::platform::trace_categories) {
        if (c.bit != syscall_bit) { // traced per process: said above
            out.command(std::string((mask & c.bit) != 0 ? "" : "no ") + "debug kiv " + c.keyword);
        }
    }
}

// ---- watermark parameters of every SAP ---------------------------------------------------

// The views of the statistics tree that hold SAPs: sup, lc and the supervisor's vnodes.
struct tree_node {
    std::string name;
    uint32_t kind; // KIV_TOK_SUP or KIV_TOK_LC
    int vnode;
};

std::vector<tree_node> tree_nodes() {
    std::vector<tree_node> nodes;
    std::error_code ec;
    std::filesystem::directory_iterator dirs(device_path("/proc/orvo/sw/kiv"), ec);
    for (; !ec && dirs != std::filesystem::directory_iterator(); dirs.increment(ec)) {
        const std::string name = dirs->path().filename().string();
        if (!dirs->is_directory(ec)) {
            continue;
        }
        if (name == "sup" || name == "lc") {
            nodes.push_back({name, name == "sup" ? KIV_TOK_SUP : KIV_TOK_LC, 0});
        } else if (name.rfind("sup-", 0) == 0 && name.size() <= 6) {
            std::optional<long long> vnode = parse_whole(name.substr(4));
            if (vnode && *vnode >= 1 && *vnode <= 15 && name[4] != '0' && name[4] != '+' &&
                name[4] != '-') {
                nodes.push_back({name, KIV_TOK_SUP, static_cast<int>(*vnode)});
            }
        }
    }
    std::sort(nodes.begin(), nodes.end(), [](const tree_node &a, const tree_node &b) {
        return std::make_pair(a.kind, a.vnode) < std::make_pair(b.kind, b.vnode);
    });
    return nodes;
}

struct wm_parameters {
    long long threshold, interval, max_peaks;
    bool operator==(const wm_parameters &) const = default;
};

std::optional<wm_parameters> parse_wm(const std::optional<std::string> &text) {
    int pct = 0;
    int bytes = 0;
    int interval = 0;
    int peaks = 0;
    if (!text ||
        std::sscanf(text->c_str(), "threshold(%d%% %d bytes) interval(%d sec) max peak count(%d)",
                    &pct, &bytes, &interval, &peaks) != 4) {
        return std::nullopt;
    }
    return wm_parameters{pct, interval, peaks};
}

// The SAPs that the node's listing names (a header line, then one tab-led line per SAP).
std::optional<std::vector<long long>> listed_saps(output_capture &capture, handler_fn fn,
                                                  const tree_node &node) {
    std::optional<std::string> text =
        capture.call(fn, {keyword(node.kind), text_token(KIV_TOK_NODE_NAME, node.name)});
    if (!text || text->rfind(node.name + "\tsap\t", 0) != 0) {
        return std::nullopt;
    }
    std::vector<long long> saps;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::size_t end = line.find('\t', 1);
        std::optional<long long> sap =
            line.empty() || line[0] != '\t' ? std::nullopt : parse_whole(line.substr(1, end - 1));
        if (!sap) {
            return std::nullopt;
        }
        saps.push_back(*sap);
    }
    return saps;
}

// One line per SAP whose parameters are not the node's defaults: the three parameters
// that a command may set; what is outside that is a comment of its own.
void print_sap_watermark(view_writer &out, const tree_node &node, long long sap,
                         const wm_parameters &wm) {
    const std::string head = "kiv watermark sap " + std::to_string(sap) + " node " + node.name;
    struct parameter {
        const char *word;
        long long value;
    };
    const parameter parameters[] = {
        {"threshold", wm.threshold}, {"interval", wm.interval}, {"max-peaks", wm.max_peaks}};
    std::string line = head;
    for (const parameter &p : parameters) {
        const std::string option = std::string(" ") + p.word + " " + std::to_string(p.value);
        if (grammar_accepts(head + option)) {
            line += option;
        } else {
            out.comment("SAP " + std::to_string(sap) + " on " + node.name + ": " + p.word + " " +
                        std::to_string(p.value) + ", which no command sets");
        }
    }
    if (line != head) {
        out.command(line);
    }
}

// False when the node's SAPs or defaults cannot be read.
bool print_node_watermarks(view_writer &out, output_capture &capture, handler_fn listing,
                           handler_fn watermark, const tree_node &node) {
    const std::optional<std::vector<long long>> saps = listed_saps(capture, listing, node);
    const std::optional<wm_parameters> defaults = parse_wm(capture.call(
        watermark, {keyword(KIV_TOK_SETTINGS_SHOW), text_token(KIV_TOK_NODE_NAME, node.name)}));
    if (!saps || !defaults) {
        out.unknown("watermark parameters of the SAPs on " + node.name);
        return false;
    }
    for (long long sap : *saps) {
        const std::optional<wm_parameters> wm =
            parse_wm(capture.call(watermark, {number_token(KIV_TOK_SAP, static_cast<int32_t>(sap)),
                                              text_token(KIV_TOK_NODE_NAME, node.name)}));
        if (!wm) {
            out.unknown("watermark parameters of SAP " + std::to_string(sap) + " on " + node.name);
        } else if (!(*wm == *defaults)) {
            print_sap_watermark(out, node, sap, *wm);
        }
    }
    return true;
}

void print_sap_watermarks(const handler_library *library, view_writer &out) {
    handler_fn listing = library != nullptr ? library->find("kiv_cli_show_saps") : nullptr;
    handler_fn watermark = library != nullptr ? library->find("kiv_cli_watermark_func") : nullptr;
    const std::vector<tree_node> nodes = tree_nodes();
    output_capture capture;
    if (nodes.empty() || !capture.ready()) {
        out.unknown("watermark parameters of the SAPs");
        return;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!print_node_watermarks(out, capture, listing, watermark, nodes[i])) {
            // A node that cannot list its SAPs: the device state is out of reach, and
            // asking the other nodes would only repeat the failure.
            for (std::size_t later = i + 1; later < nodes.size(); ++later) {
                out.unknown("watermark parameters of the SAPs on " + nodes[later].name);
            }
            return;
        }
    }
}

// ---- loaded filters ---------------------------------------------------------------------

// The filter session as the tool's "show" heads it:
// "filter session: SCRIPT since DATE TIME, relay Y, memory size 2, keep 0".
struct filter_session {
    std::string script;
    bool relay = false;
    int memory = 0;
    int keep = 0;
    std::string sections; // the tool's lines under the head
};

std::optional<filter_session> parse_session(const std::string &head) {
    const std::string prefix = "filter session: ";
    const std::size_t options = head.rfind(", relay ");
    const std::size_t since =
        options == std::string::npos ? options : head.rfind(" since ", options);
    if (head.rfind(prefix, 0) != 0 || since == std::string::npos || since < prefix.size()) {
        return std::nullopt;
    }
    filter_session session;
    session.script = head.substr(prefix.size(), since - prefix.size());
    char relay[2] = {};
    int used = 0;
    if (std::sscanf(head.c_str() + options, ", relay %1[YN], memory size %d, keep %d%n", relay,
                    &session.memory, &session.keep, &used) != 3 ||
        head.c_str()[options + static_cast<std::size_t>(used)] != '\0') {
        return std::nullopt;
    }
    session.relay = relay[0] == 'Y';
    return session;
}

std::string file_text(const std::string &path) {
    std::ifstream in(device_path(path));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool regular_file(const std::string &path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(device_path(path), ec);
}

std::string tool_options(const filter_session &s) {
    return " memory " + std::to_string(s.memory) + (s.keep == 1 ? " verbose" : "");
}

// The transaction filter, from the script that it loaded while that is still the
// transaction filter's own text: with the opcode that starts a trace, if any.
std::optional<std::string> transaction_command(const filter_session &s) {
    if (s.relay) {
        return std::nullopt;
    }
    const std::string script = file_text(s.script);
    const bool prints = script.find("[after_kiv_send] {") != std::string::npos &&
                        script.find("[after_kiv_recv] {") != std::string::npos;
    const bool starts = s.sections.find("[start_trx]") != std::string::npos;
    int opcode = 0;
    const bool has_opcode =
        std::sscanf(script.c_str(), "[start_trx] { if (send.opcode == %d ) {", &opcode) == 1;
    if (!prints || has_opcode != starts) {
        return std::nullopt;
    }
    return "kiv filter transaction" + (has_opcode ? " opcode " + std::to_string(opcode) : "") +
           tool_options(s);
}

void print_session(view_writer &out, const filter_session &s, const std::string &head) {
    const std::string bootflash = "/bootflash/";
    const std::string name = s.script.substr(std::min(s.script.size(), bootflash.size()));
    if (s.keep != 0 && s.keep != 1) {
        out.comment(head + " (no command keeps " + std::to_string(s.keep) + ")");
        return;
    }
    if (s.script.rfind(bootflash, 0) == 0 && !name.empty() && name.find('/') == std::string::npos &&
        regular_file(s.script)) {
        out.command("kiv filter file " + command_word(name) + (s.relay ? " relay" : "") +
                    tool_options(s));
        return;
    }
    if (s.script == "/tmp/trx_id_fil") {
        if (std::optional<std::string> line = transaction_command(s)) {
            out.command(*line);
            return;
        }
    }
    out.comment(head + " (its script is no longer on bootflash)");
}

// The send-failure filter as its command writes it: the hook, the condition of the
// SAP and opcode terms, every n-th event, and the error or the kernel variable.
struct send_failure {
    bool remote_post = false;
    int every = 0;
    int source_sap = 0, dest_sap = 0, opcode = 0; // 0: no term
    int kernel_variable = 0;                      // 0: fail with the error instead
    std::string error;                            // "EBUSY", "EPIPE" or "ENOMEM"
};

std::string condition_of(const send_failure &f) {
    std::string terms;
    const std::pair<const char *, int> parts[] = {
        {"ssap", f.source_sap}, {"dsap", f.dest_sap}, {"opcode", f.opcode}};
    for (const auto &[field, value] : parts) {
        if (value != 0) {
            terms += (terms.empty() ? "(" : "&&(") + std::string(field) +
                     "==" + std::to_string(value) + ")";
        }
    }
    return terms.empty() ? "FALSE" : terms;
}

std::string script_of(const send_failure &f) {
    const std::string condition = condition_of(f);
    return std::string(f.remote_post ? "[before_kiv_remote_post] {\n" : "[before_kiv_send] {\n") +
           "\tif(" + condition + ") { eventcnt++; } \n" + "\tif((eventcnt%" +
           std::to_string(f.every) + " == 0) && " + condition + ") {\n" +
           (f.kernel_variable != 0
                ? "\t\tset_kern_var(kern_var," + std::to_string(f.kernel_variable) + ",1);"
                : "\t\treturn(" + f.error + ");") +
           " break;\n\t}\n}\n";
}

// The terms of a condition: "FALSE", or "(ssap==N)", "(dsap==N)", "(opcode==N)" in this
// order, joined by "&&".
bool parse_condition(const std::string &condition, send_failure &f) {
    if (condition == "FALSE") {
        return true;
    }
    std::size_t at = 0;
    for (const auto &[field, value] : {std::pair<const char *, int *>{"ssap", &f.source_sap},
                                       {"dsap", &f.dest_sap},
                                       {"opcode", &f.opcode}}) {
        const std::string head = (at == 0 ? "(" : "&&(") + std::string(field) + "==";
        if (condition.compare(at, head.size(), head) != 0) {
            continue;
        }
        const std::size_t close = condition.find(')', at);
        std::optional<long long> number =
            close == std::string::npos
                ? std::nullopt
                : parse_whole(condition.substr(at + head.size(), close - at - head.size()));
        if (!number || *number < INT32_MIN || *number > INT32_MAX) {
            return false;
        }
        *value = static_cast<int>(*number);
        at = close + 1;
    }
    return at == condition.size() && at != 0;
}

// The send-failure command that wrote the loaded script, when the script file still holds
// that command's text and the tool's listing agrees with it.
std::optional<std::string> send_failure_command(const std::string &sections) {
    const std::string text = file_text("/tmp/kiv_send_fail_fil");
    std::istringstream lines(text);
    std::string hook;
    std::string counts;
    std::string acts;
    std::getline(lines, hook);
    std::getline(lines, counts);
    std::getline(lines, acts);
    send_failure f;
    f.remote_post = hook == "[before_kiv_remote_post] {";
    const std::string count_head = "\tif(";
    const std::string count_tail = ") { eventcnt++; } ";
    if (counts.size() < count_head.size() + count_tail.size() || counts.rfind(count_head, 0) != 0 ||
        counts.compare(counts.size() - count_tail.size(), count_tail.size(), count_tail) != 0 ||
        !parse_condition(
            counts.substr(count_head.size(), counts.size() - count_head.size() - count_tail.size()),
            f) ||
        std::sscanf(acts.c_str(), "\tif((eventcnt%%%d == 0) && ", &f.every) != 1) {
        return std::nullopt;
    }
    char error[8] = {};
    std::string last = text.substr(std::min(text.size(), text.find("\t\t")));
    if (std::sscanf(last.c_str(), "\t\tset_kern_var(kern_var,%d,1);", &f.kernel_variable) != 1 &&
        std::sscanf(last.c_str(), "\t\treturn(%7[A-Z]);", error) != 1) {
        return std::nullopt;
    }
    f.error = error;
    const std::string action = f.kernel_variable != 0 ? "set_kern_var" : "return(" + f.error + ")";
    const std::string listed = std::string("    [") +
                               (f.remote_post ? "before_kiv_remote_post" : "before_kiv_send") +
                               "] ";
    if (script_of(f) != text || sections.rfind(listed, 0) != 0 ||
        sections.find(": " + action + "\n") == std::string::npos ||
        (f.kernel_variable == 0 && f.error != "EBUSY" && f.error != "EPIPE" &&
         f.error != "ENOMEM")) {
        return std::nullopt;
    }
    std::string command = "kiv fault send-failure";
    if (f.remote_post) {
        command += " remote-post";
    }
    if (f.kernel_variable != 0) {
        command += " kernel-variable " + std::to_string(f.kernel_variable);
    } else {
        std::string word = f.error;
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        command += " error " + word;
    }
    command += " every " + std::to_string(f.every);
    const std::pair<const char *, int> terms[] = {
        {"source-sap", f.source_sap}, {"dest-sap", f.dest_sap}, {"opcode", f.opcode}};
    for (const auto &[word, value] : terms) {
        if (value != 0) {
            command += std::string(" ") + word + " " + std::to_string(value);
        }
    }
    return command;
}

// What the filter tool has loaded, as its "show" lists it: the session, then the scripts
// loaded without relay, which only the fault commands load: the send-failure filter as
// its command, the one-shot queue-limit filter as a comment.
void print_filters(const handler_library *library, view_writer &out) {
    std::optional<std::string> text =
        captured(library, "kiv_dbg_trx_id_handler", {keyword(KIV_TOK_FILTERS_SHOW)});
    if (!text || text->rfind("filter session: ", 0) != 0) {
        out.unknown("loaded filters");
        return;
    }
    std::istringstream lines(*text);
    std::string head;
    std::getline(lines, head);
    std::optional<filter_session> session;
    if (head != "filter session: none") {
        session = parse_session(head);
        if (!session) {
            out.unknown("filter session");
        }
    }
    std::string line;
    while (std::getline(lines, line) && line.rfind("    ", 0) == 0) {
        if (session) {
            session->sections += line + "\n";
        }
    }
    if (session) {
        print_session(out, *session, head);
    }
    struct loaded_script {
        std::string script, sections;
    };
    std::vector<loaded_script> loaded;
    while (std::getline(lines, line)) {
        const std::size_t since = line.rfind(" since ");
        if (line.rfind("  /", 0) == 0 && since != std::string::npos) {
            loaded.push_back({line.substr(2, since - 2), {}});
        } else if (line.rfind("    ", 0) == 0 && !loaded.empty()) {
            loaded.back().sections += line + "\n";
        }
    }
    for (const loaded_script &l : loaded) {
        std::optional<std::string> command;
        if (l.script == "/tmp/kiv_send_fail_fil") {
            command = send_failure_command(l.sections);
        }
        if (command) {
            out.command(*command);
        } else {
            out.comment("loaded without relay by a fault command: " + l.script);
        }
    }
}

} // namespace

int print_settings(const handler_library *library) {
    view_writer out;
    print_tunables(out);
    print_collection(out);
    print_watermark_switches(out);
    print_timer(library, out);
    print_buffer_settings(out);
    print_trace(out);
    print_sap_watermarks(library, out);
    print_filters(library, out);
    std::fputs(out.text().c_str(), stdout);
    return out.complete() ? 0 : 1;
}

} // namespace kivsh
