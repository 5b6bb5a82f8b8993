// SPDX-License-Identifier: Apache-2.0
// The one place where the library starts programs, in two ways:
//  - run_shell: a command line for the system shell, as system() runs it, made by a
//    shell_line below: the program's own words, numbers, checked words and device
//    paths, nothing else (the types keep operator text out).
//  - run_direct: a program and its arguments, one argument each, no shell. Every
//    command that carries text the operator typed goes this way.
// Both flush standard output and standard error first, so that what a handler printed
// stays before what the program prints, and both report as system() does: the wait
// status, or -1 when no process could be started or waited for.
#pragma once

#include "frame/bounded_text.h"
#include "frame/sysroot.h"
#include "frame/sysroot_rule.h"
#include "frame/tree.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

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

// Text of the program itself: a string literal or a constant array. Made at compile
// time only, so no text read at run time (a token, an argument, a file) can become one.
class fixed_text {
  public:
    template <std::size_t N>
    consteval fixed_text(const char (&chars)[N]) // NOLINT(google-explicit-constructor)
        : text_(chars, N - 1) {
        if (chars[N - 1] != '\0') { // reading the array here also proves it constant
            not_a_terminated_literal();
        }
    }
    std::string_view view() const { return text_; }

  private:
    static void not_a_terminated_literal(); // never defined: a compile-time error
    std::string_view text_;
};

// A word that the shell takes as it stands: only the characters a system root may hold
// (A-Z a-z 0-9 / . _ + -), so no space, quote, redirection or separator. Made from a
// literal at compile time, or from run-time text by shell_word::of, which checks it; it
// refers to that text.
class shell_word;
// The statistics tree's path of `rel` for the selector, as kiv_proc_path_build writes it
// into `path` (0 when the file exists, else -1), and that path as a shell word in `word`:
// the tree's own parts are plain, and so is `rel`, so it needs no second look.
inline int tree_path_word(const frame::sysroot_view &root, frame::tree_path &path, kiv_node_sel sel,
                          const shell_word &rel, std::optional<shell_word> &word);

class shell_word {
  public:
    template <std::size_t N>
    consteval shell_word(const char (&chars)[N]) // NOLINT(google-explicit-constructor)
        : text_(chars, N - 1) {
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (!frame::detail::allowed_root_chars.ok[static_cast<unsigned char>(chars[i])]) {
                not_a_plain_word();
            }
        }
        if (chars[N - 1] != '\0') {
            not_a_plain_word();
        }
    }
    // Nothing when `chars` is null or holds any other character.
    static std::optional<shell_word> of(const char *chars) {
        if (chars == nullptr) {
            return std::nullopt;
        }
        std::size_t len = 0;
        while (frame::detail::allowed_root_chars.ok[static_cast<unsigned char>(chars[len])]) {
            ++len;
        }
        if (chars[len] != '\0') {
            return std::nullopt;
        }
        return shell_word(std::string_view(chars, len));
    }
    std::string_view view() const { return text_; }
    const char *terminated() const { return text_.data(); } // the whole text, as it came

  private:
    friend inline int tree_path_word(const frame::sysroot_view &root, frame::tree_path &path,
                                     kiv_node_sel sel, const shell_word &rel,
                                     std::optional<shell_word> &word);
    static void not_a_plain_word(); // never defined: a compile-time error
    explicit shell_word(std::string_view chars) : text_(chars) {}
    std::string_view text_;
};

// Run-time text that stands inside double quotes as it is: none of " $ ` \ , which the
// shell reads there. Made only by quoted_text::of, which checks it.
class quoted_text {
  public:
    static std::optional<quoted_text> of(const char *chars) {
        if (chars == nullptr) {
            return std::nullopt;
        }
        std::size_t len = 0;
        for (; chars[len] != '\0'; ++len) {
            char c = chars[len];
            if (c == '"' || c == '$' || c == '`' || c == '\\') {
                return std::nullopt;
            }
        }
        return quoted_text(std::string_view(chars, len));
    }
    std::string_view view() const { return text_; }

  private:
    explicit quoted_text(std::string_view chars) : text_(chars) {}
    std::string_view text_;
};

inline int tree_path_word(const frame::sysroot_view &root, frame::tree_path &path, kiv_node_sel sel,
                          const shell_word &rel, std::optional<shell_word> &word) {
    int found = frame::kiv_proc_path_build(root, path, sel, rel.terminated());
    word = shell_word(std::string_view(path, std::strlen(path)));
    return found;
}

// A format of the program whose conversions are all integers (%d %u %x %X with flags and
// a width, no length), one for each argument: checked when the program is compiled.
template <class... Args> class number_format {
  public:
    template <std::size_t N>
    consteval number_format(const char (&chars)[N]) // NOLINT(google-explicit-constructor)
        : text_(chars) {
        static_assert(((std::is_integral_v<Args> && sizeof(Args) <= sizeof(int)) && ...),
                      "a shell line formats int-sized integers only");
        if (conversions(chars) != sizeof...(Args)) {
            not_a_number_format();
        }
    }
    const char *c_str() const { return text_; }

  private:
    static void not_a_number_format(); // never defined: a compile-time error
    // The count of integer conversions; any other conversion counts as a mismatch.
    static consteval std::size_t conversions(const char *chars) {
        std::size_t count = 0;
        for (const char *c = chars; *c != '\0'; ++c) {
            if (*c != '%') {
                continue;
            }
            ++c;
            if (*c == '%') {
                continue;
            }
            while (*c == '-' || *c == '+' || *c == ' ' || *c == '#' || *c == '0') {
                ++c;
            }
            while (*c >= '0' && *c <= '9') {
                ++c;
            }
            if (*c != 'd' && *c != 'u' && *c != 'x' && *c != 'X') {
                return sizeof...(Args) + 1;
            }
            ++count;
        }
        return count;
    }
    const char *text_;
};

// A shell line of the program's own words, numbers, checked words and device paths;
// each device path is placed under the system root on its way to the shell. No piece
// can be made from unchecked text: operator text reaches a program only through
// run_direct, one argument each. The line's device form (as it reads on the device)
// must fit `DeviceSize` bytes with its terminator; the line as it runs holds room for
// the root of two paths besides. A line that does not fit, or that names a path under
// an unusable root, is never run.
template <std::size_t DeviceSize> class shell_line {
  public:
    // Written out, not defaulted: a line made as tool_line() would otherwise be
    // value-initialized, its whole buffer cleared before the first word.
    shell_line() {} // NOLINT(modernize-use-equals-default)

    template <class... Args>
    shell_line &add(std::type_identity_t<number_format<Args...>> fmt, Args... args) {
        if constexpr (sizeof...(Args) == 0) {
            host_.append_text(fmt.c_str());
        } else {
            host_.append(fmt.c_str(), args...);
        }
        return *this;
    }

    // Words and numbers as they stand: copied, not formatted.
    shell_line &add_text(fixed_text text) {
        host_.append_text(text.view());
        return *this;
    }
    shell_line &add_word(const shell_word &word) {
        host_.append_text(word.view());
        return *this;
    }
    shell_line &add_number(long long number) {
        host_.append_number(number);
        return *this;
    }
    // `text` and `tail` inside one pair of double quotes.
    shell_line &add_quoted(const quoted_text &text, fixed_text tail) {
        host_.append_text("\"");
        host_.append_text(text.view());
        host_.append_text(tail.view());
        host_.append_text("\"");
        return *this;
    }

    // The root that the call has read, or (without one) the root as it is now.
    shell_line &add_path(const frame::sysroot_view &root, const shell_word &device_path) {
        if (!root.usable || root.text.size() + device_path.view().size() >= frame::host_path_size) {
            paths_placed_ = false;
            return *this;
        }
        host_.append_text(root.text);
        host_.append_text(device_path.view());
        root_chars_ += root.text.size();
        return *this;
    }
    shell_line &add_path(const shell_word &device_path) {
        return add_path(frame::current_sysroot(), device_path);
    }
    // A path of run-time text, as shell_word::of found it: one that failed the check is
    // not placed, and the line does not run.
    shell_line &add_checked_path(const frame::sysroot_view &root,
                                 const std::optional<shell_word> &device_path) {
        if (!device_path) {
            paths_placed_ = false;
            return *this;
        }
        return add_path(root, *device_path);
    }
    shell_line &add_checked_path(const std::optional<shell_word> &device_path) {
        return add_checked_path(frame::current_sysroot(), device_path);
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
