// The one place where the library starts programs, in two ways:
//  - run_shell: a command line for the system shell, as system() runs it. Only lines
//    made of numbers and fixed paths go this way.
//  - run_direct: a program and its arguments, one argument each, no shell. Every
//    command that carries text the operator typed goes this way.
// Both flush standard output and standard error first, so that what a handler printed
// stays before what the program prints, and both report as system() does: the wait
// status, or -1 when no process could be started or waited for.
#pragma once

#include <cstddef>

namespace kiv::platform {

inline constexpr char tool_dir[] = "/orvo/bin";
inline constexpr std::size_t tool_line_size = 256; // at most 255 characters
inline constexpr std::size_t max_direct_args = 40;

int run_shell(const char *line);

// A shell line that begins with a device program path and otherwise carries only
// numbers and fixed words ("/orvo/bin/kshow -N 1 -V 0 -p"): the root goes in front of
// the line, which then runs through the shell. Size limits apply to `device_line`.
int run_tool_line(const char *device_line);

// `device_program` is the program's device path (for instance "/orvo/bin/kshow"); it
// is started under the system root. `args` holds `arg_count` arguments after the
// program name. Never more than max_direct_args.
int run_direct(const char *device_program, const char *const *args, std::size_t arg_count);

} // namespace kiv::platform
