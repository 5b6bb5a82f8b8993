// SPDX-License-Identifier: Apache-2.0
// How KIV_SYSROOT is read: the one rule for the library, kivsh and the simulator.
// Unset or empty, the root is "/"; otherwise it must be absolute, at most
// KIV_SYSROOT_MAX_LEN characters, and made of the characters kiv_sysroot_char_ok
// allows. Its trailing slashes are dropped, so "/" and "/dev/" read as "" and "/dev",
// and a device path is placed under it by putting the two side by side.
#pragma once

#include <kiv/sysroot.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kiv::frame {

enum class root_fault { none, relative, too_long, bad_char };

struct root_text {
    const char *text; // without trailing slashes when usable; "" for "/" and for no root
    std::size_t len;
    root_fault fault;

    std::string_view view() const { return {text, len}; }
};

namespace detail {
// The characters that a root may hold, by value (the terminator is not one of them):
// the library reads the root on every call, so each character costs one load, and the
// scan that checks them finds the end too.
struct root_chars {
    bool ok[256];
};

constexpr root_chars make_root_chars() {
    root_chars chars{};
    for (int c = 0; c < 256; ++c) {
        chars.ok[c] = kiv_sysroot_char_ok(static_cast<char>(static_cast<unsigned char>(c))) != 0;
    }
    return chars;
}

inline constexpr root_chars allowed_root_chars = make_root_chars();
} // namespace detail

// The root in `env` (the variable's value, or null when it is unset), by the rule above.
inline root_text sysroot_of(const char *env) {
    if (env == nullptr || env[0] == '\0') {
        return {"", 0, root_fault::none};
    }
    std::size_t allowed = 0;
    while (detail::allowed_root_chars.ok[static_cast<unsigned char>(env[allowed])]) {
        ++allowed;
    }
    std::size_t len = env[allowed] == '\0' ? allowed : allowed + std::strlen(env + allowed);
    if (env[0] != '/') {
        return {env, len, root_fault::relative};
    }
    if (len > KIV_SYSROOT_MAX_LEN) {
        return {env, len, root_fault::too_long};
    }
    if (allowed != len) {
        return {env, len, root_fault::bad_char};
    }
    while (len > 0 && env[len - 1] == '/') {
        --len;
    }
    return {env, len, root_fault::none};
}

// The root that KIV_SYSROOT names now.
inline root_text read_sysroot() {
    return sysroot_of(std::getenv("KIV_SYSROOT"));
}

} // namespace kiv::frame
