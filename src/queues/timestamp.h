// Times recorded by the service, as the queue displays show them.
#pragma once

#include "platform/kiv_client.h"

#include <cstddef>

namespace kiv::queues {

inline constexpr std::size_t timestamp_text_size = 60;
using timestamp_text = char[timestamp_text_size];

// "%Y-%m-%d %H:%M:%S" in local time, then "." and the milliseconds in three digits.
// Returns what snprintf reports; 0 or less (and an empty text) when the seconds name
// no calendar time here.
int kiv_timestamp_format(timestamp_text &dst, const kiv_timestamp &stamp);

} // namespace kiv::queues
