// SPDX-License-Identifier: Apache-2.0
// "show version": kivsh's own version, and the file, SONAME and version of each shared
// library of the device that kivsh has loaded (the handler library, the client library
// that the simulator serves).
#pragma once

#include <string>

namespace kivsh {

std::string version_report();

} // namespace kivsh
