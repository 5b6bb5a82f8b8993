// SPDX-License-Identifier: Apache-2.0
// Fixtures of the simulator tests: a fresh root named by KIV_SYSROOT, output captured
// at the descriptor level, the device's programs run as a shell would, and records
// read at byte offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kiv_test {

// A fresh, empty root for one test; KIV_SYSROOT names it while the object lives.
class scratch_root {
  public:
    scratch_root();
    ~scratch_root();
    scratch_root(const scratch_root &) = delete;
    scratch_root &operator=(const scratch_root &) = delete;
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &device_path) const { return dir_ + device_path; }
    void write(const std::string &device_path, const std::string &text) const;
    std::string read(const std::string &device_path) const;
    bool exists(const std::string &device_path) const;

  private:
    std::string dir_;
};

// The whole content of a file (empty when it cannot be read).
std::string file_text(const std::string &path);

// What fn printed on standard output (stdio flushed, descriptor 1 captured).
std::string captured_stdout(const std::function<void()> &fn);
// What fn printed on standard error (descriptor 2 captured).
std::string captured_stderr(const std::function<void()> &fn);

struct tool_run {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program of the built device programs ("kshow") with its arguments, under the
// current KIV_SYSROOT.
tool_run run_tool(const std::string &tool, const std::vector<std::string> &args);
// Runs any program by its path with its arguments.
tool_run run_program(const std::string &program, const std::vector<std::string> &args);
std::string tool_path(const std::string &tool);

// Runs fn in `count` child processes at once (fn gets the child's number); true when
// every child exited with 0.
bool in_processes(int count, const std::function<int(int)> &fn);

template <typename T> T get(const void *bytes, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t *>(bytes) + offset, sizeof value);
    return value;
}

template <typename T> void put(std::vector<uint8_t> &bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

std::vector<std::string> lines_of(const std::string &text);

} // namespace kiv_test
