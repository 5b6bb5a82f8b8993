// SPDX-License-Identifier: Apache-2.0
#include "model/text_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace kiv_sim {

std::string format(const char *fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // The analyzer does not see va_start through va_list here.
    int n =
        std::vsnprintf(text, sizeof text, fmt, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    return n < 0 ? std::string()
                 : std::string(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

} // namespace kiv_sim
