// SPDX-License-Identifier: Apache-2.0
// The "% ..." lines that kivsh writes about a command line, each written here once.
// The ones of the device's own shell read exactly as the device prints them: operators'
// scripts match on them.
#pragma once

namespace kivsh::message {

inline constexpr char invalid_input[] = "% Invalid input detected at '^' marker.";
inline constexpr char incomplete_command[] = "% Incomplete command.";
inline constexpr char unrecognized_command[] = "% Unrecognized command.";
inline constexpr char unterminated_quote[] = "% Unterminated quote at '^' marker.";
inline constexpr char command_failed[] = "% Command failed.";
inline constexpr char not_confirmed[] = "% Not confirmed: nothing was done.";
// The beginnings of lines that go on with what they name.
inline constexpr char ambiguous_command[] = "% Ambiguous command: \"";
inline constexpr char invalid_pattern[] = "% Invalid pattern: ";
inline constexpr char cannot_write[] = "% Cannot write ";
inline constexpr char cannot_write_output[] = "% Cannot write standard output: ";
inline constexpr char line_too_long[] = "% Line too long: ";

} // namespace kivsh::message
