// The one place where the library starts programs, in two ways:
//  - run_shell: a command line for the system shell, as system() runs it. Only lines
//    made of numbers and fixed paths go this way.
//  - run_direct: a program and its arguments, one argument each, no shell. Every
//    command that carries text the operator typed goes this way.
// Both flush standard output and standard error first, so that what a handler printed
// stays before what the program prints, and both report as system() does: the wait
// status, or -1 when no process could be started or waited for.
#pragma once

#include "frame/bounded_text.h"
#include "frame/sysroot.h"

#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace kiv::platform {

// The device's programs, by their device paths.
inline constexpr char kshow_program[] = "/orvo/bin/kshow";
inline constexpr char hookctl_program[] = "/orvo/bin/hookctl";
inline constexpr char kping_program[] = "/orvo/bin/kping";
inline constexpr char kiv_trace_program[] = "/orvo/bin/kiv-trace";
// The shell's own cat, not a device program: it stays where it is.
inline constexpr char cat_program[] = "/bin/cat";

inline constexpr std::size_t tool_line_size = 256;   // at most 255 characters
inline constexpr std::size_t shell_line_size = 4096; // tree writes, trace and conf commands
inline constexpr std::size_t max_direct_args = 40;

int run_shell(const char *line);

// What a handler prints just before it starts a program: written to standard output and
// pushed out at once, under one lock of the stream (the flush before the start then
// finds nothing left).
void print_before_start(std::string_view text);

// A shell line of fixed words, numbers and device paths; each device path is placed
// under the system root on its way to the shell. The line's device form (as it reads
// on the device) must fit `DeviceSize` bytes with its terminator; the line as it runs
// holds room for the root of two paths besides. A line that does not fit, or that names
// a path under an unusable root, is never run.
template <std::size_t DeviceSize> class shell_line {
  public:
    // Written out, not defaulted: a line made as tool_line() would otherwise be
    // value-initialized, its whole buffer cleared before the first word.
    shell_line() {} // NOLINT(modernize-use-equals-default)

    [[gnu::format(printf, 2, 3)]] shell_line &add(const char *fmt, ...) {
        std::va_list args;
        va_start(args, fmt);
        host_.append_args(fmt, args);
        va_end(args);
        return *this;
    }

    // Words and numbers as they stand: copied, not formatted.
    shell_line &add_text(std::string_view text) {
        host_.append_text(text);
        return *this;
    }
    shell_line &add_number(long long number) {
        host_.append_number(number);
        return *this;
    }

    // The root that the call has read, or (without one) the root as it is now.
    shell_line &add_path(const frame::sysroot_view &root, const char *device_path) {
        std::string_view prefix;
        if (!frame::host_prefix_of(root, device_path, prefix)) {
            paths_placed_ = false;
            return *this;
        }
        host_.append_text(prefix);
        host_.append_text(device_path);
        root_chars_ += prefix.size();
        return *this;
    }
    shell_line &add_path(const char *device_path) {
        return add_path(frame::current_sysroot(), device_path);
    }

    bool composed() const {
        return paths_placed_ && host_.fitted() && host_.size() - root_chars_ < DeviceSize;
    }

    // As system() reports; -1 when the line was not composed (nothing ran).
    int run() const { return composed() ? run_shell(host_.c_str()) : -1; }

  private:
    frame::bounded_text<DeviceSize + frame::host_path_size, frame::cut_mode::refuse> host_;
    std::size_t root_chars_ = 0; // what the root adds to the device form
    bool paths_placed_ = true;
};

// The program lines (at most 255 characters) and the longer tree, trace and conf lines.
using tool_line = shell_line<tool_line_size>;
using long_shell_line = shell_line<shell_line_size>;

// `device_program` is the program's device path (for instance "/orvo/bin/kshow"); it
// is started under the system root. `args` holds `arg_count` arguments after the
// program name. Never more than max_direct_args.
int run_direct(const char *device_program, const char *const *args, std::size_t arg_count);

// Whether a status of run_direct says that the program never ran: no process could be
// made, or its process could not execute the program (run_direct has said so).
bool never_ran(const char *device_program, int status);

} // namespace kiv::platform
