#include "frame/sysroot.h"

#include <kiv/sysroot.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv::frame {
namespace {

enum class root_fault { none, relative, too_long, bad_char };

struct root_text {
    const char *text; // without trailing slashes; "" for "/" and for no root
    std::size_t len;
    root_fault fault;
};

root_text current_root() {
#ifdef KIV_SYSROOT_FROM_ENV
    const char *env = std::getenv("KIV_SYSROOT");
    if (env == nullptr || env[0] == '\0') {
        return {"", 0, root_fault::none};
    }
    std::size_t len = std::strlen(env);
    if (env[0] != '/') {
        return {env, len, root_fault::relative};
    }
    if (len > root_max_len) {
        return {env, len, root_fault::too_long};
    }
    for (std::size_t i = 0; i < len; ++i) {
        if (kiv_sysroot_char_ok(env[i]) == 0) {
            return {env, len, root_fault::bad_char};
        }
    }
    while (len > 0 && env[len - 1] == '/') {
        --len;
    }
    return {env, len, root_fault::none};
#else
    return {"", 0, root_fault::none};
#endif
}

} // namespace

bool root_usable() {
    switch (current_root().fault) {
    case root_fault::none:
        return true;
    case root_fault::relative:
        std::fputs("kiv: KIV_SYSROOT is not an absolute path\n", stderr);
        return false;
    case root_fault::too_long:
        std::fputs("kiv: KIV_SYSROOT is longer than 255 characters\n", stderr);
        return false;
    case root_fault::bad_char:
        std::fputs("kiv: KIV_SYSROOT holds a character other than A-Z a-z 0-9 / . _ + -\n", stderr);
        return false;
    }
    return false;
}

bool host_prefix_of(const char *device_path, std::string_view &prefix) {
    root_text root = current_root();
    if (root.fault != root_fault::none || device_path == nullptr ||
        root.len + std::strlen(device_path) >= host_path_size) {
        return false;
    }
    prefix = std::string_view(root.text, root.len);
    return true;
}

// Every file access and program start comes through here, so the two parts are
// copied rather than formatted.
host_path host_path_of(const char *device_path) {
    host_path out{};
    root_text root = current_root();
    if (root.fault != root_fault::none || device_path == nullptr) {
        return out;
    }
    std::size_t path_len = std::strlen(device_path);
    if (root.len + path_len >= sizeof out.text) {
        return out;
    }
    std::memcpy(out.text, root.text, root.len);
    std::memcpy(out.text + root.len, device_path, path_len + 1);
    out.ok = true;
    return out;
}

} // namespace kiv::frame
