// SPDX-License-Identifier: Apache-2.0
// Bounded formatting into fixed buffers. Every text of the library is formatted here,
// and what a text that does not fit becomes is the caller's explicit choice.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace kiv::frame {

// vsnprintf into `buf` (always terminated, also after an encoding error); the length
// the whole text needs, or -1 after an encoding error.
[[gnu::format(printf, 3, 0)]] inline int format_args(char *buf, std::size_t size, const char *fmt,
                                                     std::va_list args) {
    // The analyzer does not see va_start through std::va_list.
    int n = std::vsnprintf(buf, size, fmt, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    if (n < 0 && size > 0) {
        buf[0] = '\0';
    }
    return n;
}

// Formats into `buf`; true when the whole text fitted. A text that did not fit is
// left cut at the buffer's end.
template <std::size_t N>
[[gnu::format(printf, 2, 3)]] bool format_into(char (&buf)[N], const char *fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    int n = format_args(buf, N, fmt, args);
    va_end(args);
    return n >= 0 && static_cast<std::size_t>(n) < N;
}

// What a piece that does not fit does to a text built piece by piece.
enum class cut_mode {
    refuse,    // the piece is left out and the text is marked cut: the caller refuses it
    keep_head, // the piece is cut at the end and the text is full: later pieces are lost
};

// Pieces come formatted (append) or as they stand (append_text, append_number): the
// plain pieces are copied, which spares a formatter's run on the paths that every call
// builds. Both cut alike.
template <std::size_t N, cut_mode Mode> class bounded_text {
    static_assert(N > 0);

  public:
    bounded_text() { buf_[0] = '\0'; } // only the used part is ever read

    [[gnu::format(printf, 2, 3)]] void append(const char *fmt, ...) {
        std::va_list args;
        va_start(args, fmt);
        append_args(fmt, args);
        va_end(args);
    }

    [[gnu::format(printf, 2, 0)]] void append_args(const char *fmt, std::va_list args) {
        if (fitted_) {
            take(format_args(buf_ + len_, N - len_, fmt, args));
        }
    }

    void append_text(std::string_view piece) {
        if (!fitted_) {
            return;
        }
        std::size_t room = N - 1 - len_;
        if (piece.size() <= room) {
            std::memcpy(buf_ + len_, piece.data(), piece.size());
            len_ += piece.size();
        } else {
            fitted_ = false;
            if (Mode == cut_mode::keep_head) {
                // room < piece.size() here; the min says so to GCC's bounds check, which
                // otherwise warns under fortify that room may pass the piece's end.
                std::memcpy(buf_ + len_, piece.data(), std::min(room, piece.size()));
                len_ = N - 1;
            }
        }
        buf_[len_] = '\0';
    }

    // In decimal, as "%lld" writes it.
    void append_number(long long number) {
        char digits[24];
        std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
        append_text(std::string_view(digits, static_cast<std::size_t>(end.ptr - digits)));
    }

    bool fitted() const { return fitted_; }
    std::size_t size() const { return len_; }
    const char *c_str() const { return buf_; }
    std::string_view view() const { return {buf_, len_}; }

  private:
    void take(int n) {
        if (n >= 0 && static_cast<std::size_t>(n) < N - len_) {
            len_ += static_cast<std::size_t>(n);
            return;
        }
        fitted_ = false;
        if (Mode == cut_mode::keep_head && n >= 0) {
            len_ = N - 1; // vsnprintf kept what fitted
        }
        buf_[len_] = '\0';
    }

    char buf_[N];
    std::size_t len_ = 0;
    bool fitted_ = true;
};

} // namespace kiv::frame
