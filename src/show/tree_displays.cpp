// SPDX-License-Identifier: Apache-2.0
// The statistics tree displays: each prints one file of the tree, or one error line.
// Ten of them show a fixed file; the state and basket displays pick theirs by keyword.
#include "frame/export.h"
#include "frame/node_sel.h"
#include "frame/parse_context.h"
#include "frame/sysroot.h"
#include "frame/token_table.h"
#include "frame/tree.h"
#include "platform/kiv_settings.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cstdio>
#include <string_view>

namespace kiv::show {
namespace {

using namespace kiv::frame;

// Each handler pairs a constant display record with the command's context and returns 0 once text
// is printed or 1 after a failure. Fixed files go through show_file, which turns the record into a
// host path and prints it; the state and basket handlers go through show_keyword_file, which scans
// the tokens and holds the text in a buffer until the scan ends. The root has to be checked before
// any path is built, and an unusable one ends the command with 1. The records are constants, so
// calls share no changing state here.
enum class node_from { full_path, root_level, any_node, command };

struct file_display {
    const char *file; // full device path, or relative to the node's directory
    node_from node;
    // A record whose node is not full_path needs a real string here, because show_file hands it to
    // std::puts, which does not accept null.
    const char *missing_line;    // path not found; null where the path is not tested
    const char *unreadable_line; // open or read failure
};

constexpr file_display memory_display{"/proc/orvo/sw/kiv/mem/stats", node_from::full_path, nullptr,
                                      "error fetching KIV memory information "};
constexpr file_display memory_buddy_display{"/proc/orvo/sw/kiv/mem/buddy", node_from::full_path,
                                            nullptr, "error fetching KIV memory information "};
constexpr file_display buffers_display{"buffers", node_from::root_level,
                                       "error fetching kiv buffers information ",
                                       "error fetching KIV buffers information "};
// The debug command rewrites the mask through this same file constant and KIV_NODE_ANY, so both
// commands look the file up in the same way.
constexpr file_display trace_display{platform::trace_mask_file, node_from::any_node,
                                     "error fetching KIV trace information ",
                                     "error fetching kiv trace information "};
// The state display can reach this file too, through its history keyword, but reports failures
// with other lines.
constexpr file_display history_display{"state/history", node_from::command,
                                       "error fetching kiv state history information ",
                                       "error fetching KIV state_history information "};
// Both failures print the same text from here down to the sequence numbers, so the output does not
// tell a missing file from an unreadable one.
constexpr file_display gsync_state_display{"sync/gsync_state", node_from::command,
                                           "error fetching kiv gsync state information ",
                                           "error fetching kiv gsync state information "};
constexpr file_display standby_stats_display{"sync/standby_stats", node_from::command,
                                             "error fetching kiv standby stats information ",
                                             "error fetching kiv standby stats information "};
constexpr file_display active_stats_display{"sync/active_stats", node_from::command,
                                            "error fetching kiv active stats information ",
                                            "error fetching kiv active stats information "};
constexpr file_display sync_mode_display{"sync/sync_mode", node_from::command,
                                         "error fetching kiv sync mode information ",
                                         "error fetching kiv sync mode information "};
constexpr file_display sequence_numbers_display{"sync/seq_no", node_from::command,
                                                "error fetching KIV sync seqno information ",
                                                "error fetching KIV sync seqno information "};

kiv_node_sel selector_for(const file_display &display, const cli_cmd_ctx *ctx) {
    switch (display.node) {
    case node_from::root_level:
        return KIV_NODE_NONE;
    case node_from::any_node:
        return KIV_NODE_ANY;
    // Serves node_from::command. A full_path record would land here as well, but show_file places
    // such a file without asking for a selector.
    default:
        return cli_node_sel_get(ctx);
    }
}

// 0 when the file was printed, 1 after an error line. The root is read once, by the
// caller; the file is placed under it once, for the existence test and the read.
int show_file(const sysroot_view &root, const file_display &display, const cli_cmd_ctx *ctx) {
    host_path file;
    if (display.node == node_from::full_path) {
        // No existence test is made on this branch, so an absent file surfaces as a read failure
        // and gets unreadable_line.
        place_under_root(root, display.file, file);
    } else if (find_tree_file(root, selector_for(display, ctx), 0, display.file, file) != 0) {
        std::puts(display.missing_line);
        return 1;
    }
    if (kiv_read_print(file) != 0) {
        std::puts(display.unreadable_line);
        return 1;
    }
    return 0;
}

int show_file(const file_display &display, const cli_cmd_ctx *ctx) {
    sysroot_view root = checked_root();
    // An unusable root gives 1 with no line from this function, and the context is not looked at.
    return root.usable ? show_file(root, display, ctx) : 1;
}

// A display whose file is chosen by keyword tokens: every keyword reads its file into
// the same buffer, and the text read last is printed once, after the scan.
struct keyword_file {
    const char *file;
    const char *missing_line;
};

using keyword_files = token_row<keyword_file>[2];

struct keyword_display {
    // A reference, so the array must outlive the record; both arrays used here are namespace
    // constants.
    const keyword_files &files;
    const char *unreadable_line;
};

constexpr keyword_files state_files = {
    {KIV_TOK_STATE_CURRENT, {"state/current", "error fetching kiv state current information"}},
    {KIV_TOK_STATE_HISTORY, {"state/history", "error fetching kiv state history information"}},
};
// A repeated id would make two rows claim one token, so it stops the build.
static_assert(ids_unique(state_files));
constexpr keyword_display state_display{state_files, "error fetching kiv state information "};

constexpr keyword_files basket_files = {
    {KIV_TOK_BASKET_CONTENT,
     {"sync/basket/content", "error fetching kiv basket content information"}},
    {KIV_TOK_BASKET_STATS, {"sync/basket/stats", "error fetching kiv basket stats information"}},
};
static_assert(ids_unique(basket_files));
constexpr keyword_display basket_display{basket_files, "error fetching kiv basket information "};

// With the current and then the history keyword given, both files are read but only the history
// text is printed.
int show_keyword_file(const sysroot_view &root, const keyword_display &display,
                      const cli_cmd_ctx *ctx, node_choice node) {
    tree_text text;
    // Without a matching keyword nothing fills the buffer and last_result stays 0, so the command
    // prints an empty line and returns 0.
    text[0] = '\0';
    long last_result = 0;
    scan_outcome scan =
        scan_tokens(ctx, display.files, [&](const keyword_file &chosen, const cli_token *, int) {
            host_path file;
            if (find_tree_file(root, node.sel, node.vnode, chosen.file, file) != 0) {
                std::puts(chosen.missing_line);
                // A missing file ends the command at once: text read for an earlier keyword is
                // dropped and later keywords are not tried.
                return scan_step::stop;
            }
            // Only the last read counts. If the first file fails and the second succeeds, the
            // failure is forgotten and the second text is printed.
            last_result = read_tree_text(file, text);
            return scan_step::next;
        });
    if (scan.stopped()) {
        return 1;
    }
    if (last_result < 0) {
        std::puts(display.unreadable_line);
        return 1;
    }
    std::puts(text);
    return 0;
}

// The buddy display names the tree's root first, on every call: "path = %s\n" with it.
constexpr std::string_view buddy_path_line = "path = /proc/orvo/sw/kiv\n";
constexpr std::string_view tree_root = kiv_proc_root;
// The prefix "path = " is 7 characters and the root 17, so the root is compared from offset 7 and
// the newline must be all that remains from offset 24. Changing kiv_proc_root alone breaks the
// build instead of printing a stale path.
static_assert(buddy_path_line.substr(0, 7) == "path = " &&
              buddy_path_line.substr(7, tree_root.size()) == tree_root &&
              buddy_path_line.substr(7 + tree_root.size()) == "\n");

} // namespace
} // namespace kiv::show

using namespace kiv::show;

KIV_EXPORT int kiv_cli_show_memory(cli_cmd_ctx *ctx) {
    return show_file(memory_display, ctx);
}

KIV_EXPORT int kiv_cli_show_memory_buddy(cli_cmd_ctx *ctx) {
    kiv::frame::sysroot_view root = kiv::frame::checked_root();
    if (!root.usable) {
        return 1;
    }
    // Written after the root check but before the file is read, so the path line appears even when
    // the read then fails. The line carries its own newline, which std::puts would double.
    std::fwrite(buddy_path_line.data(), 1, buddy_path_line.size(), stdout);
    return show_file(root, memory_buddy_display, ctx);
}

KIV_EXPORT int kiv_cli_show_state(cli_cmd_ctx *ctx) {
    kiv::frame::sysroot_view root = kiv::frame::checked_root();
    if (!root.usable) {
        return 1;
    }
    // The tokens supply both the node selector and the vnode, and the lookup of each chosen file
    // uses the same pair.
    return show_keyword_file(root, state_display, ctx, kiv::frame::node_from_tokens(ctx));
}

KIV_EXPORT int kiv_cli_show_basket(cli_cmd_ctx *ctx) {
    kiv::frame::sysroot_view root = kiv::frame::checked_root();
    if (!root.usable) {
        return 1;
    }
    // The basket has no node name and no vnode.
    return show_keyword_file(root, basket_display, ctx,
                             {kiv::frame::cli_node_sel_get(ctx), 0, false});
}

KIV_EXPORT int kiv_cli_show_buffers(cli_cmd_ctx *ctx) {
    return show_file(buffers_display, ctx);
}
KIV_EXPORT int kiv_cli_show_trace(cli_cmd_ctx *ctx) {
    return show_file(trace_display, ctx);
}
KIV_EXPORT int kiv_cli_show_history(cli_cmd_ctx *ctx) {
    return show_file(history_display, ctx);
}

KIV_EXPORT int kiv_cli_show_gsync_state(cli_cmd_ctx *ctx) {
    return show_file(gsync_state_display, ctx);
}

KIV_EXPORT int kiv_cli_show_standby_stats(cli_cmd_ctx *ctx) {
    return show_file(standby_stats_display, ctx);
}

KIV_EXPORT int kiv_cli_show_active_stats(cli_cmd_ctx *ctx) {
    return show_file(active_stats_display, ctx);
}

KIV_EXPORT int kiv_cli_show_sync_mode(cli_cmd_ctx *ctx) {
    return show_file(sync_mode_display, ctx);
}

// The context matters here only for the node selector, since the record's node is
// node_from::command.
KIV_EXPORT int kiv_cli_show_sequence_numbers(cli_cmd_ctx *ctx) {
    return show_file(sequence_numbers_display, ctx);
}
