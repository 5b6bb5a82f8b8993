// SPDX-License-Identifier: Apache-2.0
// kivsh's help in one place: the options, the command families and the output filters,
// from which --help and the "help" command are written, and which the manual's check
// reads.
#pragma once

#include <span>
#include <string>

namespace kivsh {

struct option_doc {
    const char *usage; // "-c COMMAND"; several spellings separated by ", "
    const char *text;  // what it does, lines joined by '\n'
};

std::span<const option_doc> option_docs();

// What --help prints.
std::string options_help();
// What the "help" command prints.
std::string session_help();

} // namespace kivsh
