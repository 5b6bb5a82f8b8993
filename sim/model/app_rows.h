// SPDX-License-Identifier: Apache-2.0
// The applications of the device state and their opcodes (`apps` and `opcodes`).
#pragma once

#include "model/sqlite_db.h"
#include "model/topology.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiv_sim {

// Adds the applications with their opcodes; false on failure.
bool insert_applications(store &db, const std::vector<application> &apps);
// The name of application `id`, or "" when there is none.
std::string application_name(store &db, uint32_t id);
// The application that serves `sap` (its id), or 0.
uint32_t application_of_sap(store &db, uint32_t sap);

} // namespace kiv_sim
