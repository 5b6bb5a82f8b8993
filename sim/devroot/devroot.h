// SPDX-License-Identifier: Apache-2.0
// Creates a simulated device root: the statistics tree, the device's folders and its
// programs, and the device state that the simulated client library serves.
#pragma once

#include "model/store.h"

#include <cstdint>
#include <string>

namespace kiv_sim {

// Fills `dir` (created when missing) with a fresh device. False with a one-line reason
// in `error` when it cannot.
bool make_device_root(const std::string &dir, std::string &error);
// The same with a device of `size` (SAPs per view, applications).
bool make_device_root(const std::string &dir, const device_size &size, std::string &error);

// Reads a count of a device's size ("4000"): decimal, 1 to `limit`. False otherwise.
bool parse_size_count(const std::string &text, uint32_t limit, uint32_t &count);

// Points the programs of the device in `dir` at those that belong with this program
// (an installed tree's own, else the build's) unless they already are. False with a
// one-line reason in `error` when it cannot.
bool link_device_programs(const std::string &dir, std::string &error);

} // namespace kiv_sim
