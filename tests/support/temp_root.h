// SPDX-License-Identifier: Apache-2.0
// A fresh system root for one test: an empty directory named by KIV_SYSROOT while the
// object lives. Tests create just the files they need, by their device paths.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kiv_test {

// What one stand-in program received: its name and its arguments, one entry each.
struct tool_call {
    std::string tool;
    std::vector<std::string> args;
    bool operator==(const tool_call &) const = default;
};

std::string to_string(const tool_call &call);
std::string to_string(const std::vector<tool_call> &calls);

class temp_root {
  public:
    temp_root();
    ~temp_root();
    temp_root(const temp_root &) = delete;
    temp_root &operator=(const temp_root &) = delete;

    const std::string &dir() const { return dir_; }
    // The host path of a device path ("/proc/orvo/sw/kiv/..." -> "<root>/proc/...").
    std::string host(std::string_view device_path) const;
    // "/proc/orvo/sw/kiv/" + rel.
    static std::string tree(std::string_view rel);

    void write(std::string_view device_path, std::string_view content, mode_t mode = 0644) const;
    void write_tree(std::string_view rel, std::string_view content) const {
        write(tree(rel), content);
    }
    void make_dir(std::string_view device_path) const;
    void chmod(std::string_view device_path, mode_t mode) const;
    void symlink(std::string_view target_host_path, std::string_view device_path) const;
    std::string read(std::string_view device_path) const;
    bool exists(std::string_view device_path) const;
    // Files below the root, as device paths, sorted (the root's own bookkeeping excluded).
    std::vector<std::string> listing() const;

    // Installs the stand-in for /orvo/bin/<name>: it records its arguments, prints
    // "<name> ran" on standard output and exits with the status set by tool_exit.
    void install_tool(std::string_view name) const;
    void tool_exit(std::string_view name, int status) const;
    std::vector<tool_call> tool_calls() const;

  private:
    std::string dir_;
};

} // namespace kiv_test
