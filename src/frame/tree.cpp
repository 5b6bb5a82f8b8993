// SPDX-License-Identifier: Apache-2.0
#include "frame/tree.h"

#include "frame/bounded_text.h"
#include "frame/sysroot.h"
#include "frame/unique_fd.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::frame {

const char *node_dir_name(kiv_node_sel sel) {
    return sel < 3 ? kiv_node_dir_names[sel] : kiv_node_dir_names[KIV_NODE_NONE];
}

namespace {

using device_path_text = bounded_text<tree_path_size, cut_mode::keep_head>;

// `rel` in a node's directory (the tree's top for no node), joined and cut as
// "%s/%s/%s" (with a vnode "%s/%s-%d/%s", without a node "%s/%s") would be: every
// display builds one or two of these, so the parts are copied, not formatted.
device_path_text join_tree_path(const char *node, uint8_t vnode, const char *rel) {
    device_path_text path;
    path.append_text(kiv_proc_root);
    path.append_text("/");
    if (node != nullptr) {
        path.append_text(node);
        if (vnode != 0) {
            path.append_text("-");
            path.append_number(vnode);
        }
        path.append_text("/");
    }
    path.append_text(rel);
    return path;
}

// The existence test of a joined path; `file` then holds it under the root.
bool exists_under(const sysroot_view &root, const device_path_text &path, host_path &file) {
    struct stat st {};
    return path.fitted() && place_under_root(root, path.view(), file) &&
           ::stat(file.text, &st) == 0;
}

void copy_device_form(const device_path_text &path, tree_path *device) {
    if (device != nullptr) {
        std::memcpy(*device, path.c_str(), path.size() + 1);
    }
}

// The path builders' search: selector 4 tries "sup" and then "lc" (the line card's
// path is left when neither exists); a vnode counts for selector 1 alone.
int locate(const sysroot_view &root, kiv_node_sel sel, uint8_t vnode, const char *rel,
           host_path &file, tree_path *device) {
    if (rel == nullptr) {
        rel = "";
    }
    if (sel == KIV_NODE_ANY) {
        for (const char *node : {"sup", "lc"}) {
            device_path_text path = join_tree_path(node, 0, rel);
            copy_device_form(path, device);
            if (exists_under(root, path, file)) {
                return 0;
            }
        }
        return -1;
    }
    const char *node = sel == KIV_NODE_NONE ? nullptr : node_dir_name(sel);
    device_path_text path = join_tree_path(node, sel == KIV_NODE_SUP ? vnode : 0, rel);
    copy_device_form(path, device);
    return exists_under(root, path, file) ? 0 : -1;
}

} // namespace

bool device_path_exists(const char *device_path) {
    host_path host = host_path_of(device_path);
    struct stat st {};
    return host.ok && ::stat(host.text, &st) == 0;
}

int kiv_proc_path_build(const sysroot_view &root, tree_path &path, kiv_node_sel sel,
                        const char *rel) {
    host_path file;
    return locate(root, sel, 0, rel, file, &path);
}

int kiv_proc_path_build(tree_path &path, kiv_node_sel sel, const char *rel) {
    return kiv_proc_path_build(current_sysroot(), path, sel, rel);
}

int find_tree_file(const sysroot_view &root, kiv_node_sel sel, uint8_t vnode, const char *rel,
                   host_path &file) {
    return locate(root, sel, vnode, rel, file, nullptr);
}

long read_tree_text(const host_path &file, tree_text &text) {
    text[0] = '\0';
    if (!file.ok) {
        return -1;
    }
    unique_fd fd(::open(file.text, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return -1;
    }
    ssize_t n = ::read(fd.get(), text, tree_read_limit);
    if (n <= 0) {
        return n;
    }
    // Only a final line end gives way, so a file without one prints whole.
    std::size_t end = static_cast<std::size_t>(n);
    text[text[end - 1] == '\n' ? end - 1 : end] = '\0';
    return n;
}

long read_tree_text(const char *device_path, tree_text &text) {
    return read_tree_text(host_path_of(device_path), text);
}

int kiv_read_print(const host_path &file) {
    tree_text text;
    if (read_tree_text(file, text) < 0) {
        return -1;
    }
    std::puts(text);
    return 0;
}

} // namespace kiv::frame
