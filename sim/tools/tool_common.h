// SPDX-License-Identifier: Apache-2.0
// What the device's programs share: finding the root they serve, reading numbers
// from the command line, and the node names of the device.
#pragma once

#include "model/clock.h"
#include "model/sap_rows.h"
#include "model/settings.h"
#include "model/store.h"
#include "model/topology.h"
#include "model/traffic.h"
#include "tools/filter_script.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kiv_sim {

// KIV_SYSROOT when it is set; otherwise the root whose orvo/bin holds the program
// (`argv0` as started); otherwise "/".
std::string tool_root(const char *argv0);

// The host path of a file that the CLI names: a device path ("/tmp/x"), or the same
// path with the root already in front, as the CLI hands paths to programs. Either
// way "." and ".." are resolved inside the device.
std::string file_of_device(const std::string &root, const std::string &path);
// The device form of such a path ("/tmp/x"), as the device's programs print it.
std::string device_form(const std::string &root, const std::string &path);

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool parse_number(const char *text, int64_t &value);
bool parse_u32(const char *text, uint32_t &value);
bool parse_i32(const char *text, int32_t &value);

// The view that a node name of the CLI names: "sup", "lc", or sup-N. Null otherwise.
const tree_view *view_of_node_name(const std::string &name);

// "sup", "lc", "sup-2" for a view.
std::string view_label(const tree_view &view);

// True when the first argument asks for help (--help or -h).
bool asks_for_help(int argc, char **argv);

// Prints "<program>: <message>" on standard error and returns `status`.
int tool_error(const char *program, const std::string &message, int status = 1);

// Runs fn in one transaction on the device state of `root` (fn returns 0 or an errno
// value); a state that cannot be reached is reported as `program` and gives false.
bool on_state(const std::string &root, access mode, const char *program,
              const std::function<int(store &)> &fn);

} // namespace kiv_sim
