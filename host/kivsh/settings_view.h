// SPDX-License-Identifier: Apache-2.0
// "show system internal kiv settings" (also "show running-config"): every setting of the
// device, each written as the kivsh command that sets it, so that the output replays as
// a script on another device. Every command line is checked against the grammar before
// it is written; what no command can set is written as a comment ("# ...").
#pragma once

#include "kivsh/library.h"

namespace kivsh {

// Prints the settings of the device that KIV_SYSROOT names; 0, or 1 when some could
// not be read (each such one is a comment line).
int print_settings(const handler_library *library);

} // namespace kivsh
