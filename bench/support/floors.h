// SPDX-License-Identifier: Apache-2.0
// The building blocks of floors: the system calls and the formatting that a handler
// cannot avoid, done directly.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kiv_bench {

// The system root, read as this build reads it on every call that places a device path
// under it (KIV_SYSROOT, afresh each time, since a host may change it between calls). A
// floor whose result holds such a path reads it once: the path depends on it.
const char *read_root();

// The root read, then stat + open + read + close of `host_path`, then one write of what
// was read to standard output: a tree display without the library.
void stat_read_write(const char *host_path);

// The same without the stat, for a display of a full path, which has no existence test;
// `leading` (what the display prints before the file) goes out in the same write.
void read_write(const char *host_path, std::string_view leading);

// The root read, then stat + open + read + close of `host_path`: a setting read before
// it is changed.
void stat_and_read(const char *host_path);

// One snprintf of `text` into one buffer and one write of it to standard output.
void format_and_write(const std::string &text);

// A floor's output: texts formatted one after another into one buffer with their own
// formats and values, then written to standard output at once.
class floor_text {
  public:
    [[gnu::format(printf, 2, 3)]] void add(const char *fmt, ...);
    // One write of everything added, and the buffer is empty again.
    void write_out();

  private:
    std::size_t length_ = 0;
};

// One snprintf of `text` into one shell line, handed to system() (recorded).
void format_and_run(const std::string &line);

// What a step prints on standard output, captured once while a case is prepared.
std::string output_of(const std::function<int()> &call);

} // namespace kiv_bench
