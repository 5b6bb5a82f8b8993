// SPDX-License-Identifier: Apache-2.0
// The statistics tree under /proc/orvo/sw/kiv: naming a node's file, testing that it
// exists, reading and printing it. Paths here are in device form; the system root is put
// in front only where a path reaches the file system. (Writes go through a shell line:
// platform/runner.h.)
#pragma once

#include "frame/sysroot.h"

#include <kiv/cli_ctx.h>

#include <cstddef>
#include <cstdint>

namespace kiv::frame {

inline constexpr char kiv_proc_root[] = "/proc/orvo/sw/kiv";
inline constexpr std::size_t tree_path_size = 64;
inline constexpr std::size_t tree_text_size = 4096;
inline constexpr std::size_t tree_read_limit = tree_text_size - 1;

using tree_path = char[tree_path_size];
using tree_text = char[tree_text_size];

// Indexed by kiv_node_sel 0 to 2.
inline constexpr const char *kiv_node_dir_names[3] = {"unknown", "sup", "lc"};

// The directory name of a selector; "unknown" for any selector outside the table.
const char *node_dir_name(kiv_node_sel sel);

// Writes the path of `rel` for the selector; 0 when it exists, -1 when it does not
// (or would not fit the buffer). The buffer holds a path on every return. The forms
// with a root take the one that the call has read already.
int kiv_proc_path_build(tree_path &path, kiv_node_sel sel, const char *rel);
int kiv_proc_path_build(const sysroot_view &root, tree_path &path, kiv_node_sel sel,
                        const char *rel);

// What a display needs of the path builders: the file that the same test finds, placed
// under the root once, for the existence test and for the read. 0 or -1 as they return.
int find_tree_file(const sysroot_view &root, kiv_node_sel sel, uint8_t vnode, const char *rel,
                   host_path &file);

// True when the file system can report the status of the device path under the root.
bool device_path_exists(const char *device_path);

// One read of at most 4095 bytes into `text`; a final line end gives way to the
// terminator. Returns the read's result, or -1 when the file cannot be opened (or its
// path could not be placed under the root).
long read_tree_text(const char *device_path, tree_text &text);
long read_tree_text(const host_path &file, tree_text &text);

// Prints the file with puts(); 0, or -1 (nothing printed) when it cannot be read.
int kiv_read_print(const host_path &file);

} // namespace kiv::frame
