// SPDX-License-Identifier: Apache-2.0
// printf-style formatting into a string, for the texts that the simulator writes: the
// tree's files and the generator's. A text is cut at 1023 characters.
#pragma once

#include <string>

namespace kiv_sim {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace kiv_sim
