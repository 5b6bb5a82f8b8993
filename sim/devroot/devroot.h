// Creates a simulated device root: the statistics tree, the device's folders and its
// programs, and the device state that the simulated client library serves.
#pragma once

#include <string>

namespace kiv_sim {

// Fills `dir` (created when missing) with a fresh device. False with a one-line reason
// in `error` when it cannot.
bool make_device_root(const std::string &dir, std::string &error);

// Points the programs of the device in `dir` at those that belong with this program
// (an installed tree's own, else the build's) unless they already are. False with a
// one-line reason in `error` when it cannot.
bool link_device_programs(const std::string &dir, std::string &error);

} // namespace kiv_sim
