// SPDX-License-Identifier: Apache-2.0
// Times recorded by the service, as the queue displays show them.
#pragma once

#include "platform/kiv_client.h"

#include <cstddef>

namespace kiv::queues {

inline constexpr std::size_t timestamp_text_size = 60;
using timestamp_text = char[timestamp_text_size];

// The local time zone as the environment names it when this is made. It is read once
// (tzset) for all the stamps of a display; localtime() would read it again, environment
// and zone file, for every stamp.
class local_zone {
  public:
    local_zone();
};

// "%Y-%m-%d %H:%M:%S" in the zone's local time, then "." and the milliseconds in three
// digits. Returns what snprintf reports; 0 or less (and an empty text) when the seconds
// name no calendar time here.
int kiv_timestamp_format(timestamp_text &dst, const kiv_timestamp &stamp, const local_zone &zone);

} // namespace kiv::queues
