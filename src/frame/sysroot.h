// SPDX-License-Identifier: Apache-2.0
// The system root: where the device's places (/proc/orvo/sw/kiv, /orvo/bin, /tmp,
// /bootflash, /debug-plugin) lie on this machine. On the device it is "/"; in a build
// with KIV_SYSROOT_FROM_ENV it comes from the environment, read afresh on every call.
#pragma once

#include <kiv/sysroot.h>

#include <cstddef>
#include <string_view>

namespace kiv::frame {

inline constexpr std::size_t root_max_len = KIV_SYSROOT_MAX_LEN;
// A device path (up to 255 characters) under the root (up to 255 characters).
inline constexpr std::size_t host_path_size = 2 * root_max_len + 2;

// A device path placed under the root, ready for the file system or a program.
struct host_path {
    char text[host_path_size];
    bool ok; // false when the root is unusable or the result did not fit
};

// The root as one call reads it: once, and then every path of the call goes under it.
struct sysroot_view {
    std::string_view text; // without trailing slashes; "" for "/"
    bool usable;
};

// Reads the root and writes one line naming the problem to standard error when it
// cannot be used. Every handler that touches a file or starts a program calls this
// (or root_usable) first and refuses the command when the root is not usable.
sysroot_view checked_root();
bool root_usable();

// Reads the root without a word: for the places that refuse on their own.
sysroot_view current_sysroot();

// `device_path` (absolute, as on the device) under the root. Never writes past the
// buffer; `ok` is false when the root is unusable or the path would not fit.
host_path host_path_of(const sysroot_view &root, std::string_view device_path);
host_path host_path_of(const char *device_path);
// The same into the caller's record; its `ok`.
bool place_under_root(const sysroot_view &root, std::string_view device_path, host_path &out);

// What goes in front of `device_path` to place it under the root, for a text that
// holds the path beside other words: the root without trailing slashes ("" for "/").
// False when the root is unusable or the host path would not fit a host_path.
bool host_prefix_of(const sysroot_view &root, const char *device_path, std::string_view &prefix);

} // namespace kiv::frame
