#include "frame/tree.h"

#include "frame/bounded_text.h"
#include "frame/sysroot.h"
#include "platform/runner.h"
#include "platform/unique_fd.h"

#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::frame {

const char *node_dir_name(kiv_node_sel sel) {
    return sel < 3 ? kiv_node_dir_names[sel] : kiv_node_dir_names[KIV_NODE_NONE];
}

bool device_path_exists(const char *device_path) {
    host_path host = host_path_of(device_path);
    struct stat st {};
    return host.ok && ::stat(host.text, &st) == 0;
}

namespace {

int existing_or_not(tree_path &path, bool fitted) {
    return fitted && device_path_exists(path) ? 0 : -1;
}

int build_any_node(tree_path &path, const char *rel) {
    bool fitted = false;
    for (const char *node : {"sup", "lc"}) {
        fitted = format_into(path, "%s/%s/%s", kiv_proc_root, node, rel);
        if (fitted && device_path_exists(path)) {
            return 0;
        }
    }
    return -1; // the buffer holds the line-card path
}

} // namespace

int kiv_proc_path_build(tree_path &path, kiv_node_sel sel, const char *rel) {
    if (rel == nullptr) {
        rel = "";
    }
    if (sel == KIV_NODE_ANY) {
        return build_any_node(path, rel);
    }
    if (sel == KIV_NODE_NONE) {
        return existing_or_not(path, format_into(path, "%s/%s", kiv_proc_root, rel));
    }
    return existing_or_not(path,
                           format_into(path, "%s/%s/%s", kiv_proc_root, node_dir_name(sel), rel));
}

int kiv_proc_path_build_vnode(tree_path &path, kiv_node_sel sel, uint8_t vnode, const char *rel) {
    if (sel == KIV_NODE_SUP && vnode != 0) {
        if (rel == nullptr) {
            rel = "";
        }
        return existing_or_not(path,
                               format_into(path, "%s/%s-%d/%s", kiv_proc_root, "sup", vnode, rel));
    }
    return kiv_proc_path_build(path, sel, rel);
}

long read_tree_text(const char *device_path, tree_text &text) {
    text[0] = '\0';
    host_path host = host_path_of(device_path);
    if (!host.ok) {
        return -1;
    }
    platform::unique_fd fd(::open(host.text, O_RDONLY | O_CLOEXEC));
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

int kiv_read_print(const char *device_path) {
    tree_text text;
    if (read_tree_text(device_path, text) < 0) {
        return -1;
    }
    std::puts(text);
    return 0;
}

int kiv_echo_write(int32_t value, const char *device_path) {
    return platform::long_shell_line()
        .add("echo %d > ", value)
        .add_path(device_path)
        .add("\n")
        .run();
}

} // namespace kiv::frame
