// Text built piece by piece in a fixed buffer. A piece that does not fit marks the
// whole text as cut; the caller decides what a cut text means (never a silent cut).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace kiv::filters {

template <std::size_t N> class bounded_text {
  public:
    [[gnu::format(printf, 2, 3)]] void append(const char *fmt, ...) {
        if (!fitted_) {
            return;
        }
        std::va_list args;
        va_start(args, fmt);
        int n = std::vsnprintf(buf_ + len_, N - len_, fmt, args);
        va_end(args);
        if (n < 0 || static_cast<std::size_t>(n) >= N - len_) {
            fitted_ = false;
            buf_[len_] = '\0';
            return;
        }
        len_ += static_cast<std::size_t>(n);
    }

    bool fitted() const { return fitted_; }
    const char *c_str() const { return buf_; }
    std::string_view view() const { return {buf_, len_}; }

  private:
    char buf_[N] = {};
    std::size_t len_ = 0;
    bool fitted_ = true;
};

} // namespace kiv::filters
