// SPDX-License-Identifier: Apache-2.0
// The device's bootflash as kivsh's own commands and output filters name it
// ("bootflash:NAME"), and the places that output may be written to.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivsh {

inline constexpr char bootflash_prefix[] = "bootflash:";
inline constexpr std::size_t bootflash_name_max = 64;

// Whether `name` may name a file of the bootflash: 1 to 64 of A-Z a-z 0-9 . _ + -, not
// starting with a dot, so that no name leaves the folder or hides in it.
bool bootflash_name_ok(const std::string &name);

// "bootflash:NAME" with a name that bootflash_name_ok accepts.
bool bootflash_target(const std::string &word);

// The files of the device's bootflash whose names bootflash_name_ok accepts, sorted.
std::vector<std::string> bootflash_names();
// The same as "bootflash:NAME" words, for TAB.
std::vector<std::string> bootflash_targets();

// Where `target` of "| redirect", "| append" or "| tee" is written: bootflash:NAME in the
// device's bootflash, any other word as a workstation path. Empty with `error` set when
// the name is not one that the bootflash takes, or the path lies in the device's own
// state folder.
std::string output_file(const std::string &target, std::string &error);

// dir bootflash:, show file bootflash:NAME, delete bootflash:NAME: 0, or 1 after one
// line on standard error.
int list_bootflash();
// Whether "bootflash:NAME" names a file there (a delete asks only then).
bool bootflash_has(const std::string &target);
int show_bootflash_file(const std::string &target);
int delete_bootflash_file(const std::string &target);

} // namespace kivsh
