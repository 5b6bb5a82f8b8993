// SPDX-License-Identifier: Apache-2.0
#include "tools/tool_common.h"

#include "frame/sysroot_rule.h"
#include "model/paths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kiv_sim {

// Turns what a program gets from its command line into values it can work with: a root directory,
// paths, numbers and node views. The path functions and on_state take a root such as tool_root
// finds. The narrower number parsers range-check what parse_number gives, and on failure they
// return false and leave the caller's value as it was.
std::string tool_root(const char *argv0) {
    // Named, the root follows the one rule; unnamed, the program finds it from where it
    // was started, as the device root's orvo/bin holds it.
    const char *env = std::getenv("KIV_SYSROOT");
    if (env != nullptr && *env != '\0') {
        return root_or_slash(kiv::frame::sysroot_of(env));
    }
    std::string_view self = argv0 != nullptr ? argv0 : "";
    size_t slash = self.rfind('/');
    constexpr std::string_view tool_dir = "/orvo/bin";
    // The directory part must end in "/orvo/bin". For "/srv/dev/orvo/bin/show" the last slash is
    // at 17, and 17 - 9 = 8 leaves "/srv/dev". A bare program name has no slash and falls through
    // to "/".
    if (slash != std::string_view::npos && slash >= tool_dir.size() &&
        self.substr(slash - tool_dir.size(), tool_dir.size()) == tool_dir) {
        std::string root(self.substr(0, slash - tool_dir.size()));
        return root.empty() ? "/" : root;
    }
    return "/";
}

std::string device_form(const std::string &root, const std::string &path) {
    std::string prefix = root;
    // With trailing slashes gone, "/srv/dev/" and "/srv/dev" act alike, and a root of "/" becomes
    // empty and strips nothing.
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    std::string rest = path;
    // The character after the prefix must be '/': under root "/srv/dev", "/srv/dev/tmp/x" becomes
    // "/tmp/x" but "/srv/device/x" is kept whole.
    if (!prefix.empty() && path.size() > prefix.size() &&
        path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/') {
        rest = path.substr(prefix.size());
    }
    return host_path("/", rest);
}

// Taking the device form first keeps a root that is already in front from being added twice.
std::string file_of_device(const std::string &root, const std::string &path) {
    return host_path(root, device_form(root, path));
}

bool parse_number(const char *text, int64_t &value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    // strtoll does not clear errno on success, so an old value would look like a failure below.
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16.
    long long parsed = std::strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') {
        // Hexadecimal above the signed range ("0xffffffff" on a 32-bit long long is fine,
        // but keep unsigned 64-bit texts working everywhere).
        errno = 0;
        unsigned long long u = std::strtoull(text, &end, 0);
        if (errno != 0 || end == text || *end != '\0' || *text == '-' || u > UINT32_MAX) {
            return false;
        }
        parsed = static_cast<long long>(u);
    }
    value = parsed;
    return true;
}

bool parse_u32(const char *text, uint32_t &value) {
    int64_t parsed = 0;
    if (!parse_number(text, parsed) || parsed < 0 || parsed > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool parse_i32(const char *text, int32_t &value) {
    int64_t parsed = 0;
    if (!parse_number(text, parsed) || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

const tree_view *view_of_node_name(const std::string &name) {
    if (name == "sup" || name == "lc") {
        return find_view(name == "sup" ? node_sup : node_lc, 0);
    }
    // sup-N, read the way the CLI reads it: a decimal number from the fifth character.
    if (name.size() < 5 || name.compare(0, 3, "sup") != 0) {
        return nullptr;
    }
    // Only 0 to 15 reach find_view: "sup-15" asks for vnode 15, "sup-16" gives null.
    long vnode = std::strtol(name.c_str() + 4, nullptr, 10);
    return vnode >= 0 && vnode <= 15 ? find_view(node_sup, static_cast<uint32_t>(vnode)) : nullptr;
}

std::string view_label(const tree_view &view) {
    return view.dir;
}

int tool_error(const char *program, const std::string &message, int status) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return status;
}

bool on_state(const std::string &root, access mode, const char *program,
              const std::function<int(store &)> &fn) {
    const int error = with_store(root, mode, fn);
    if (error != 0) {
        tool_error(program, std::string("cannot reach the device state: ") + std::strerror(error));
    }
    return error == 0;
}

bool asks_for_help(int argc, char **argv) {
    return argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

} // namespace kiv_sim
