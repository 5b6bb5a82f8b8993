// SPDX-License-Identifier: Apache-2.0
// The service's numeric settings in the conf/ directory of a node: the low watermark,
// the queue limit switch, the five collection settings, and the helpers that write a
// number into a conf/ file or print one with a label.
#include "frame/bounded_text.h"
#include "frame/export.h"
#include "frame/parse_context.h"
#include "frame/sysroot.h"
#include "frame/token_table.h"
#include "frame/tree.h"
#include "platform/kiv_settings.h"
#include "platform/runner.h"

#include <kiv/handlers.h>
#include <kiv/sysroot.h>
#include <kiv/tokens.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kiv::tune {
namespace {

using namespace kiv::frame;

// Commands that only debug images offer test for this directory first.
constexpr char debug_plugin_dir[] = "/debug-plugin/lc/orvo/bin";

constexpr char low_wm_file[] = "conf/l_watermark";
constexpr char qlimit_file[] = "conf/qlimit";

inline constexpr std::size_t conf_name_size = 64;
using conf_name = char[conf_name_size];

using platform::collect_number_count;
using platform::collect_numbers;
using platform::collect_setting;
using platform::collect_switch;

enum class collect_effect { take_number, enable_on, enable_off, defaults, forget };

struct collect_token {
    collect_effect effect;
    std::size_t setting; // for take_number
};

constexpr token_row<collect_token> collect_tokens[] = {
    {KIV_TOK_COLLECT_THRESHOLD_SYS, {collect_effect::take_number, platform::collect_threshold_sys}},
    {KIV_TOK_COLLECT_THRESHOLD_SAP, {collect_effect::take_number, platform::collect_threshold_sap}},
    {KIV_TOK_COLLECT_INTERVAL, {collect_effect::take_number, platform::collect_interval}},
    {KIV_TOK_COLLECT_TOP_SAP_COUNT, {collect_effect::take_number, platform::collect_top_sap_count}},
    {KIV_TOK_COLLECT_ENABLE, {collect_effect::enable_on, 0}},
    {KIV_TOK_COLLECT_DISABLE, {collect_effect::enable_off, 0}},
    {KIV_TOK_COLLECT_DEFAULT, {collect_effect::defaults, 0}},
    {KIV_TOK_SETTINGS_SHOW, {collect_effect::forget, 0}},
};
static_assert(ids_unique(collect_tokens));

// What the tokens of one collection command ask for.
struct collect_request {
    int32_t values[collect_number_count] = {};
    int32_t enable = 0;
    bool enable_given = false;
    bool counted = false; // at least one setting was given (and not forgotten)
};

bool command_available() {
    if (device_path_exists(debug_plugin_dir)) {
        return true;
    }
    std::fputs("this command is not available\n", stdout);
    return false;
}

// The result of system() is a wait status: only a shell that ran and exited with 0
// did the write.
int write_status(int shell_result) {
    return shell_result == 0 ? 0 : 1;
}

// Names and labels reach a shell line, which takes them only as checked words and
// quoted text. A ".." part of a name would lead the path out of conf/, and out of the
// tree.
bool climbs(const char *name) {
    for (const char *part = name; part != nullptr; part = std::strchr(part, '/')) {
        part += *part == '/' ? 1 : 0;
        if (part[0] == '.' && part[1] == '.' && (part[2] == '/' || part[2] == '\0')) {
            return true;
        }
    }
    return false;
}

// A conf/ file of a node: its relative name and its path.
struct conf_file {
    conf_name rel;
    tree_path path;
    std::optional<platform::shell_word> word; // the path, for a shell line
};

// "seting" and the other lines' spelling and trailing blanks are the device's own:
// they are kept exactly as it prints them.
void print_conf_error(const conf_file &file) {
    std::printf("error fetching/seting kiv %s\n", file.rel);
}

// Resolves conf/<name> on the node; false after the helpers' error line.
bool resolve_conf(const sysroot_view &root, uint32_t node_sel, const char *name, conf_file &file) {
    // A cut name is never resolved: it makes the path too long for the builder.
    bounded_text<conf_name_size, cut_mode::keep_head> rel;
    rel.append_text("conf/");
    rel.append_text(name == nullptr ? "" : name);
    std::memcpy(file.rel, rel.c_str(), rel.size() + 1);
    std::optional<platform::shell_word> rel_word = platform::shell_word::of(file.rel);
    if (name == nullptr || !rel_word || climbs(name) ||
        platform::tree_path_word(root, file.path, static_cast<kiv_node_sel>(node_sel), *rel_word,
                                 file.word) != 0) {
        print_conf_error(file);
        return false;
    }
    return true;
}

// The number through the shell's echo; the result of system().
int echo_write(const sysroot_view &root, int32_t value,
               const std::optional<platform::shell_word> &device_path) {
    return platform::long_shell_line()
        .add_text("echo ")
        .add_number(value)
        .add_text(" > ")
        .add_checked_path(root, device_path)
        .add_text("\n")
        .run();
}

enum class print_end { printed, not_composed, shell_failed };

// "label: " on a line of its own, then the file as /bin/cat prints it. Nothing runs
// when the line could not be composed whole; a shell that did not end with 0 has said
// why on standard error (cat's own line).
print_end print_labelled(const sysroot_view &root, const char *label,
                         const std::optional<platform::shell_word> &device_path) {
    std::optional<platform::quoted_text> shown = platform::quoted_text::of(label);
    if (!shown) {
        return print_end::not_composed;
    }
    platform::long_shell_line line;
    line.add_text("echo ")
        .add_quoted(*shown, ": ")
        .add_text(";")
        .add_text(platform::cat_program)
        .add_text(" ")
        .add_checked_path(root, device_path);
    if (!line.composed()) {
        return print_end::not_composed;
    }
    return line.run() == 0 ? print_end::printed : print_end::shell_failed;
}

void apply_collect_token(const collect_token &entry, const cli_token *tok, collect_request &req) {
    switch (entry.effect) {
    case collect_effect::take_number:
        // A number token that carries no number has no effect.
        if (token_number(tok, req.values[entry.setting])) {
            req.counted = true;
        }
        return;
    case collect_effect::enable_on:
    case collect_effect::enable_off:
        req.enable = entry.effect == collect_effect::enable_on ? 1 : 0;
        req.enable_given = true;
        req.counted = true;
        return;
    case collect_effect::defaults:
        for (std::size_t i = 0; i < collect_number_count; ++i) {
            req.values[i] = collect_numbers[i].default_value;
        }
        req.enable = collect_switch.default_value;
        req.enable_given = true;
        req.counted = true;
        return;
    case collect_effect::forget:
        req.counted = false;
        return;
    }
}

collect_request read_collect_tokens(const cli_cmd_ctx *ctx) {
    collect_request req;
    scan_tokens(ctx, collect_tokens, [&req](const collect_token &entry, const cli_token *tok, int) {
        apply_collect_token(entry, tok, req);
        return scan_step::next;
    });
    return req;
}

// Helpers are called by their exported names so that a host that replaces them is obeyed.
// Each returns 1 when a helper failed (its line says which); the others still run.
int write_collect_settings(const collect_request &req) {
    int status = 0;
    for (std::size_t i = 0; i < collect_number_count; ++i) {
        if (req.values[i] != 0 &&
            kiv_cli_collect_set(collect_numbers[i].file, req.values[i]) != 0) {
            status = 1;
        }
    }
    if (req.enable_given && kiv_cli_collect_set(collect_switch.file, req.enable) != 0) {
        status = 1;
    }
    return status;
}

int print_collect_settings() {
    int status = 0;
    for (const collect_setting &setting : collect_numbers) {
        if (kiv_cli_collect_print(setting.label, setting.file) != 0) {
            status = 1;
        }
    }
    if (kiv_cli_collect_print(collect_switch.label, collect_switch.file) != 0) {
        status = 1;
    }
    return status;
}

// The root and the conf/ file that the two helpers start from; false after the line
// that says why.
bool find_helper_file(uint32_t node_sel, const char *name, sysroot_view &root, conf_file &file) {
    root = checked_root();
    return root.usable && resolve_conf(root, node_sel, name, file);
}

// What the two commands of debug images check first: a usable root, a debug image, and
// their file in the supervisor's conf/. False after the line that says why.
bool find_gated_file(const platform::shell_word &file, const char *missing_line, tree_path &path,
                     std::optional<platform::shell_word> &word) {
    if (!root_usable() || !command_available()) {
        return false;
    }
    if (platform::tree_path_word(current_sysroot(), path, KIV_NODE_SUP, file, word) != 0) {
        std::puts(missing_line);
        return false;
    }
    return true;
}

} // namespace
} // namespace kiv::tune

using namespace kiv::tune;
using namespace kiv::frame;

KIV_EXPORT int kiv_cli_low_wm_set(cli_cmd_ctx *ctx) {
    tree_path path;
    std::optional<kiv::platform::shell_word> word;
    if (!find_gated_file(low_wm_file, "error fetching/seting kiv low_wm", path, word)) {
        return 1;
    }
    int32_t value = 0;
    if (!token_number(token_at(ctx, 0), value)) {
        std::puts("error setting kiv low_wm: no value given");
        return 1;
    }
    return write_status(echo_write(current_sysroot(), value, word));
}

KIV_EXPORT int kiv_qlimit_set(cli_cmd_ctx *ctx) {
    tree_path path;
    std::optional<kiv::platform::shell_word> word;
    if (!find_gated_file(qlimit_file, "error setting KIV qlimit ", path, word)) {
        return 1;
    }
    return write_status(echo_write(current_sysroot(), negated(ctx) ? 0 : 1, word));
}

KIV_EXPORT int kiv_cli_collect_func(cli_cmd_ctx *ctx) {
    if (!root_usable()) {
        return 1;
    }
    collect_request req = read_collect_tokens(ctx);
    return req.counted ? write_collect_settings(req) : print_collect_settings();
}

KIV_EXPORT int kiv_cli_set_value(uint32_t node_sel, const char *name, int32_t value) {
    sysroot_view root{};
    conf_file file;
    if (!find_helper_file(node_sel, name, root, file)) {
        return 1;
    }
    return write_status(echo_write(root, value, file.word));
}

KIV_EXPORT int kiv_cli_print_proc_entry(uint32_t node_sel, const char *label, const char *name) {
    sysroot_view root{};
    conf_file file;
    if (!find_helper_file(node_sel, name, root, file)) {
        return 1;
    }
    const char *shown = label == nullptr ? "" : label;
    print_end end = print_labelled(root, shown, file.word);
    if (end == print_end::not_composed) {
        print_conf_error(file);
    }
    return end == print_end::printed ? 0 : 1;
}

KIV_EXPORT int kiv_cli_collect_set(const char *name, int32_t value) {
    return kiv_cli_set_value(KIV_NODE_SUP, name, value);
}

KIV_EXPORT int kiv_cli_collect_print(const char *label, const char *name) {
    return kiv_cli_print_proc_entry(KIV_NODE_SUP, label, name);
}
