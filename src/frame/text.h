// Bounded formatting into fixed buffers: the caller decides what a cut means.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace kiv::frame {

// Formats into `buf` (always terminated); true when the whole text fitted.
template <std::size_t N>
[[gnu::format(printf, 2, 3)]] bool format_into(char (&buf)[N], const char *fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buf, N, fmt, args);
    va_end(args);
    return n >= 0 && static_cast<std::size_t>(n) < N;
}

} // namespace kiv::frame
