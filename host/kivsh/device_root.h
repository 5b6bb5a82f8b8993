// SPDX-License-Identifier: Apache-2.0
// The system root that kivsh runs the library on: --root DIR, else KIV_SYSROOT, else
// the simulated device in the user's state folder, made on first use.
#pragma once

#include "model/store.h"

#include <optional>
#include <string>

namespace kivsh {

struct root_request {
    std::optional<std::string> root; // --root DIR
    bool reset = false;              // --reset: make the default device afresh
    kiv_sim::device_size size;       // --saps N, --apps N: the size of a new device
    bool sized = false;              // one of them was given
    bool assume_yes = false;         // --yes: --reset asks no [confirm] at a terminal
};

// $XDG_STATE_HOME/kivsh, else ~/.local/state/kivsh. Empty with `error` set when
// neither can be found.
std::string state_folder(std::string &error);

// Chooses the root, makes it when it is the default one and missing (or --reset asks),
// checks that the library can use it, and names it in KIV_SYSROOT for the library, the
// client library and the programs. The root's path, or empty with `error` set.
std::string prepare_root(const root_request &request, std::string &error);

// Whether the simulated device state of `root` can be used: empty when it can (or the
// root has none: a device of another kind), else the line that each command prints
// instead of running. The state's own fault has been named on standard error then.
std::string device_problem(const std::string &root);

// The library's rule for a root: absolute, at most 255 characters, only
// A-Z a-z 0-9 / . _ + -. Empty when usable, else why not.
std::string root_problem(const std::string &root);

} // namespace kivsh
