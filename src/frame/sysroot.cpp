// SPDX-License-Identifier: Apache-2.0
#include "frame/sysroot.h"

#include "frame/sysroot_rule.h"

#include <cstdio>
#include <cstring>

namespace kiv::frame {
namespace {

root_text current_root() {
#ifdef KIV_SYSROOT_FROM_ENV
    return read_sysroot();
#else
    return {"", 0, root_fault::none};
#endif
}

// The one line that names why the root cannot be used.
void report(root_fault fault) {
    switch (fault) {
    case root_fault::none:
        return;
    case root_fault::relative:
        std::fputs("kiv: KIV_SYSROOT is not an absolute path\n", stderr);
        return;
    case root_fault::too_long:
        std::fputs("kiv: KIV_SYSROOT is longer than 255 characters\n", stderr);
        return;
    case root_fault::bad_char:
        std::fputs("kiv: KIV_SYSROOT holds a character other than A-Z a-z 0-9 / . _ + -\n", stderr);
        return;
    }
}

sysroot_view view_of(const root_text &root) {
    return {root.view(), root.fault == root_fault::none};
}

} // namespace

sysroot_view checked_root() {
    root_text root = current_root();
    report(root.fault);
    return view_of(root);
}

bool root_usable() {
    return checked_root().usable;
}

sysroot_view current_sysroot() {
    return view_of(current_root());
}

bool host_prefix_of(const sysroot_view &root, const char *device_path, std::string_view &prefix) {
    if (!root.usable || device_path == nullptr ||
        root.text.size() + std::strlen(device_path) >= host_path_size) {
        return false;
    }
    prefix = root.text;
    return true;
}

// Every file access and program start comes through here, so the two parts are
// copied rather than formatted; only the used part of the text is written.
bool place_under_root(const sysroot_view &root, std::string_view device_path, host_path &out) {
    out.text[0] = '\0';
    out.ok = false;
    if (!root.usable || root.text.size() + device_path.size() >= sizeof out.text) {
        return false;
    }
    std::memcpy(out.text, root.text.data(), root.text.size());
    std::memcpy(out.text + root.text.size(), device_path.data(), device_path.size());
    out.text[root.text.size() + device_path.size()] = '\0';
    out.ok = true;
    return true;
}

host_path host_path_of(const sysroot_view &root, std::string_view device_path) {
    host_path out; // the text is terminated, not cleared
    place_under_root(root, device_path, out);
    return out;
}

host_path host_path_of(const char *device_path) {
    if (device_path == nullptr) {
        host_path none{};
        return none;
    }
    return host_path_of(current_sysroot(), device_path);
}

} // namespace kiv::frame
