// SPDX-License-Identifier: Apache-2.0
#include "support/temp_root.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kiv_test {
namespace {

constexpr char calls_log[] = "/.tool-calls";
constexpr char exit_prefix[] = "/.tool-exit-";

// Records each argument hex-encoded on a line of its own, so that blanks, quotes and
// line ends survive exactly.
constexpr char stand_in_script[] = R"(#!/bin/sh
root=${KIV_SYSROOT:?}
name=${0##*/}
{
  printf 'call %s %d\n' "$name" "$#"
  for arg in "$@"; do
    printf '%s' "$arg" | od -An -tx1 -v | tr -d ' \n'
    printf '\n'
  done
} >> "$root/.tool-calls"
printf '%s ran\n' "$name"
status=0
[ -f "$root/.tool-exit-$name" ] && status=$(cat "$root/.tool-exit-$name")
exit "$status"
)";

// Reads two digits per byte, so "6120" becomes "a" and a blank. An empty line gives an empty
// argument, and an odd last digit is dropped.
std::string unhex(const std::string &hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

} // namespace

std::string to_string(const tool_call &call) {
    std::string text = call.tool;
    for (const std::string &arg : call.args) {
        text += " [" + arg + "]";
    }
    return text;
}

std::string to_string(const std::vector<tool_call> &calls) {
    std::string text;
    for (const tool_call &call : calls) {
        text += to_string(call) + "\n";
    }
    return text;
}

temp_root::temp_root() {
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so they must end the string and the string
    // must be writable.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv-root-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = fs::canonical(pattern).string();
    ::chmod(dir_.c_str(), 0755); // readable by the unprivileged child of permission tests
    ::setenv("KIV_SYSROOT", dir_.c_str(), 1);
}

// Unsets the variable instead of restoring an earlier value, so a root that outlives a second one
// loses its KIV_SYSROOT.
temp_root::~temp_root() {
    ::unsetenv("KIV_SYSROOT");
    std::error_code ignored;
    // Rights come back before the walk enters a directory, so one left without permissions can
    // still be emptied. Links are skipped because fs::permissions follows them and would change
    // the target outside the root.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(dir_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (!it->is_symlink()) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(dir_, ignored);
}

std::string temp_root::host(std::string_view device_path) const {
    // Plain joining of strings: the device path must begin with a slash. The path operator / would
    // discard the root for an absolute path.
    return dir_ + std::string(device_path);
}

std::string temp_root::tree(std::string_view rel) {
    return "/proc/orvo/sw/kiv/" + std::string(rel);
}

void temp_root::write(std::string_view device_path, std::string_view content, mode_t mode) const {
    fs::path path = host(device_path);
    fs::create_directories(path.parent_path());
    // Climbs from the file's directory to just below the root, comparing lengths to know when to
    // stop, and sets 0755 whatever the umask was.
    for (fs::path dir = path.parent_path(); dir.string().size() > dir_.size();
         dir = dir.parent_path()) {
        ::chmod(dir.c_str(), 0755);
    }
    // The temporary stream closes at the end of this statement, so the content is written before
    // chmod can take the right to write away.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

void temp_root::make_dir(std::string_view device_path) const {
    fs::create_directories(host(device_path));
}

void temp_root::chmod(std::string_view device_path, mode_t mode) const {
    ::chmod(host(device_path).c_str(), mode);
}

void temp_root::symlink(std::string_view target_host_path, std::string_view device_path) const {
    fs::path link = host(device_path);
    fs::create_directories(link.parent_path());
    fs::create_symlink(std::string(target_host_path), link);
}

std::string temp_root::read(std::string_view device_path) const {
    // A missing file reads as an empty string; use exists to tell the two apart.
    std::ifstream in(host(device_path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool temp_root::exists(std::string_view device_path) const {
    std::error_code ignored;
    // Looks at the link itself, so a link whose target is missing still counts as existing.
    return fs::exists(fs::symlink_status(host(device_path), ignored));
}

std::vector<std::string> temp_root::listing() const {
    std::vector<std::string> files;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Cuts the root off the front: with root /tmp/r, /tmp/r/a/b becomes /a/b. Directories are
        // listed as well as files.
        std::string device = it->path().string().substr(dir_.size());
        if (device.rfind("/.tool-", 0) != 0) {
            files.push_back(device);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void temp_root::install_tool(std::string_view name) const {
    write("/orvo/bin/" + std::string(name), stand_in_script, 0755);
}

void temp_root::tool_exit(std::string_view name, int status) const {
    std::ofstream(dir_ + exit_prefix + std::string(name)) << status << "\n";
}

// The argument count in each head line says how many lines to take, so an empty argument is kept:
// "call t 2" followed by "61" and an empty line gives t with "a" and "". A missing log gives no
// calls.
std::vector<tool_call> temp_root::tool_calls() const {
    std::vector<tool_call> calls;
    std::ifstream in(dir_ + calls_log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream head(line);
        std::string word;
        tool_call call;
        int argc = 0;
        head >> word >> call.tool >> argc;
        for (int i = 0; i < argc && std::getline(in, line); ++i) {
            call.args.push_back(unhex(line));
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

} // namespace kiv_test
