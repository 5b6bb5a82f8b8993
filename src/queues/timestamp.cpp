// SPDX-License-Identifier: Apache-2.0
#include "queues/timestamp.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

namespace kiv::queues {
namespace {

constexpr std::size_t calendar_text_size = 40;

// False when time_t (32 bits on some devices) cannot hold the seconds.
bool to_time_t(int64_t seconds, std::time_t &out) {
    if constexpr (sizeof(std::time_t) < sizeof(int64_t)) {
        if (seconds < std::numeric_limits<std::time_t>::min() ||
            seconds > std::numeric_limits<std::time_t>::max()) {
            return false;
        }
    }
    out = static_cast<std::time_t>(seconds);
    return true;
}

} // namespace

local_zone::local_zone() {
    tzset();
}

// The zone was read when it was made; localtime_r does not read it again.
int kiv_timestamp_format(timestamp_text &dst, const kiv_timestamp &stamp, const local_zone &) {
    dst[0] = '\0';
    // Packed members: copied out by value, never referenced.
    int64_t seconds = stamp.sec;
    int64_t micros = stamp.usec;
    std::time_t when = 0;
    if (!to_time_t(seconds, when)) {
        return 0;
    }
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) {
        return 0;
    }
    char calendar[calendar_text_size];
    if (std::strftime(calendar, sizeof calendar, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return 0;
    }
    int n = std::snprintf(dst, sizeof dst, "%s.%03lld", calendar,
                          static_cast<long long>(micros / 1000));
    if (n < 0) {
        dst[0] = '\0';
    }
    return n;
}

} // namespace kiv::queues
